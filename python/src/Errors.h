#pragma once

#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>

namespace kxpy {

/// Which of the package's exception classes a failure raises: kx.Error itself, kx.UsageError,
/// kx.DeviceError, kx.CameraError or kx.MediaError.
enum class ErrorKind { general, usage, device, camera, media };

/// A failure of a library call, with its cause as the library told it; raised in Python as the
/// class of its kind with the cause in `reason` (the library's error case, where it has one).
class Error : public std::runtime_error
{
public:
	Error(ErrorKind kind, const std::string &message, std::string reason = {})
		: std::runtime_error(message), kind_(kind), reason_(std::move(reason))
	{
	}
	ErrorKind kind() const { return kind_; }
	const std::string &reason() const { return reason_; }

private:
	ErrorKind kind_;
	std::string reason_;
};

/// Makes kx.Error and its subclasses in the module and translates Timeout, Error and the
/// vocabulary's WordError (a kx.UsageError with its reason as the message) into them.
void registerErrors(pybind11::module_ &module);

} // namespace kxpy

#pragma once

#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>

namespace kxpy {

/// Which of the package's exception classes a failure raises: kx.Error itself, kx.UsageError,
/// kx.DeviceError, kx.CameraError or kx.MediaError, or the subclasses of the last two that are
/// also Python's FileNotFoundError or FileExistsError (kx.PortNotFoundError,
/// kx.MediaFileNotFoundError, kx.MediaFileExistsError).
enum class ErrorKind {
	general,
	usage,
	device,
	camera,
	media,
	portNotFound,
	mediaFileNotFound,
	mediaFileExists
};

/// A failure of a library call, with its cause as the library told it; raised in Python as the
/// class of its kind with the cause in `reason` (the library's error case, where it has one).
class Error : public std::runtime_error
{
public:
	Error(ErrorKind kind, const std::string &message, std::string reason = {}, std::string filename = {})
		: std::runtime_error(message), kind_(kind), reason_(std::move(reason)), filename_(std::move(filename))
	{
	}
	ErrorKind kind() const { return kind_; }
	const std::string &reason() const { return reason_; }
	/// The file at fault, for the classes that are also OSErrors.
	const std::string &filename() const { return filename_; }

private:
	ErrorKind kind_;
	std::string reason_;
	std::string filename_;
};

/// Makes kx.Error and its subclasses in the module and translates Timeout, Error and the
/// vocabulary's WordError (a kx.UsageError with its reason as the message) into them.
void registerErrors(pybind11::module_ &module);

} // namespace kxpy

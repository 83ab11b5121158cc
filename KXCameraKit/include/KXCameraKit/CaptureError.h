#pragma once

#include <KXCameraKit/CaptureServiceError.h>
#include <KXCameraKit/Export.h>

#include <optional>
#include <string>

namespace KXCameraKit {

/// Why a still capture gave no picture. Only sysErr carries a payload: the capture layer's own
/// error. A value type, usable on any thread.
class KXCAMERAKIT_EXPORT CaptureError
{
public:
	enum class Code {
		/// The capture layer reported a failure; serviceError() says which.
		sysErr,
		/// The output has no video connection (no camera input on the session).
		noVideoConnection,
		/// A still capture of the still-image output is still running.
		busy,
		/// The capture layer returned no picture and no error.
		unknown,
	};

	/// The layer's failure, as sysErr.
	static CaptureError sysErr(CaptureServiceError error) { return CaptureError(std::move(error)); }
	static CaptureError noVideoConnection() { return CaptureError(Code::noVideoConnection); }
	static CaptureError busy() { return CaptureError(Code::busy); }
	static CaptureError unknown() { return CaptureError(Code::unknown); }

	Code code() const { return code_; }
	/// The capture layer's error of a sysErr; nothing for the other cases.
	const std::optional<CaptureServiceError> &serviceError() const { return serviceError_; }
	/// The case's index in the enumeration, for code that expects a numeric error code.
	int errorCode() const { return static_cast<int>(code_); }
	/// The case's name, and for sysErr the layer's description.
	std::string description() const;

	bool operator==(const CaptureError &) const = default;

private:
	explicit CaptureError(Code code) : code_(code) {}
	explicit CaptureError(CaptureServiceError error) : code_(Code::sysErr), serviceError_(std::move(error)) {}

	Code code_;
	std::optional<CaptureServiceError> serviceError_;
};

} // namespace KXCameraKit

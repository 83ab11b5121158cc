#pragma once

#include <KXCameraKit/CaptureConnection.h>
#include <KXCameraKit/Export.h>
#include <KXCameraKit/MediaType.h>

#include <memory>
#include <vector>

namespace KXCameraKit {

class CaptureSession;

/// Something a capture session delivers pictures to: CaptureMovieFileOutput,
/// CapturePhotoOutput, CaptureStillImageOutput or CaptureVideoDataOutput. An output belongs to
/// at most one session at a time. Every method may be called from any thread.
class KXCAMERAKIT_EXPORT CaptureOutput
{
public:
	virtual ~CaptureOutput();
	CaptureOutput(const CaptureOutput &) = delete;
	CaptureOutput &operator=(const CaptureOutput &) = delete;

	/// The output's connection for the media type: present only for video, while the output is
	/// in a session that has a video input.
	CaptureConnectionPtr connection(MediaType mediaType) const;
	/// Every present connection (at most one, the video one).
	std::vector<CaptureConnectionPtr> connections() const;
	/// The session the output is in, if any.
	std::shared_ptr<CaptureSession> session() const;

	class Private;
	/// The layer's internal state (opaque outside the library).
	Private &internals() const { return *d_; }

protected:
	explicit CaptureOutput(std::shared_ptr<Private> d);
	std::shared_ptr<Private> d_;
};

using CaptureOutputPtr = std::shared_ptr<CaptureOutput>;

} // namespace KXCameraKit

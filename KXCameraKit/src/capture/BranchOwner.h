#pragma once

#include "Branch.h"

#include <KXCameraKit/CaptureConnection.h>

#include <memory>
#include <mutex>
#include <optional>

namespace KXCameraKit::Capture {

/// What the session knows of an output or a preview layer: it builds a branch for it, gives it
/// a connection while there is a video input, tells it whether frames can come, and interrupts
/// what waits for frames when they stop for good.
class BranchOwner : public FrameTarget, public std::enable_shared_from_this<BranchOwner>
{
public:
	/// The branch for a stream: a bin with a sink pad, or nullptr and the reason. The default is
	/// a leaky queue into a frame sink. Called by the session under its lock.
	virtual GstElement *makeBranch(const StreamFormat &format, std::optional<CaptureServiceError> &error);
	/// Frames stopped for good (session stopped, input or this branch removed): fail what waits.
	/// Called by the session under its lock; must not call out synchronously.
	virtual void interrupt(const CaptureServiceError &error) { (void)error; }

	/// Any thread.
	void setConnection(CaptureConnectionPtr connection);
	void setRunning(bool running);
	CaptureConnectionPtr currentConnection() const;
	bool isRunning() const;

	mutable std::mutex mutex;
	CaptureConnectionPtr connection;
	bool running = false;
};

} // namespace KXCameraKit::Capture

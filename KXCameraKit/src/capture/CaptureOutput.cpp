/*
 * Holds what the session tells its outputs and preview layers: the connection, whether frames are
 * flowing, and for outputs the session itself. The session sets these while capture calls read
 * them, so both sides take the owner's mutex. The session is held weakly and does not live on
 * through its outputs.
 */
#include "CaptureOutputPrivate.h"

namespace KXCameraKit {

GstElement *Capture::BranchOwner::makeBranch(const StreamFormat &format, std::optional<CaptureServiceError> &error)
{
	return makeBranchBin("output", { makeBranchQueue(format, 2), makeFrameSink(shared_from_this(), format) }, error);
}

void Capture::BranchOwner::setConnection(CaptureConnectionPtr value)
{
	std::lock_guard lock(mutex);
	// A connection that is replaced or removed is switched off first, so its holders see it
	// inactive; setting the same one again does not switch it off in between.
	if (connection && connection != value)
		connection->internals().setActive(false);
	connection = std::move(value);
	if (connection)
		connection->internals().setActive(true);
}

void Capture::BranchOwner::setRunning(bool value)
{
	std::lock_guard lock(mutex);
	running = value;
}

CaptureConnectionPtr Capture::BranchOwner::currentConnection() const
{
	std::lock_guard lock(mutex);
	return connection;
}

bool Capture::BranchOwner::isRunning() const
{
	std::lock_guard lock(mutex);
	return running;
}

void CaptureOutput::Private::setSession(const std::shared_ptr<CaptureSession> &value)
{
	std::lock_guard lock(mutex);
	session = value;
	inSession = value != nullptr;
}

CaptureOutput::CaptureOutput(std::shared_ptr<Private> d) : d_(std::move(d)) {}
CaptureOutput::~CaptureOutput() = default;

CaptureConnectionPtr CaptureOutput::connection(MediaType mediaType) const
{
	if (mediaType != MediaType::video)
		return nullptr;
	return d_->currentConnection();
}

std::vector<CaptureConnectionPtr> CaptureOutput::connections() const
{
	if (auto connection = d_->currentConnection())
		return { connection };
	return {};
}

std::shared_ptr<CaptureSession> CaptureOutput::session() const
{
	std::lock_guard lock(d_->mutex);
	return d_->session.lock();
}

} // namespace KXCameraKit

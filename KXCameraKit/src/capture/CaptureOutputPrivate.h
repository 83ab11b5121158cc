#pragma once

#include "BranchOwner.h"

#include <KXCameraKit/CaptureOutput.h>
#include <KXCameraKit/CaptureSession.h>

#include <memory>

namespace KXCameraKit {

/// What every output shares: its kind and session beside the branch hooks. Subclasses add
/// their own state, guarded by the same mutex.
class CaptureOutput::Private : public Capture::BranchOwner
{
public:
	enum class Kind {
		movieFile,
		photo,
		stillImage,
		videoData
	};

	explicit Private(Kind kind) : kind(kind) {}

	/// Set by the session under its lock. Any thread.
	void setSession(const std::shared_ptr<CaptureSession> &session);

	const Kind kind;
	/// The public object, for delegate calls.
	std::weak_ptr<CaptureOutput> self;
	std::weak_ptr<CaptureSession> session;
	bool inSession = false;
};

} // namespace KXCameraKit

#pragma once

namespace kxscope {

/// SIGINT and SIGTERM, taken on the main context while the object lives, so that ^C ends a
/// watch with the device deactivated instead of killing the tool while it is active. Main
/// thread.
class Interruption
{
public:
	Interruption();
	~Interruption();
	Interruption(const Interruption &) = delete;
	Interruption &operator=(const Interruption &) = delete;

	/// Whether a signal came; the run loop must have turned since for it to be seen.
	bool requested() const { return requested_; }

private:
	unsigned sources_[2];
	bool requested_ = false;
};

} // namespace kxscope

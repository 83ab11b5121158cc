#include <KXBase/Timer.h>

#include <KXBase/MainQueue.h>

#include <glib.h>

#include <cmath>

namespace KXBase {

class Timer::Private
{
public:
	double interval;
	Block block;
	bool valid = true;
	GSource *source = nullptr;
	// The main context keeps a scheduled timer alive, as a run loop does, until it fires or is
	// invalidated; the block itself holds its targets weakly.
	std::shared_ptr<Timer> keptWhileScheduled;

	void detachSource()
	{
		if (!source)
			return;
		g_source_destroy(source);
		g_source_unref(source);
		source = nullptr;
	}
};

Timer::Timer(double intervalSeconds, Block block) : d_(std::make_unique<Private>())
{
	d_->interval = intervalSeconds;
	d_->block = std::move(block);
}

Timer::~Timer() { d_->detachSource(); }

std::shared_ptr<Timer> Timer::make(double intervalSeconds, Block block)
{
	return std::shared_ptr<Timer>(new Timer(intervalSeconds, std::move(block)));
}

/// Main thread only.
std::shared_ptr<Timer> Timer::scheduledTimer(double intervalSeconds, Block block)
{
	auto timer = make(intervalSeconds, std::move(block));
	timer->schedule();
	return timer;
}

/// Main thread only. Millisecond granularity, rounded up: a timer never fires early.
void Timer::schedule()
{
	KX_ASSERT_MAIN_THREAD();
	if (!d_->valid || d_->source)
		return;
	const auto milliseconds = static_cast<guint>(std::ceil(std::max(0.0, d_->interval) * 1000.0));
	d_->source = g_timeout_source_new(milliseconds);
	g_source_set_callback(
		d_->source,
		[](gpointer data) -> gboolean {
			static_cast<Timer *>(data)->fire();
			return G_SOURCE_REMOVE;
		},
		this, nullptr);
	g_source_attach(d_->source, g_main_context_default());
	d_->keptWhileScheduled = shared_from_this();
}

/// Main thread only.
void Timer::fire()
{
	KX_ASSERT_MAIN_THREAD();
	if (!d_->valid)
		return;
	// Keep this timer alive through its own block, which may drop the owner's reference.
	auto self = shared_from_this();
	Block block = d_->block;
	block(*this);
	invalidate();
}

/// Main thread only.
void Timer::invalidate()
{
	KX_ASSERT_MAIN_THREAD();
	d_->valid = false;
	d_->block = nullptr;
	d_->detachSource();
	auto kept = std::move(d_->keptWhileScheduled);
}

bool Timer::isValid() const { return d_->valid; }

double Timer::interval() const { return d_->interval; }

} // namespace KXBase

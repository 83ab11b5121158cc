#pragma once

#include <KXCameraKit/CaptureDevice.h>
#include <KXCameraKit/CaptureDeviceInput.h>
#include <KXCameraKit/CaptureSession.h>

#include <KXBase/RunLoop.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace KXCameraKit::Testing {

/// A small virtual camera, so tests move few bytes; removed when the fixture goes.
struct VirtualCamera {
	explicit VirtualCamera(VideoDimensions size = { 320, 240 }, double rate = 30)
		: device(CaptureDevice::addVirtualCamera("Test Camera",
							 { CaptureDeviceFormat(MediaType::video, size, { { rate, rate } }, "BGRA") }))
	{
	}
	~VirtualCamera() { CaptureDevice::removeVirtualCamera(device); }

	std::shared_ptr<CaptureDeviceInput> makeInput() const
	{
		auto input = CaptureDeviceInput::make(device);
		EXPECT_TRUE(input.has_value());
		return input ? *input : nullptr;
	}

	CaptureDevicePtr device;
};

/// Waits on the main loop (so main-queue work runs) until the predicate holds.
inline bool waitFor(const std::function<bool()> &predicate, double seconds = 10)
{
	return KXBase::RunLoop::runUntil(predicate, seconds);
}

/// A value set on another thread and read by the test under a lock. A change wakes the main
/// loop, so a waitFor() on it looks again at once.
template<typename T>
class Shared
{
public:
	void set(T value)
	{
		{
			std::lock_guard lock(mutex_);
			value_ = std::move(value);
		}
		KXBase::RunLoop::wakeUp();
	}
	T get() const
	{
		std::lock_guard lock(mutex_);
		return value_;
	}
	template<typename F>
	void update(F &&f)
	{
		{
			std::lock_guard lock(mutex_);
			f(value_);
		}
		KXBase::RunLoop::wakeUp();
	}

private:
	mutable std::mutex mutex_;
	T value_{};
};

/// A camera's formats as "ENCODING WIDTHxHEIGHT@FPS", to compare a listing in one expectation.
inline std::vector<std::string> formatNames(const CaptureDevice &device)
{
	std::vector<std::string> names;
	for (const auto &format : device.formats())
		names.push_back(format.encoding() + " " + std::to_string(format.videoDimensions().width) + "x" +
				std::to_string(format.videoDimensions().height) + "@" +
				std::to_string(int(format.maxFrameRate())));
	return names;
}

} // namespace KXCameraKit::Testing

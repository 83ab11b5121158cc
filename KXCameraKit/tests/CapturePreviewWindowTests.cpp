// A preview layer given a native window renders into it: on a private Xvfb server, the
// window's pixels are read back and compared with a photo taken with the same transform.
#include "CaptureTestSupport.h"

#include <KXCameraKit/CapturePhotoOutput.h>
#include <KXCameraKit/CapturePreviewLayer.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <csignal>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace KXCameraKit;
using namespace KXCameraKit::Testing;

// POSIX leaves this declaration to the program. It is passed on so that the server gets the test's
// own environment.
extern char **environ;

namespace {

/// An Xvfb server of the test's own, stopped with the fixture.
struct VirtualDisplay {
	// On any failure connection stays null, and the test skips itself on that.
	VirtualDisplay()
	{
		const std::string program = "/usr/bin/Xvfb";
		if (!std::filesystem::exists(program))
			return;
		// Taken from the process ID so that test processes running side by side seldom meet: 12345
		// gives 90 + 645 = 735, and the range is 90 to 989.
		const int number = 90 + static_cast<int>(getpid() % 900);
		name = ":" + std::to_string(number);
		std::string screen = "640x480x24";
		std::string nolisten = "-nolisten";
		std::string tcp = "tcp";
		std::string screenFlag = "-screen";
		std::string zero = "0";
		std::string display = name;
		std::string path = program;
		// posix_spawn takes pointers to non-const characters, hence the local strings, which have
		// to live until the call returns.
		char *argv[] = { path.data(), display.data(), screenFlag.data(), zero.data(), screen.data(),
				 nolisten.data(), tcp.data(), nullptr };
		if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
			// The value of pid is not specified after a failed spawn, and the destructor relies on
			// 0 for no server.
			pid = 0;
			return;
		}
		const auto socket = "/tmp/.X11-unix/X" + std::to_string(number);
		// Up to 100 tries 50 ms apart, about five seconds. The socket can exist before the server
		// answers, so a failed open is simply tried again.
		for (int i = 0; i < 100 && !connection; ++i) {
			if (std::filesystem::exists(socket))
				connection = XOpenDisplay(name.c_str());
			if (!connection)
				std::this_thread::sleep_for(std::chrono::milliseconds(50));
		}
	}
	~VirtualDisplay()
	{
		// Closed while the server still runs, because Xlib ends the whole process when it finds a
		// connection broken.
		if (connection)
			XCloseDisplay(connection);
		// The check matters: kill with 0 would signal the test's own process group. Waiting
		// afterwards reaps the child.
		if (pid > 0) {
			kill(pid, SIGTERM);
			waitpid(pid, nullptr, 0);
		}
	}

	std::string name;
	pid_t pid = 0;
	Display *connection = nullptr;
};

class PhotoGrabber : public CapturePhotoCaptureDelegate
{
public:
	void photoOutputDidFinishProcessingPhoto(CapturePhotoOutput &, const CapturePhoto &photo,
						 const std::optional<CaptureServiceError> &) override
	{
		picture.set(photo.pixelBuffer());
	}
	Shared<PixelBufferPtr> picture;
};

// The pixel at (x, y) of the window and of the photo, as 0xRRGGBB.
unsigned long windowPixel(Display *display, Window window, int x, int y)
{
	XImage *image = XGetImage(display, window, x, y, 1, 1, AllPlanes, ZPixmap);
	// The value returned on failure has bits above the lower 24, so it can never equal a photo's
	// pixel.
	if (!image)
		return ~0ul;
	const unsigned long pixel = XGetPixel(image, 0, 0) & 0xFFFFFF;
	XDestroyImage(image);
	return pixel;
}

unsigned long photoPixel(const PixelBuffer &picture, int x, int y)
{
	const auto p = picture.pixel(x, y);
	// Red 0x12, green 0x34 and blue 0x56 give 0x123456.
	return (static_cast<unsigned long>(p.red) << 16) | (static_cast<unsigned long>(p.green) << 8) | p.blue;
}

} // namespace

TEST(CapturePreviewWindow, RendersIntoTheGivenWindowWithItsConnectionTransform)
{
	// Declared first, so the server outlives the camera, session and layer below.
	VirtualDisplay display;
	if (!display.connection)
		GTEST_SKIP() << "no Xvfb";
	// Set before the layer is made, so that X connections opened under the default name reach this
	// server.
	setenv("DISPLAY", display.name.c_str(), 1);
	Window window = XCreateSimpleWindow(display.connection, DefaultRootWindow(display.connection), 0, 0, 320, 240, 0,
					    0, 0);
	XMapWindow(display.connection, window);
	// Makes sure the server has created the window before its ID is used through another
	// connection.
	XSync(display.connection, False);

	VirtualCamera camera;
	auto session = CaptureSession::make();
	auto photo = CapturePhotoOutput::make();
	ASSERT_TRUE(session->addInput(camera.makeInput()));
	ASSERT_TRUE(session->addOutput(photo));
	auto layer = CapturePreviewLayer::make(session);
	layer->setWindowHandle(window);
	EXPECT_EQ(layer->windowHandle(), window);
	session->startRunning();
	ASSERT_TRUE(waitFor([&] {
		// No frame handler is set here whose calls would wake the wait, so the condition wakes the
		// run loop itself.
		KXBase::RunLoop::wakeUp();
		return layer->renderedFrameCount() >= 3;
	}));
	EXPECT_FALSE(layer->lastRenderedFrame()) << "a window layer hands out no frames";

	// Mirrored and turned: the window shows the photo taken with the same settings.
	for (const auto &connection : { layer->connection(), photo->connection(MediaType::video) }) {
		connection->setAutomaticallyAdjustsVideoMirroring(false);
		connection->setVideoMirrored(true);
		connection->setVideoOrientation(VideoOrientation::portraitUpsideDown);
	}
	auto grabber = std::make_shared<PhotoGrabber>();
	photo->capturePhoto(CapturePhotoSettings(), grabber);
	ASSERT_TRUE(waitFor([&] { return grabber->picture.get() != nullptr; }));
	const auto picture = grabber->picture.get();
	const std::vector<std::pair<int, int>> points = { { 20, 20 }, { 300, 20 }, { 20, 220 }, { 300, 220 }, { 160, 200 } };
	auto matches = [&] {
		for (auto [x, y] : points)
			if (windowPixel(display.connection, window, x, y) != photoPixel(*picture, x, y))
				return false;
		return true;
	};
	bool shown = false;
	// Photo and window change independently, so the window gets up to 100 turns of 0.05 s to show
	// the flip, and the loop ends at the first match.
	for (int i = 0; i < 100 && !(shown = matches()); ++i)
		KXBase::RunLoop::runFor(0.05);
	EXPECT_TRUE(shown);
	session->stopRunning();
	// The layer goes first, so that nothing still draws into the window when it is destroyed.
	layer.reset();
	XDestroyWindow(display.connection, window);
}

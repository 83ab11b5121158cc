// Records the virtual camera into the file given as the only argument, says "recording" on
// stdout once the recording has started, and waits to be killed: the parent test kills it with
// SIGKILL to see what a crash leaves in the file.
#include <KXCameraKit/CaptureDevice.h>
#include <KXCameraKit/CaptureDeviceInput.h>
#include <KXCameraKit/CaptureMovieFileOutput.h>
#include <KXCameraKit/CaptureSession.h>

#include <KXBase/RunLoop.h>

#include <cstdio>

using namespace KXCameraKit;

namespace {

class Announcer : public CaptureFileOutputRecordingDelegate
{
public:
	void fileOutputDidStartRecording(CaptureMovieFileOutput &, const KXBase::URL &) override
	{
		std::puts("recording");
		std::fflush(stdout);
	}
	void fileOutputDidFinishRecording(CaptureMovieFileOutput &, const KXBase::URL &,
					  const std::optional<CaptureServiceError> &error) override
	{
		std::printf("finished %s\n", error ? error->description().c_str() : "");
		std::fflush(stdout);
	}
};

} // namespace

int main(int argc, char **argv)
{
	if (argc != 2)
		return 2;
	auto camera = CaptureDevice::addVirtualCamera(
		"Child Camera", { CaptureDeviceFormat(MediaType::video, { 320, 240 }, { { 30, 30 } }, "BGRA") });
	auto input = CaptureDeviceInput::make(camera);
	if (!input)
		return 1;
	auto session = CaptureSession::make();
	auto output = CaptureMovieFileOutput::make();
	session->addInput(*input);
	session->addOutput(output);
	session->startRunning();
	auto announcer = std::make_shared<Announcer>();
	output->startRecording(KXBase::URL::fileURL(argv[1]), announcer);
	KXBase::RunLoop::run();
	return 0;
}

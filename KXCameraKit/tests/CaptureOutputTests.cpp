/*
 * Tests what an application receives from photo, still image, video data and preview outputs fed
 * by a virtual camera. Delegates and handlers put what they get into shared holders, and the test
 * thread waits on those, because results arrive after the asking call has returned. Pictures are
 * checked against a plain photo that the test transforms itself, so the expected pixels do not
 * depend on the pipeline's own flip. This relies on the camera's frames being all alike, which
 * lets pictures taken at different moments be compared exactly.
 */
#include "CaptureTestSupport.h"

#include <KXCameraKit/CaptureConnection.h>
#include <KXCameraKit/CapturePhotoOutput.h>
#include <KXCameraKit/CapturePreviewLayer.h>
#include <KXCameraKit/CaptureStillImageOutput.h>
#include <KXCameraKit/CaptureVideoDataOutput.h>

#include <KXBase/MainQueue.h>
#include <KXBase/SerialQueue.h>

#include <array>
#include <cstdlib>
#include <map>
#include <thread>

using namespace KXCameraKit;
using namespace KXCameraKit::Testing;

namespace {

// One delegate call's outcome, kept so that the test thread can check it after the callback has
// returned.
struct PhotoResult {
	std::int64_t uniqueID = 0;
	PixelBufferPtr picture;
	std::optional<CaptureServiceError> error;
	bool onMainThread = false;
};

// One collector can serve several captures. Results are listed in the order they complete, so the
// unique ID is what ties one to its request.
class PhotoCollector : public CapturePhotoCaptureDelegate
{
public:
	void photoOutputDidFinishProcessingPhoto(CapturePhotoOutput &, const CapturePhoto &photo,
						 const std::optional<CaptureServiceError> &error) override
	{
		// The thread is noted inside the callback, the only place where it can be known.
		results.update([&](auto &list) {
			list.push_back({ photo.resolvedSettings().uniqueID, photo.pixelBuffer(), error,
					 KXBase::MainQueue::isCurrentThread() });
		});
	}
	std::size_t count() const { return results.get().size(); }

	Shared<std::vector<PhotoResult>> results;
};

/// The picture with a connection's transform applied, computed pixel by pixel.
std::vector<PixelBuffer::Pixel> transformed(const PixelBuffer &picture, bool mirror, bool halfTurn)
{
	// Pixels are listed row by row from the top left, so two lists can be compared index by index.
	std::vector<PixelBuffer::Pixel> pixels;
	const int w = picture.width(), h = picture.height();
	for (int y = 0; y < h; ++y)
		for (int x = 0; x < w; ++x) {
			// Works backwards, from a place in the result to the source pixel shown there. In a
			// 320x240 picture a half turn makes (0, 0) read (319, 239). Mirroring as well brings x
			// back to 0, so both together read (0, 239), a plain top to bottom flip.
			int sx = x, sy = y;
			if (halfTurn) {
				sx = w - 1 - sx;
				sy = h - 1 - sy;
			}
			if (mirror)
				sx = w - 1 - sx;
			pixels.push_back(picture.pixel(sx, sy));
		}
	return pixels;
}

std::vector<PixelBuffer::Pixel> pixelsOf(const PixelBuffer &picture) { return transformed(picture, false, false); }

/// How many pixels differ: a count prints better than two pictures.
std::size_t differences(const std::vector<PixelBuffer::Pixel> &a, const std::vector<PixelBuffer::Pixel> &b)
{
	// Pictures with different pixel counts count as wholly different, by the larger one: 76800
	// against 19200 gives 76800. This also keeps the loop below inside both lists.
	if (a.size() != b.size())
		return std::max(a.size(), b.size());
	std::size_t count = 0;
	for (std::size_t i = 0; i < a.size(); ++i)
		count += a[i] == b[i] ? 0 : 1;
	return count;
}

// The session already holds the camera's input but is not running. A test adds its outputs or
// layer and starts it when it needs frames.
struct CaptureOnVirtualCamera : ::testing::Test {
	void SetUp() override
	{
		// Done here and not in an initialiser because a failed ASSERT in SetUp keeps the test body
		// from running.
		input = camera.makeInput();
		ASSERT_TRUE(input);
		ASSERT_TRUE(session->addInput(input));
	}

	VirtualCamera camera;
	std::shared_ptr<CaptureDeviceInput> input;
	// Declared after the camera and the input, so the fixture lets go of the session before them.
	CaptureSessionPtr session = CaptureSession::make();
};

PixelBufferPtr takePhoto(const std::shared_ptr<CapturePhotoOutput> &output)
{
	// A new collector for every call, so a count of 1 can only mean this photo. Null comes back on
	// a timeout, and also when the capture completed without a picture.
	auto collector = std::make_shared<PhotoCollector>();
	output->capturePhoto(CapturePhotoSettings(), collector);
	if (!waitFor([&] { return collector->count() == 1; }))
		return nullptr;
	return collector->results.get().front().picture;
}

} // namespace

TEST_F(CaptureOnVirtualCamera, PhotoCarriesEachConnectionTransformInItsPixels)
{
	auto output = CapturePhotoOutput::make();
	ASSERT_TRUE(session->addOutput(output));
	session->startRunning();
	auto connection = output->connection(MediaType::video);
	ASSERT_TRUE(connection);
	// Must come before any manual mirroring, which is ignored while the automatic adjustment is
	// on.
	connection->setAutomaticallyAdjustsVideoMirroring(false);

	auto plain = takePhoto(output);
	ASSERT_TRUE(plain);
	EXPECT_EQ(plain->width(), 320);
	EXPECT_EQ(plain->height(), 240);
	// The picture differs left from right and top from bottom, so every transform shows.
	EXPECT_GT(differences(pixelsOf(*plain), transformed(*plain, true, false)), 0u);
	EXPECT_GT(differences(pixelsOf(*plain), transformed(*plain, false, true)), 0u);
	EXPECT_GT(differences(transformed(*plain, true, false), transformed(*plain, false, true)), 0u);

	// Keeps the settings apart from the pixels they should give: portraitUpsideDown is expected as
	// a half turn, and mirroring as a left to right swap.
	struct Case {
		bool mirrored;
		VideoOrientation orientation;
		bool expectMirror;
		bool expectHalfTurn;
	};
	// Each case changes one setting of the case before it, on a running session, so a change that
	// is not picked up shows in the next photo.
	for (const Case &c : { Case{ false, VideoOrientation::portrait, false, false },
			       Case{ true, VideoOrientation::portrait, true, false },
			       Case{ true, VideoOrientation::portraitUpsideDown, true, true },
			       Case{ false, VideoOrientation::portraitUpsideDown, false, true } }) {
		SCOPED_TRACE(::testing::Message() << "mirrored " << c.mirrored << " orientation " << int(c.orientation));
		connection->setVideoMirrored(c.mirrored);
		connection->setVideoOrientation(c.orientation);
		auto photo = takePhoto(output);
		ASSERT_TRUE(photo);
		EXPECT_EQ(differences(pixelsOf(*photo), transformed(*plain, c.expectMirror, c.expectHalfTurn)), 0u);
	}
}

TEST_F(CaptureOnVirtualCamera, AutomaticMirroringIgnoresManualMirroring)
{
	auto output = CapturePhotoOutput::make();
	ASSERT_TRUE(session->addOutput(output));
	session->startRunning();
	auto connection = output->connection(MediaType::video);
	ASSERT_TRUE(connection);
	EXPECT_TRUE(connection->automaticallyAdjustsVideoMirroring());
	auto plain = takePhoto(output);
	connection->setVideoMirrored(true);
	// The manual value is dropped and not stored for later: the property still reads false.
	EXPECT_FALSE(connection->isVideoMirrored());
	auto photo = takePhoto(output);
	// Both photos are checked here, before either is dereferenced.
	ASSERT_TRUE(plain && photo);
	EXPECT_EQ(differences(pixelsOf(*photo), pixelsOf(*plain)), 0u);
}

TEST_F(CaptureOnVirtualCamera, PhotosAskedTogetherEachCompleteWithTheirOwnTransform)
{
	auto output = CapturePhotoOutput::make();
	ASSERT_TRUE(session->addOutput(output));
	session->startRunning();
	auto connection = output->connection(MediaType::video);
	connection->setAutomaticallyAdjustsVideoMirroring(false);
	auto plain = takePhoto(output);
	ASSERT_TRUE(plain);

	auto collector = std::make_shared<PhotoCollector>();
	CapturePhotoSettings first, second;
	EXPECT_NE(first.uniqueID(), second.uniqueID());
	// A request takes the transform in force when it is made. The first is asked for before
	// mirroring is switched on and must stay plain even if it completes afterwards; the second
	// must be mirrored.
	output->capturePhoto(first, collector);
	connection->setVideoMirrored(true);
	output->capturePhoto(second, collector);
	ASSERT_TRUE(waitFor([&] { return collector->count() == 2; }));
	// Keyed by ID because the two may complete in either order.
	std::map<std::int64_t, PhotoResult> byID;
	for (auto &result : collector->results.get())
		byID[result.uniqueID] = result;
	// Looking up an ID that never arrived inserts an empty result with a null picture, so the
	// assertion fails before anything is dereferenced.
	ASSERT_TRUE(byID[first.uniqueID()].picture && byID[second.uniqueID()].picture);
	EXPECT_EQ(differences(pixelsOf(*byID[first.uniqueID()].picture), pixelsOf(*plain)), 0u);
	EXPECT_EQ(differences(pixelsOf(*byID[second.uniqueID()].picture), transformed(*plain, true, false)), 0u);
	// Photo delegates are not called on the main thread, so an application has to move to it by
	// itself.
	EXPECT_FALSE(byID[first.uniqueID()].onMainThread);
}

TEST(CaptureSession, RunsWithoutInputAndCapturesReportWhyTheyCannot)
{
	auto session = CaptureSession::make();
	auto output = CapturePhotoOutput::make();
	ASSERT_TRUE(session->addOutput(output));
	EXPECT_FALSE(session->canAddOutput(output));
	// A second photo output is refused, while a still image output may stand beside the first.
	EXPECT_FALSE(session->canAddOutput(CapturePhotoOutput::make()));
	EXPECT_TRUE(session->canAddOutput(CaptureStillImageOutput::make()));
	session->startRunning();
	EXPECT_TRUE(session->isRunning());
	EXPECT_FALSE(output->connection(MediaType::video));

	auto collector = std::make_shared<PhotoCollector>();
	output->capturePhoto(CapturePhotoSettings(), collector);
	EXPECT_EQ(collector->count(), 0u) << "reported inside the call";
	ASSERT_TRUE(waitFor([&] { return collector->count() == 1; }));
	auto result = collector->results.get().front();
	EXPECT_FALSE(result.picture);
	ASSERT_TRUE(result.error);
	// The session runs, so the error names the missing connection. With a connection but a stopped
	// session the code is sessionNotRunning, as the next test shows.
	EXPECT_EQ(result.error->code(), CaptureServiceError::Code::noVideoConnection);
	session->stopRunning();
	EXPECT_FALSE(session->isRunning());
}

TEST_F(CaptureOnVirtualCamera, PendingPhotoFailsWhenTheSessionStopsOrLosesItsInput)
{
	auto output = CapturePhotoOutput::make();
	ASSERT_TRUE(session->addOutput(output));
	// Not running: the capture cannot be served.
	auto collector = std::make_shared<PhotoCollector>();
	output->capturePhoto(CapturePhotoSettings(), collector);
	ASSERT_TRUE(waitFor([&] { return collector->count() == 1; }));
	ASSERT_TRUE(collector->results.get()[0].error);
	EXPECT_EQ(collector->results.get()[0].error->code(), CaptureServiceError::Code::sessionNotRunning);

	// A one-frame-a-second camera leaves time to stop before a frame comes.
	VirtualCamera slow({ 160, 120 }, 1);
	// The fixture's input leaves first, so that frames come from the slow camera alone.
	session->removeInput(input);
	ASSERT_TRUE(session->addInput(slow.makeInput()));
	session->startRunning();
	// Only the timing of this photo matters, so its result is dropped. It returns just after a
	// frame, which leaves most of a second before the next one can serve the capture below.
	takePhoto(output);
	output->capturePhoto(CapturePhotoSettings(), collector);
	session->stopRunning();
	// The collector already holds the sessionNotRunning result, so the interrupted capture is the
	// second one, at index 1.
	ASSERT_TRUE(waitFor([&] { return collector->count() == 2; }));
	auto result = collector->results.get()[1];
	ASSERT_TRUE(result.error);
	EXPECT_EQ(result.error->code(), CaptureServiceError::Code::interrupted);
	// The interrupted capture is taken off the pending list and is not left for the next start.
	EXPECT_EQ(output->pendingCaptureCount(), 0u);
}

TEST_F(CaptureOnVirtualCamera, StillImageReportsCapturingUntilItsHandlerRuns)
{
	auto output = CaptureStillImageOutput::make();
	ASSERT_TRUE(session->addOutput(output));
	session->startRunning();
	auto connection = output->connection(MediaType::video);
	ASSERT_TRUE(connection);
	Shared<std::vector<SampleBufferPtr>> frames;
	Shared<bool> capturingInHandler;
	// Captures by reference, so the output and both holders have to outlive the two requests.
	auto handler = [&](SampleBufferPtr frame, std::optional<CaptureServiceError> error) {
		EXPECT_FALSE(error);
		// Stored before the frame is added. The wait below ends on the second frame, and by then
		// this reading must be in place.
		capturingInHandler.set(output->isCapturingStillImage());
		frames.update([&](auto &list) { list.push_back(frame); });
	};
	output->captureStillImageAsynchronously(connection, handler);
	EXPECT_TRUE(output->isCapturingStillImage());
	// Asked without waiting for the first, so two requests can be pending together; each must
	// still call its handler once.
	output->captureStillImageAsynchronously(connection, handler);
	ASSERT_TRUE(waitFor([&] { return frames.get().size() == 2; }));
	EXPECT_FALSE(output->isCapturingStillImage());
	// This is the reading of the last handler to run. During the first one the flag may still be
	// up for the other request.
	EXPECT_FALSE(capturingInHandler.get());
	for (const auto &frame : frames.get()) {
		ASSERT_TRUE(frame && frame->imageBuffer());
		EXPECT_EQ(frame->imageBuffer()->width(), 320);
		EXPECT_GT(frame->duration().count(), 0);
	}
	// Strictly earlier: the two requests get two different frames, not the same one twice.
	EXPECT_LT(frames.get()[0]->presentationTimeStamp(), frames.get()[1]->presentationTimeStamp());

	// A connection that is not the output's own.
	Shared<std::optional<CaptureServiceError>> error;
	// The refusal comes through the handler, like a result, so this waits for it in the same way.
	output->captureStillImageAsynchronously(CaptureConnection::makeDetached(MediaType::video, true, true),
						[&](SampleBufferPtr, std::optional<CaptureServiceError> e) { error.set(e); });
	ASSERT_TRUE(waitFor([&] { return error.get().has_value(); }));
	EXPECT_EQ(error.get()->code(), CaptureServiceError::Code::noVideoConnection);
}

namespace {

// Records how the output calls its delegate: how many calls overlap, on which queue they run and
// which frames they bring.
class SlowReceiver : public CaptureVideoDataOutputSampleBufferDelegate
{
public:
	void captureOutputDidOutput(CaptureVideoDataOutput &, const SampleBufferPtr &frame) override
	{
		// The increment returns the new count, so a call that starts while another is still
		// sleeping gets 2, and maxInside keeps that.
		const int now = ++inside;
		maxInside.update([&](int &value) { value = std::max(value, now); });
		// Can only go from true to false, so the test has to set it to true before frames arrive.
		onQueue.update([&](bool &value) { value = value && queue->isCurrentThread(); });
		frames.update([&](auto &list) { list.push_back(frame); });
		// Slower than the camera, so frames arrive while one is held.
		std::this_thread::sleep_for(std::chrono::milliseconds(80));
		--inside;
	}

	// Handed to the output together with the receiver, and kept here so that each call can check
	// that it runs on it.
	std::shared_ptr<KXBase::SerialQueue> queue = std::make_shared<KXBase::SerialQueue>("test.frames");
	std::atomic<int> inside{ 0 };
	Shared<int> maxInside;
	Shared<bool> onQueue;
	Shared<std::vector<SampleBufferPtr>> frames;
};

} // namespace

TEST_F(CaptureOnVirtualCamera, VideoDataKeepsOneFrameInFlightAndCountsLateOnes)
{
	auto output = CaptureVideoDataOutput::make();
	auto receiver = std::make_shared<SlowReceiver>();
	receiver->onQueue.set(true);
	output->setSampleBufferDelegate(receiver, receiver->queue);
	ASSERT_TRUE(session->addOutput(output));
	session->startRunning();
	// Both conditions are needed: without a dropped frame nothing would show that late ones are
	// discarded. The fifth frame comes after at least four sleeps of 80 ms, so the camera has 320
	// ms or more to overrun the receiver.
	ASSERT_TRUE(waitFor([&] { return receiver->frames.get().size() >= 5 && output->droppedFrameCount() > 0; }));
	output->setSampleBufferDelegate({}, nullptr);
	session->stopRunning();
	EXPECT_EQ(receiver->maxInside.get(), 1);
	EXPECT_TRUE(receiver->onQueue.get());
	auto frames = receiver->frames.get();
	// Dropping may leave gaps between frames, but never a repeated or reordered one.
	for (std::size_t i = 1; i < frames.size(); ++i)
		EXPECT_LT(frames[i - 1]->presentationTimeStamp(), frames[i]->presentationTimeStamp());
	EXPECT_EQ(frames.front()->imageBuffer()->width(), 320);
	// One less is allowed, for a frame the receiver has recorded but the output has not yet
	// counted. With 5 frames recorded, 4 delivered are enough.
	EXPECT_GE(output->deliveredFrameCount(), frames.size() - 1);
}

namespace {

// Keeps the first frames it gets, as an application that buffers frames would.
class KeepingReceiver : public CaptureVideoDataOutputSampleBufferDelegate
{
public:
	explicit KeepingReceiver(std::size_t keep) : keep(keep) {}
	void captureOutputDidOutput(CaptureVideoDataOutput &, const SampleBufferPtr &frame) override
	{
		// Later frames are released at once; only the first ones stay held and keep their buffers
		// in use.
		kept.update([&](auto &list) {
			if (list.size() < keep)
				list.push_back(frame);
		});
		// Counts held and released frames alike, and only after the frame was kept, so when the
		// count reaches keep the list is already full.
		arrived.update([](std::size_t &count) { ++count; });
	}

	const std::size_t keep;
	std::shared_ptr<KXBase::SerialQueue> queue = std::make_shared<KXBase::SerialQueue>("test.kept-frames");
	Shared<std::vector<SampleBufferPtr>> kept;
	Shared<std::size_t> arrived;
};

} // namespace

TEST_F(CaptureOnVirtualCamera, FramesKeepFlowingWhileTheApplicationHoldsManyAndStayIntactAfterTheSession)
{
	// Straight and mirrored: the frames come from the source's buffers or from the flip's own.
	for (const bool mirrored : { false, true }) {
		SCOPED_TRACE(mirrored ? "mirrored" : "straight");
		// The wait below asks for 64 + 60 = 124 frames, so at least 60 must arrive while 64 are
		// held. A pipeline that ran out of buffers because of the held ones would stall before
		// that.
		constexpr std::size_t held = 64;
		auto output = CaptureVideoDataOutput::make();
		auto receiver = std::make_shared<KeepingReceiver>(held);
		output->setSampleBufferDelegate(receiver, receiver->queue);
		ASSERT_TRUE(session->addOutput(output));
		// The connection exists only once the output is in a session that has an input, so the
		// mirroring is set after addOutput.
		auto connection = output->connection(MediaType::video);
		ASSERT_TRUE(connection);
		connection->setAutomaticallyAdjustsVideoMirroring(false);
		connection->setVideoMirrored(mirrored);
		session->startRunning();
		ASSERT_TRUE(waitFor([&] { return receiver->arrived.get() >= held + 60; }, 60));
		output->setSampleBufferDelegate({}, nullptr);
		session->stopRunning();
		// The fixture's session serves both passes, so the output has to leave before the next
		// pass adds its own.
		session->removeOutput(output);
		// Every held frame still reads as the camera's picture (they are all alike) once the
		// pipeline that made them is gone, whether it was read in place or copied.
		const auto kept = receiver->kept.get();
		ASSERT_EQ(kept.size(), held);
		// The reference is the pass's own first frame: this checks that the frames stayed intact,
		// not which way they are mirrored.
		const auto first = pixelsOf(*kept.front()->imageBuffer());
		for (const auto &frame : kept)
			EXPECT_EQ(differences(pixelsOf(*frame->imageBuffer()), first), 0u);
	}
}

TEST_F(CaptureOnVirtualCamera, PreviewLayerShowsItsConnectionTransformAndLeavesWithTheLayer)
{
	auto photo = CapturePhotoOutput::make();
	ASSERT_TRUE(session->addOutput(photo));
	session->startRunning();
	auto plain = takePhoto(photo);
	ASSERT_TRUE(plain);

	auto layer = CapturePreviewLayer::make(session);
	Shared<int> handled;
	// Frames are handed over on the main thread, unlike the photo delegate's results.
	layer->setFrameHandler([&](const PixelBufferPtr &frame) {
		EXPECT_TRUE(KXBase::MainQueue::isCurrentThread());
		EXPECT_TRUE(frame);
		handled.update([](int &n) { ++n; });
	});
	ASSERT_TRUE(waitFor([&] { return handled.get() >= 2 && layer->lastRenderedFrame(); }));
	// With nothing set on its connection, the layer shows the same pixels as a plain photo.
	EXPECT_EQ(differences(pixelsOf(*layer->lastRenderedFrame()), pixelsOf(*plain)), 0u);

	auto connection = layer->connection();
	ASSERT_TRUE(connection);
	connection->setAutomaticallyAdjustsVideoMirroring(false);
	connection->setVideoMirrored(true);
	connection->setVideoOrientation(VideoOrientation::portraitUpsideDown);
	// The flip is live: soon every rendered frame is turned top to bottom.
	ASSERT_TRUE(waitFor([&] { return pixelsOf(*layer->lastRenderedFrame()) == transformed(*plain, true, true); }));
	// The photo output's own connection is untouched.
	EXPECT_EQ(differences(pixelsOf(*takePhoto(photo)), pixelsOf(*plain)), 0u);

	// Neither the session nor the connection still held here may keep the layer alive: dropping
	// the one strong reference must destroy it at once.
	std::weak_ptr<CapturePreviewLayer> weak = layer;
	layer.reset();
	EXPECT_TRUE(weak.expired());
	// Photos still come after the layer's branch is gone.
	EXPECT_TRUE(takePhoto(photo));
}

TEST(PreviewFitting, FitsTheFrameShapeIntoTheBoxOnWholePixels)
{
	struct Case {
		VideoDimensions frame, box, fitted;
	};
	// The frame keeps its shape, and a side shorter than the box is rounded so that both margins
	// are whole pixels. 1920x1080 in 1000x420 gives 420 * 1920 / 1080 = 746.7 columns: 746 leaves
	// 127 on each side, where 747 would leave 126.5. A box with a side of zero or less counts as
	// no box.
	const Case cases[] = {
		{ { 1920, 1080 }, { 960, 540 }, { 960, 540 } }, // the same shape, exactly half
		{ { 1920, 1080 }, { 961, 541 }, { 961, 541 } }, // odd boxes keep odd sides
		{ { 1920, 1080 }, { 1000, 420 }, { 746, 420 } }, // a wide box: as high as it, centred across
		{ { 320, 240 }, { 100, 100 }, { 100, 74 } }, // 75 rows would sit half a pixel off the centre
		{ { 320, 240 }, { 1280, 1000 }, { 1280, 960 } }, // scaled up as well
		{ { 2, 2 }, { 1, 1 }, { 1, 1 } }, // never empty
		{ { 4000, 10 }, { 100, 100 }, { 100, 1 } }, // a sliver keeps a row
		{ { 320, 240 }, { 0, 0 }, { 320, 240 } }, // no box: the camera's size
		{ { 320, 240 }, { 100, -1 }, { 320, 240 } },
		{ { 0, 0 }, { 100, 100 }, { 0, 0 } }, // no frame yet
	};
	for (const auto &[frame, box, fitted] : cases) {
		const auto got = CapturePreviewLayer::fittedDimensions(frame, box);
		EXPECT_EQ(got, fitted) << frame.width << "x" << frame.height << " in " << box.width << "x" << box.height
				       << " gave " << got.width << "x" << got.height;
	}
}

namespace {

/// Mean difference per channel between two pictures of one size, 0 to 255.
double meanDifference(const PixelBuffer &a, const PixelBuffer &b)
{
	// Both pictures are read at the first one's coordinates, so they must have the same size, and
	// it must not be empty because the sum is divided by it. A difference of 30 in one channel of
	// every pixel gives 10.
	double sum = 0;
	for (int y = 0; y < a.height(); ++y)
		for (int x = 0; x < a.width(); ++x) {
			const auto p = a.pixel(x, y), q = b.pixel(x, y);
			sum += std::abs(p.blue - q.blue) + std::abs(p.green - q.green) + std::abs(p.red - q.red);
		}
	return sum / (3.0 * a.width() * a.height());
}

} // namespace

TEST_F(CaptureOnVirtualCamera, PreviewLayerFitsFramesInThePipelineAndFollowsFlipsAndFormats)
{
	// Started before the layer exists, so the layer has to join a running session.
	session->startRunning();
	auto layer = CapturePreviewLayer::make(session);
	// The handler gets the fitted frames (and its calls wake the waits below).
	Shared<PixelBufferPtr> handled;
	layer->setFrameHandler([&](const PixelBufferPtr &frame) { handled.set(frame); });
	// Frames of the old size may still arrive after a change, so this waits until one has exactly
	// the wanted size.
	auto sizeIs = [&](VideoDimensions size) {
		return waitFor([&] {
			auto frame = handled.get();
			return frame && frame->width() == size.width && frame->height() == size.height;
		});
	};
	ASSERT_TRUE(sizeIs({ 320, 240 }));
	EXPECT_EQ(layer->sourceDimensions(), (VideoDimensions{ 320, 240 }));
	// Kept as the reference for the scaled frames, before any box is set.
	const auto full = layer->lastRenderedFrame();

	layer->setFittingSize(161, 161);
	// 161 * 240 / 320 = 120.75 rows become 121, which leaves 20 above and below in the 161 box.
	ASSERT_TRUE(sizeIs({ 161, 121 })) << "not fitted while running";
	const auto fitted = layer->lastRenderedFrame();
	// Scaled, not cropped: the top left and bottom right corners show the same as the full frame's.
	for (auto [x, y, fx, fy] : { std::array{ 2, 2, 4, 4 }, std::array{ 158, 118, 316, 236 } }) {
		// The fitted frame is about half the size, so (2, 2) is compared with (4, 4), and (158,
		// 118) with (316, 236).
		const auto a = fitted->pixel(x, y), b = full->pixel(fx, fy);
		// The three channels may differ by 24 in all, 8 each on average, since scaling blends
		// neighbouring pixels.
		EXPECT_LE(std::abs(a.red - b.red) + std::abs(a.green - b.green) + std::abs(a.blue - b.blue), 24)
			<< "at " << x << "," << y;
	}

	// A flip applies to the fitted frames as to full ones.
	auto connection = layer->connection();
	ASSERT_TRUE(connection);
	connection->setAutomaticallyAdjustsVideoMirroring(false);
	connection->setVideoOrientation(VideoOrientation::portraitUpsideDown);
	// The size does not change with a half turn, so the turned frame is recognised by its pixels:
	// a mean difference above 20 from the upright one.
	ASSERT_TRUE(waitFor([&] {
		auto frame = handled.get();
		return frame->width() == 161 && meanDifference(*frame, *fitted) > 20;
	}));
	auto turned = layer->lastRenderedFrame();
	double error = 0;
	for (int y = 0; y < turned->height(); ++y)
		for (int x = 0; x < turned->width(); ++x) {
			// A half turn puts the opposite corner at (x, y): in 161x121, (0, 0) is compared with
			// (160, 120).
			const auto p = turned->pixel(x, y), q = fitted->pixel(turned->width() - 1 - x, turned->height() - 1 - y);
			error += std::abs(p.red - q.red) + std::abs(p.green - q.green) + std::abs(p.blue - q.blue);
		}
	// Not compared exactly, because scaling and turning may round differently. The limit of 8 is
	// still well under the 20 that marked the frame as changed.
	EXPECT_LT(error / (3.0 * turned->width() * turned->height()), 8) << "the fitted frame is not turned by half a turn";
	connection->setVideoOrientation(VideoOrientation::portrait);

	// Another camera with another shape: its frames are fitted to the same box at once.
	VirtualCamera square({ 200, 200 });
	session->removeInput(input);
	ASSERT_TRUE(session->addInput(square.makeInput()));
	ASSERT_TRUE(sizeIs({ 161, 161 })) << "a new format is not fitted";
	EXPECT_EQ(layer->sourceDimensions(), (VideoDimensions{ 200, 200 }));

	// No box: the camera's own frames again, untouched.
	layer->setFittingSize(0, 0);
	ASSERT_TRUE(sizeIs({ 200, 200 }));
}

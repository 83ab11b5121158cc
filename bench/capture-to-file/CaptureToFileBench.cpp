// The path a user feels: the microscope's capture button to the snapshot saved and listed.
//
//   kx-bench-capture-to-file DIR [PRESSES [LATENCY]]
//
// LATENCY (seconds) replaces the watcher's default collecting time; with it, only the rows that
// wait for the watcher's report are printed, named with the latency, to show what the window costs.
//
// Joins the libraries the way an application does: the simulated microscope on a virtual port
// found by the device center, the virtual camera at 1920x1080 and 30 frames per second through
// CameraUtil, and a media manager over a watcher with a bookmark store of this benchmark's own
// (under XDG_DATA_HOME, which must point at a scratch directory). The capture notification takes
// the snapshot, which is saved as PNG or JPEG; a press ends when the new file is listed. Presses
// fall at random phase to the frame clock. After each press, libvips encodes the same frame to the
// same format with our settings, in the same process, with its cache off: the peer is one frame
// interval plus that encode, and for the rows that wait for the watcher's report also the
// watcher's collecting window.
#include <KXBase/NotificationCenter.h>
#include <KXBase/RunLoop.h>
#include <KXCameraKit/CameraUtil.h>
#include <KXCameraKit/CaptureDevice.h>
#include <KXCameraKit/PixelBuffer.h>
#include <KXDeviceKit/DeviceCenter.h>
#include <KXDeviceKit/RZDevice.h>
#include <KXMediaKit/DirectoryUtil.h>
#include <KXMediaKit/ImageConverter.h>
#include <KXMediaKit/MediaManager.h>
#include <KXSerial/SerialPortManager.h>
#include <KXSimulators/MicroscopeSimulator.h>

#include "VipsPeer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace KXMediaKit;
using KXBase::RunLoop;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int width = 1920;
constexpr int height = 1080;
constexpr const char *bookmarkName = "kx-bench-capture-to-file";
/// For a device to be found, activated, a snapshot taken or a listing to show the file.
constexpr double generous = 20;

double milliseconds(Clock::time_point from, Clock::time_point to)
{
	return std::chrono::duration<double, std::milli>(to - from).count();
}

double percentile(std::vector<double> values, double fraction)
{
	std::ranges::sort(values);
	// Nearest rank.
	const auto rank = std::size_t(std::ceil(fraction * double(values.size())));
	return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

double median(const std::vector<double> &values)
{
	return percentile(values, 0.5);
}

/// The moments of one press, from the button to the listing.
struct Press {
	Clock::time_point pressed;
	std::optional<Clock::time_point> notified, pictured, converted, saved, listed, reported;
	KXCameraKit::PixelBufferPtr picture;
	std::optional<KXBase::URL> file;
	bool failed = false;
};

/// Tells when the watcher reported the press's file and the listing already held it.
class ListingWatch : public MediaManagerDelegate
{
public:
	void mediaManagerDidReceiveFileEventsIn(MediaManager &manager, MediaDirectory kind) override
	{
		if (kind != MediaDirectory::image || !press || !press->file || press->reported)
			return;
		const auto listing = manager.fileURLs(MediaDirectory::image);
		if (listing && std::ranges::find(*listing, *press->file) != listing->end())
			press->reported = Clock::now();
	}
	Press *press = nullptr;
};

struct Format {
	const char *name;
	BitmapFileType type;
	const char *extension;
	const char *settings;
};

/// libvips encoding the frame's memory into a file with our encoder's settings (see ImageConverter): RGB, the
/// padding dropped and red and blue swapped into place by the pipeline that encodes.
bool vipsSave(const KXCameraKit::PixelBuffer &frame, const Format &format, const std::string &path)
{
	// libvips takes packed rows only; the camera's frames have no padding at this width.
	if (frame.bytesPerRow() != std::size_t(frame.width()) * 4) {
		std::fprintf(stderr, "kx-bench-capture-to-file: the frame's rows are padded\n");
		return false;
	}
	return VipsPeer::save(frame.bytes(), frame.width(), frame.height(), format.type, path);
}

double secondsOf(const std::function<bool()> &work, bool &ok)
{
	const auto start = Clock::now();
	ok &= work();
	return std::chrono::duration<double>(Clock::now() - start).count();
}

class Bench
{
public:
	Bench(fs::path directory, int presses, double latency)
		: directory_(std::move(directory)), presses_(presses), latency_(latency)
	{
	}

	int run()
	{
		if (!startMicroscope() || !startCamera() || !startMedia())
			return 1;
		const Format formats[] = {
			{ "png", BitmapFileType::png, "png", "zlib level 1, up filter, RGB, not interlaced" },
			{ "jpeg", BitmapFileType::jpeg, "jpg", "Q90, 4:2:0, standard Huffman tables, baseline, RGB" },
		};
		bool ok = true;
		for (const Format &format : formats)
			ok &= measure(format);
		manager_->unsetDirectory(MediaDirectory::image);
		camera_->stopSession();
		microscope_->deactivate();
		return ok ? 0 : 1;
	}

private:
	bool startMicroscope()
	{
		KXSerial::SerialPortManager::shared().addVirtualPort(simulator_.slavePath(),
								     KXDeviceKit::DeviceCenter::bridgeVendorID,
								     KXDeviceKit::DeviceCenter::bridgeProductID);
		auto connected = KXBase::NotificationCenter::defaultCenter().addObserver(
			KXDeviceKit::DeviceCenter::DeviceWasConnected, nullptr, [this](const KXBase::Notification &notification) {
				if (auto device = notification.object<KXDeviceKit::RZDevice>())
					microscope_ = device;
			});
		KXDeviceKit::DeviceCenter::shared().start();
		if (!RunLoop::runUntil([&] { return microscope_ != nullptr; }, generous)) {
			std::fprintf(stderr, "kx-bench-capture-to-file: the simulated microscope was not found\n");
			return false;
		}
		std::optional<bool> activated;
		microscope_->activate([&](bool result) { activated = result; });
		if (!RunLoop::runUntil([&] { return activated.has_value(); }, generous) || !*activated) {
			std::fprintf(stderr, "kx-bench-capture-to-file: the microscope could not be activated\n");
			return false;
		}
		captureToken_ = KXBase::NotificationCenter::defaultCenter().addObserver(
			KXDeviceKit::RZDevice::captureNotification, microscope_.get(),
			[this](const KXBase::Notification &) { takeSnapshot(); });
		return true;
	}

	bool startCamera()
	{
		using namespace KXCameraKit;
		auto formats = CaptureDevice::defaultVirtualCameraFormats();
		const auto fullHD = std::ranges::find_if(formats, [](const CaptureDeviceFormat &format) {
			return format.videoDimensions() == VideoDimensions{ width, height };
		});
		if (fullHD == formats.end()) {
			std::fprintf(stderr, "kx-bench-capture-to-file: the virtual camera offers no %dx%d\n", width, height);
			return false;
		}
		const auto device = CaptureDevice::addVirtualCamera("Capture Bench Camera", formats);
		if (device->lockForConfiguration()) {
			std::fprintf(stderr, "kx-bench-capture-to-file: the virtual camera cannot be configured\n");
			return false;
		}
		const bool formatSet = device->setActiveFormat(*fullHD);
		device->unlockForConfiguration();
		frameRate_ = device->activeFormat().maxFrameRate();
		camera_ = CameraUtil::make();
		if (!formatSet || !camera_->open(device)) {
			std::fprintf(stderr, "kx-bench-capture-to-file: the virtual camera could not be opened at %dx%d\n",
				     width, height);
			return false;
		}
		camera_->startSession();
		// The first picture waits for the pipeline to roll: not what a press costs.
		std::optional<CaptureResult> first;
		camera_->captureSnapshot([&](CaptureResult result) { first = std::move(result); });
		if (!RunLoop::runUntil([&] { return first.has_value(); }, generous) || !*first ||
		    (**first)->width() != width || (**first)->height() != height) {
			std::fprintf(stderr, "kx-bench-capture-to-file: no %dx%d snapshot from the virtual camera\n", width,
				     height);
			return false;
		}
		return true;
	}

	bool startMedia()
	{
		fs::create_directories(directory_ / "images");
		fs::create_directories(directory_ / "vips");
		auto directoryUtil = DirectoryUtil::make(bookmarkName, latency_);
		if (!directoryUtil) {
			std::fprintf(stderr, "kx-bench-capture-to-file: no bookmark store\n");
			return false;
		}
		manager_ = MediaManager::make(*directoryUtil);
		manager_->setDelegate(watch_);
		if (!manager_->setDirectory(KXBase::URL::fileURL(directory_ / "images"), MediaDirectory::image)) {
			std::fprintf(stderr, "kx-bench-capture-to-file: the image directory could not be set\n");
			return false;
		}
		return true;
	}

	/// The application's handler of the capture button.
	void takeSnapshot()
	{
		if (!press_ || press_->notified)
			return;
		press_->notified = Clock::now();
		camera_->captureSnapshot([this, press = press_](KXCameraKit::CaptureResult result) {
			if (press != press_)
				return;
			press->pictured = Clock::now();
			if (!result) {
				std::fprintf(stderr, "kx-bench-capture-to-file: snapshot failed: %s\n",
					     result.error().description().c_str());
				press->failed = true;
				return;
			}
			press->picture = *result;
			const auto &picture = *press->picture;
			const auto image = Image::fromPixels(picture.bytes(), picture.width(), picture.height(),
							     picture.bytesPerRow(), Image::PixelFormat::bgra8, Image::Alpha::ignored);
			press->converted = Clock::now();
			if (!image || !manager_->saveImage(*image, std::nullopt, std::nullopt, fileType_)) {
				std::fprintf(stderr, "kx-bench-capture-to-file: saving the snapshot failed\n");
				press->failed = true;
				return;
			}
			press->saved = Clock::now();
			const auto listing = manager_->fileURLs(MediaDirectory::image);
			if (listing) {
				for (const auto &url : *listing) {
					if (!known_.contains(url.path().string())) {
						press->file = url;
						break;
					}
				}
			}
			if (!press->file) {
				std::fprintf(stderr, "kx-bench-capture-to-file: the saved snapshot is not listed\n");
				press->failed = true;
				return;
			}
			press->listed = Clock::now();
			known_.insert(press->file->path().string());
		});
	}

	bool measure(const Format &format)
	{
		fileType_ = format.type;
		const double frameInterval = 1000 / frameRate_;
		// A watcher's report cannot come before it has collected for its window: its rows' peer
		// waits that long as well.
		const double window = 1000 * latency_;
		std::mt19937 random(12);
		// Long enough for the previous file's events to be delivered, plus a random share of two
		// frame intervals so presses fall anywhere in the frame clock.
		std::uniform_real_distribution<double> pause(0.25, 0.25 + 2 / frameRate_);
		const std::string vipsPath = (directory_ / "vips" / ("frame." + std::string(format.extension))).string();
		std::vector<double> listed, reported, ratios, reportedRatios, vipsEncodes, oursEncodes;
		std::vector<double> serial, capture, conversion, saving, listing, watcher;
		std::uintmax_t oursSize = 0, vipsSize = 0;
		bool ok = true;
		for (int i = 0; i < presses_; ++i) {
			RunLoop::runFor(pause(random));
			Press press;
			press_ = &press;
			watch_->press = &press;
			press.pressed = Clock::now();
			simulator_.pressCaptureButton();
			const bool done = RunLoop::runUntil([&] { return press.failed || press.reported.has_value(); }, generous);
			press_ = nullptr;
			watch_->press = nullptr;
			if (!done || press.failed) {
				std::fprintf(stderr, "kx-bench-capture-to-file: press %d (%s) did not end in a listed file\n", i + 1,
					     format.name);
				return false;
			}
			// The peer's work on the same frame, and our encoder alone for the breakdown.
			fs::remove(vipsPath);
			const double vips = 1000 * secondsOf([&] { return vipsSave(*press.picture, format, vipsPath); }, ok);
			const auto &picture = *press.picture;
			const auto image = Image::fromPixels(picture.bytes(), picture.width(), picture.height(),
							     picture.bytesPerRow(), Image::PixelFormat::bgra8, Image::Alpha::ignored);
			const auto encode = [&] { return image && ImageConverter().createFileData(*image, std::nullopt, format.type); };
			const double oursEncode = 1000 * secondsOf(encode, ok);
			oursSize = fs::file_size(press.file->path());
			vipsSize = fs::file_size(vipsPath);
			listed.push_back(milliseconds(press.pressed, *press.listed));
			reported.push_back(milliseconds(press.pressed, *press.reported));
			ratios.push_back(listed.back() / (frameInterval + vips));
			reportedRatios.push_back(reported.back() / (frameInterval + vips + window));
			vipsEncodes.push_back(vips);
			oursEncodes.push_back(oursEncode);
			serial.push_back(milliseconds(press.pressed, *press.notified));
			capture.push_back(milliseconds(*press.notified, *press.pictured));
			conversion.push_back(milliseconds(*press.pictured, *press.converted));
			saving.push_back(milliseconds(*press.converted, *press.saved));
			listing.push_back(milliseconds(*press.saved, *press.listed));
			watcher.push_back(milliseconds(*press.saved, *press.reported));
		}
		if (!ok)
			return false;

		const double peer = frameInterval + median(vipsEncodes);
		const double peer95 = frameInterval + percentile(vipsEncodes, 0.95);
		const double watcherPeer = peer + window;
		const double watcherPeer95 = peer95 + window;
		const auto [low, high] = std::ranges::minmax(ratios);
		const auto [reportedLow, reportedHigh] = std::ranges::minmax(reportedRatios);
		const auto [soonest, latest] = std::ranges::minmax(capture);
		std::printf("# %s, medians over %d presses (ms): button to notification %.1f, notification to picture "
			    "%.1f (%.1f..%.1f; frame interval %.1f), BGRA to RGB image %.1f, saveImage %.1f (its encode alone "
			    "%.1f; libvips %.1f), listing %.2f; saved to the watcher's report with the file listed %.1f\n",
			    format.name, presses_, median(serial), median(capture), soonest, latest, frameInterval,
			    median(conversion), median(saving), median(oursEncodes), median(vipsEncodes), median(listing),
			    median(watcher));
		const std::string breakdown = "button to notification " + fixed(median(serial)) + ", to picture " +
					      fixed(median(capture)) + " (" + fixed(soonest) + ".." + fixed(latest) +
					      "), to RGB image " + fixed(median(conversion)) + ", saveImage " +
					      fixed(median(saving)) + " (encode alone " + fixed(median(oursEncodes)) +
					      " vs libvips " + fixed(median(vipsEncodes)) + "), listing " +
					      fixed(median(listing), 2) + " ms (medians); files " +
					      fixed(double(oursSize) / 1e6, 2) + " MB vs " + fixed(double(vipsSize) / 1e6, 2) +
					      " MB (the virtual camera's colour bars, which encode faster than a sensor's noise)";
		const bool defaultLatency = latency_ == DirectoryUtil::defaultLatency;
		if (defaultLatency) {
			std::printf("BENCH name=capture-to-file-%s-median ours=%.1f peer=%.1f unit=ms ratio=%.3f goal=<=1.5 "
				    "spread=%.2f..%.2f note=\"%d presses at random phase, 1920x1080 at %.0f fps; saved and listed "
				    "by fileURLs against one frame interval plus libvips' encode and write of the same frame (%s; "
				    "vips cache off); %s\"\n",
				    format.name, median(listed), peer, median(listed) / peer, low, high, presses_, frameRate_,
				    format.settings, breakdown.c_str());
			std::printf("BENCH name=capture-to-file-%s-p95 ours=%.1f peer=%.1f unit=ms ratio=%.3f goal=- "
				    "note=\"95th percentiles of the same presses\"\n",
				    format.name, percentile(listed, 0.95), peer95, percentile(listed, 0.95) / peer95);
		}
		const std::string suffix = defaultLatency ? "" : "-latency" + fixed(1000 * latency_, 0) + "ms";
		std::printf("BENCH name=capture-to-watcher-%s%s-median ours=%.1f peer=%.1f unit=ms ratio=%.3f goal=%s "
			    "spread=%.2f..%.2f note=\"%d presses until the media manager's delegate reports the directory and "
			    "its listing holds the file, against one frame interval plus libvips' encode plus the watcher's "
			    "collecting window: saved and listed %.1f ms, then %.1f ms to the report, over a watcher "
			    "collecting for %.0f ms%s\"\n",
			    format.name, suffix.c_str(), median(reported), watcherPeer, median(reported) / watcherPeer,
			    defaultLatency ? "<=1.5" : "-", reportedLow, reportedHigh, presses_, median(listed), median(watcher),
			    window,
			    defaultLatency ? " (DirectoryUtil::defaultLatency); the latency0ms rows show the same path without it"
					   : ", not the default: what the window costs");
		std::printf("BENCH name=capture-to-watcher-%s%s-p95 ours=%.1f peer=%.1f unit=ms ratio=%.3f goal=- "
			    "note=\"95th percentiles of the same presses\"\n",
			    format.name, suffix.c_str(), percentile(reported, 0.95), watcherPeer95,
			    percentile(reported, 0.95) / watcherPeer95);
		std::fflush(stdout);
		return true;
	}

	static std::string fixed(double value, int digits = 1)
	{
		char text[32];
		std::snprintf(text, sizeof text, "%.*f", digits, value);
		return text;
	}

	fs::path directory_;
	int presses_;
	double latency_;
	KXSimulators::MicroscopeSimulator simulator_{ KXSimulators::MicroscopeSimulator::Model::RZ47 };
	std::shared_ptr<KXDeviceKit::RZDevice> microscope_;
	KXBase::ObserverToken captureToken_;
	KXCameraKit::CameraUtilPtr camera_;
	double frameRate_ = 30;
	MediaManagerPtr manager_;
	std::shared_ptr<ListingWatch> watch_ = std::make_shared<ListingWatch>();
	BitmapFileType fileType_ = BitmapFileType::png;
	Press *press_ = nullptr;
	std::set<std::string> known_;
};

} // namespace

int main(int argc, char **argv)
{
	if (argc < 2 || argc > 4) {
		std::fprintf(stderr, "usage: kx-bench-capture-to-file DIR [PRESSES [LATENCY]]\n");
		return 2;
	}
	// The bookmark store lives under XDG_DATA_HOME: never the user's.
	if (!std::getenv("XDG_DATA_HOME") || !*std::getenv("XDG_DATA_HOME")) {
		std::fprintf(stderr, "kx-bench-capture-to-file: set XDG_DATA_HOME to a scratch directory\n");
		return 2;
	}
	const int presses = argc >= 3 ? std::atoi(argv[2]) : 40;
	const double latency = argc == 4 ? std::atof(argv[3]) : DirectoryUtil::defaultLatency;
	if (presses < 1 || latency < 0) {
		std::fprintf(stderr, "kx-bench-capture-to-file: PRESSES must be positive, LATENCY not negative\n");
		return 2;
	}
	const VipsPeer::Session vips(argv[0]);
	if (!vips.started())
		return 1;
	Bench bench(argv[1], presses, latency);
	return bench.run();
}

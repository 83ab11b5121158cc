#pragma once

#include <KXAcquisitionKit/AcquisitionDevices.h>
#include <KXAcquisitionKit/AcquisitionPlan.h>
#include <KXAcquisitionKit/AcquisitionRunner.h>
#include <KXAcquisitionKit/Autofocus.h>
#include <KXAcquisitionKit/Export.h>
#include <KXAcquisitionKit/StageCalibration.h>

#include <KXCameraKit/CaptureSession.h>
#include <KXDeviceKit/QD640.h>
#include <KXProcessingKit/FocusStacker.h>
#include <KXProcessingKit/GridStitcher.h>
#include <KXProcessingKit/MosaicWriter.h>

#include <filesystem>
#include <memory>
#include <string_view>

namespace KXAcquisitionKit {

/// The steps a plan names, as every front end runs them: the autofocus per position with
/// Autofocus on the run's stage and camera, and the steps afterwards (merge-stack, stitch-grid)
/// with the processing library on a worker thread of its own, never on the main thread.
///
/// - Autofocus: focused gives the runner the focus found. No focus (the drive went back) and a
///   failed search (the drive is put back where the search began) give it the reason, and the
///   runner's AutofocusFailurePolicy decides; a cancelled run stops the search.
/// - merge-stack: each stage position's focus planes of the first time point, merged into
///   `<dataset>.merged.ome.tif` (`<dataset>.p<N>.merged.ome.tif`, N from 1, with several
///   positions). stitch-grid: the grid stitched into `<dataset>.mosaic.ome.tif`, from the
///   pictures merged before it in the same run, else from each tile's plane nearest its focus at
///   the first time point.
///   Outputs go beside the dataset, created exclusively (a name taken gets `-2`, `-3`, …), and
///   are told as processed events once the step has written them all; progress as processing
///   events. A step that fails or is cancelled removes what it wrote; the dataset is only read.
///
/// Main thread. It lives as long as the runner it is installed on holds its steps; its end
/// cancels a step under way and waits for the worker to stop.
class KXACQUISITIONKIT_EXPORT AcquisitionSteps
{
public:
	struct Parts {
		/// For the autofocus: the active stage controller and the running session, on which it
		/// adds a video data output of its own. Not needed when the plan does not autofocus.
		KXDeviceKit::QD640Ptr stage;
		KXCameraKit::CaptureSessionPtr session;
		/// The run's devices: they put the drive back after a failed search.
		std::shared_ptr<AcquisitionDevices> devices;
		/// The µm per step of the autofocus's drive.
		StageCalibration calibration;
	};
	struct Options {
		/// The drive (the plan's focus drive when it has focus steps) and its µm per step
		/// (from the calibration) are set by install(); give the depth of field at the plan's zoom.
		Autofocus::Options autofocus;
		/// The stage's error model, in pixels, for the stitcher.
		KXProcessingKit::GridStitcher::Options stitching;
		KXProcessingKit::FocusStacker::Options stacking;
		/// The outputs' tiling and compression; the pixel size is the dataset's.
		KXProcessingKit::MosaicWriter::Options writing;
	};

	static std::shared_ptr<AcquisitionSteps> make(Parts parts, Options options);
	~AcquisitionSteps();
	AcquisitionSteps(const AcquisitionSteps &) = delete;
	AcquisitionSteps &operator=(const AcquisitionSteps &) = delete;

	/// Sets on the runner the steps that the plan names (the runner's own plan). Fails, with the
	/// reason, when the plan autofocuses and there is no stage or session, or no calibration
	/// for the drive.
	KXBase::Result<void, std::string> install(AcquisitionRunner &runner, const AcquisitionPlan &plan);

	/// A path beside the dataset for an output of a kind ("mosaic", "merged"), not taken now:
	/// DIR/NAME.KIND.ome.tif, NAME being the dataset's name less `.ome.tif` (or its extension).
	/// Any thread.
	static std::filesystem::path besideDataset(const std::filesystem::path &dataset, std::string_view kind);

	class Private;

private:
	explicit AcquisitionSteps(std::shared_ptr<Private> d);
	std::shared_ptr<Private> d_;
};

} // namespace KXAcquisitionKit

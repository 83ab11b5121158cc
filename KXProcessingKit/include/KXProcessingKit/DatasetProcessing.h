#pragma once

#include <KXProcessingKit/DatasetReader.h>
#include <KXProcessingKit/Export.h>
#include <KXProcessingKit/FocusStacker.h>
#include <KXProcessingKit/GridStitcher.h>
#include <KXProcessingKit/MosaicWriter.h>

#include <KXBase/Result.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

namespace KXProcessingKit {

/// Told of each step of a dataset's processing: the phase ("register", "write" for a stitch;
/// "merge", "write" for a stack), `done` of `total`. Returning false cancels, and the output is
/// removed. Called on the processing's thread.
using ProcessingProgress = std::function<bool(const char *phase, std::size_t done, std::size_t total)>;

struct DatasetStitch {
	DatasetGrid grid;
	GridStitcher::Layout layout;
};

/// Stitches the grid dataset at `dataset` (read-only) into a new mosaic at `out` (created
/// exclusively: never over a file), with the dataset's pixel size and `writing`'s other options.
/// An error says why, and leaves no output. Blocks; any thread: an application runs it off its
/// main thread and relays the progress.
KXPROCESSINGKIT_EXPORT KXBase::Result<DatasetStitch, std::string> stitchDataset(const std::filesystem::path &dataset,
										const std::filesystem::path &out, const GridStitcher::Options &stage,
										MosaicWriter::Options writing, const ProcessingProgress &progress = {});

/// Merges the focus stack of the dataset at `dataset` (read-only; its planes streamed one at a
/// time) into a new all-in-focus OME-TIFF at `out`, and when `depthOut` is not empty the depth
/// map beside it (grey: the first plane black, the last white); both created exclusively. The
/// stack is the first time point's of the Image `image` (a stage position; the first by
/// default). The merge, its depth in planes and shifts, is returned. Blocks; any thread.
KXPROCESSINGKIT_EXPORT KXBase::Result<FocusStacker::Merged, std::string> mergeDatasetStack(const std::filesystem::path &dataset,
											   const std::filesystem::path &out,
											   const std::filesystem::path &depthOut,
											   FocusStacker::Options stacking, MosaicWriter::Options writing,
											   const ProcessingProgress &progress = {}, std::size_t image = 0);

} // namespace KXProcessingKit

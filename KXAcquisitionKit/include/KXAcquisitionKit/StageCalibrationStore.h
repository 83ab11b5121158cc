#pragma once

#include <KXAcquisitionKit/Export.h>
#include <KXAcquisitionKit/StageCalibration.h>

#include <KXBase/Result.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace KXAcquisitionKit {

/// The stage calibrations of this user, one per stage identity (the controller's serial number),
/// in one JSON file shared by every program of the project: by default
/// $XDG_CONFIG_HOME/kx/stage-calibration.json, or ~/.config/kx/ when XDG_CONFIG_HOME is unset or
/// relative. Every call reads the file afresh; a save replaces it whole (a new file renamed over
/// it, so a reader sees the old or the new one), under a lock that other savers wait for, so
/// that two programs saving at once lose neither's stage. Any thread; one object per thread.
class KXACQUISITIONKIT_EXPORT StageCalibrationStore
{
public:
	using Calibrations = std::map<std::string, StageCalibration>;

	/// The default store's file, or nothing when no home directory is known.
	static std::optional<std::filesystem::path> defaultFile();

	/// A store in this file; its directory is made (mode 0700) on the first save.
	explicit StageCalibrationStore(std::filesystem::path file);
	~StageCalibrationStore();
	StageCalibrationStore(StageCalibrationStore &&) noexcept;
	StageCalibrationStore &operator=(StageCalibrationStore &&) noexcept;

	const std::filesystem::path &file() const;

	/// The calibration of a stage, nothing when the store has none for it (or no file yet), or why
	/// the file cannot be read.
	KXBase::Result<std::optional<StageCalibration>, std::string> calibration(std::string_view stage) const;
	/// Every stored calibration.
	KXBase::Result<Calibrations, std::string> calibrations() const;
	/// Stores a valid calibration for a stage (a non-empty identity), keeping the others.
	KXBase::Result<void, std::string> save(std::string_view stage, const StageCalibration &calibration);
	/// Forgets a stage's calibration; no error when it had none.
	KXBase::Result<void, std::string> remove(std::string_view stage);

	/// The file's contents, or the first reason why they are not a store's: a parser of outside
	/// input (a user may edit the file).
	static KXBase::Result<Calibrations, std::string> parse(std::string_view text);
	/// The file's contents for these calibrations; parse reads them back equal.
	static std::string serialize(const Calibrations &calibrations);

private:
	class Private;
	std::unique_ptr<Private> d_;
};

} // namespace KXAcquisitionKit

/*
 * Checks how stage calibrations convert between steps and micrometres, and how a JSON file keeps
 * them by stage name. The store tests that touch the disk work in a scratch directory of their
 * own, so they can compare the file's bytes before and after a refused call. Several store objects
 * are opened on one file to show that the file, not the object, holds the state. Reading gives
 * either an error, or a success that may hold no calibration, and the tests keep these two apart.
 */
#include "EnvironmentOverride.h"

#include <KXAcquisitionKit/StageCalibrationStore.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

using namespace KXAcquisitionKit;
using KXDeviceKit::QD640Axis;

namespace {

/// A directory of the test's own, removed with everything in it.
class ScratchDirectory
{
public:
	ScratchDirectory()
	{
		// mkdtemp writes the chosen name over the six X characters, so it needs this writable
		// string and not a literal.
		std::string pattern = (std::filesystem::temp_directory_path() / "kx-calibration-XXXXXX").string();
		path_ = ::mkdtemp(pattern.data());
	}
	~ScratchDirectory() { std::filesystem::remove_all(path_); }
	const std::filesystem::path &path() const { return path_; }

private:
	std::filesystem::path path_;
};

std::string contents(const std::filesystem::path &path)
{
	std::ifstream stream(path);
	std::stringstream text;
	text << stream.rdbuf();
	return text.str();
}

// The temporary stream is closed at the end of the statement, so the text is in the file before
// the next line reads it. Existing content is replaced.
void write(const std::filesystem::path &path, const std::string &text)
{
	std::ofstream(path) << text;
}

// A valid calibration with every part filled in. The drives z and sens have no scale, which the
// conversion test relies on.
StageCalibration simulatorLike()
{
	StageCalibration calibration;
	calibration.xMicrometresPerStep = 0.5;
	calibration.yMicrometresPerStep = 0.625;
	calibration.zMicrometresPerStep = { { QD640Axis::lens, 0.1 }, { QD640Axis::tune, 0.02 } };
	calibration.orientation = { true, false, 3 };
	return calibration;
}

} // namespace

// A drive without a scale gives nullopt instead of a made-up figure, and so does a result too
// large for a step count. Examples: 2000 steps × 0.5 = 1000 µm, and 1000 µm / 0.625 = 1600 steps.
TEST(StageCalibration, ConvertsStepsOfCalibratedDrivesOnly)
{
	const StageCalibration calibration = simulatorLike();
	EXPECT_EQ(calibration.micrometres(QD640Axis::x, 2000), 1000);
	EXPECT_EQ(calibration.micrometres(QD640Axis::tune, -50), -1);
	EXPECT_EQ(calibration.steps(QD640Axis::y, 1000), 1600);
	// Rounded to the nearest step, halves away from zero.
	EXPECT_EQ(calibration.steps(QD640Axis::lens, 0.26), 3);
	// -0.25 / 0.1 is -2.5, a half, which goes to -3.
	EXPECT_EQ(calibration.steps(QD640Axis::lens, -0.25), -3);
	EXPECT_EQ(calibration.steps(QD640Axis::sens, 10), std::nullopt);
	EXPECT_EQ(calibration.micrometres(QD640Axis::z, 10), std::nullopt);
	EXPECT_EQ(calibration.steps(QD640Axis::x, 1e300), std::nullopt);
	// Three quarter turns are an odd number, so the image's width and height change places.
	EXPECT_TRUE(calibration.orientation.isQuarterTurned());

	// The validator's figures of a drive, from the controller's counts.
	EXPECT_EQ(calibration.drive(QD640Axis::y, -800, 160000, 1600, 4000, 0.25),
		  (StationFigures::Drive{ -500, 100000, 2500, 0.25, 1000 }));
	EXPECT_EQ(calibration.drive(QD640Axis::sens, 0, 1, 0, 1, 0), std::nullopt);
}

TEST(StageCalibrationStore, KeepsEachStageApart)
{
	ScratchDirectory scratch;
	StageCalibrationStore store(scratch.path() / "made" / "here" / "stage-calibration.json");
	// No file and no directory exist yet, and that counts as a success without a calibration, not
	// as an error.
	EXPECT_EQ(store.calibration("QD640-1").value(), std::optional<StageCalibration>());

	StageCalibration other;
	other.xMicrometresPerStep = 2;
	other.yMicrometresPerStep = 3;
	ASSERT_TRUE(store.save("QD640-1", simulatorLike()));
	// A name may hold any such characters: the slash and tilde have a meaning in JSON paths but
	// must come back unchanged as a key.
	ASSERT_TRUE(store.save("QD640/2~x", other));
	EXPECT_EQ(store.calibration("QD640-1").value(), std::optional(simulatorLike()));
	EXPECT_EQ(store.calibration("QD640/2~x").value(), std::optional(other));

	// Another object, as another program would, reads the same file.
	StageCalibrationStore again(store.file());
	EXPECT_EQ(again.calibrations()->size(), 2u);
	ASSERT_TRUE(again.remove("QD640-1"));
	// Removing a stage that is not stored succeeds, so callers need not look first.
	ASSERT_TRUE(again.remove("never stored"));
	// The first object sees what the second one removed, so it must not answer from a copy it read
	// earlier.
	EXPECT_EQ(store.calibration("QD640-1").value(), std::optional<StageCalibration>());
	EXPECT_EQ(store.calibration("QD640/2~x").value(), std::optional(other));

	struct stat status {
	};
	ASSERT_EQ(::stat(store.file().parent_path().c_str(), &status), 0);
	// The directory the store made is open to its owner alone. For the file only the group and
	// other bits are checked, as 0077 masks out the owner's.
	EXPECT_EQ(status.st_mode & 0777, 0700u);
	ASSERT_EQ(::stat(store.file().c_str(), &status), 0);
	EXPECT_EQ(status.st_mode & 0077, 0u);
}

// Each copy breaks one rule: a zero scale, one that is not a number, a fourth quarter turn, a
// scale for the z drive and a negative scale.
TEST(StageCalibrationStore, RefusesCalibrationsOutOfRange)
{
	ScratchDirectory scratch;
	StageCalibrationStore store(scratch.path() / "stage-calibration.json");
	ASSERT_TRUE(store.save("kept", simulatorLike()));
	const std::string before = contents(store.file());

	std::vector<StageCalibration> broken(5, simulatorLike());
	broken[0].xMicrometresPerStep = 0;
	broken[1].yMicrometresPerStep = std::nan("");
	broken[2].orientation.quarterTurns = 4;
	broken[3].zMicrometresPerStep[QD640Axis::z] = 1;
	broken[4].zMicrometresPerStep[QD640Axis::lens] = -0.1;
	for (const StageCalibration &calibration : broken) {
		EXPECT_FALSE(calibration.isValid());
		EXPECT_FALSE(store.save("new", calibration));
	}
	EXPECT_FALSE(store.save("", simulatorLike()));
	// One comparison covers all six refused saves: none may have touched the stage already kept.
	EXPECT_EQ(contents(store.file()), before);
}

// The file is valid JSON but one stage lacks a member. Saving a different stage is refused too,
// because writing the file anew would lose the entry that could not be read.
TEST(StageCalibrationStore, NeverReplacesAFileItCannotRead)
{
	ScratchDirectory scratch;
	const auto file = scratch.path() / "stage-calibration.json";
	const std::string edited = R"({"version":1,"stages":{"QD640-1":{"xMicrometresPerStep":0.5}}})";
	write(file, edited);
	StageCalibrationStore store(file);
	auto read = store.calibration("QD640-1");
	ASSERT_FALSE(read);
	EXPECT_NE(read.error().find("/stages/QD640-1: lacks \"yMicrometresPerStep\""), std::string::npos)
		<< read.error();
	EXPECT_FALSE(store.save("QD640-2", simulatorLike()));
	EXPECT_EQ(contents(file), edited);
}

// Each reason is searched for as a part of the message, and most carry the path to the faulty
// member, so someone editing the file by hand can find it.
TEST(StageCalibrationStore, ParsesOnlyStoreFiles)
{
	struct Case {
		const char *text;
		const char *reason;
	};
	const Case cases[] = {
		{ "", "not JSON" },
		{ R"({"version":2,"stages":{}})", "/version: must be 1" },
		{ R"({"version":1})", "lacks \"stages\"" },
		{ R"({"version":1,"stages":[]})", "/stages: must be an object" },
		{ R"({"version":1,"stages":{"":{"xMicrometresPerStep":1,"yMicrometresPerStep":1}}})",
		  "/stages/: names no stage" },
		{ R"({"version":1,"stages":{"a":{"xMicrometresPerStep":0,"yMicrometresPerStep":1}}})", "above 0" },
		{ R"({"version":1,"stages":{"a":{"xMicrometresPerStep":1,"yMicrometresPerStep":1,"zMicrometresPerStep":{"z":1}}}})",
		  "/stages/a/zMicrometresPerStep/z: is not a member" },
		{ R"({"version":1,"stages":{"a":{"xMicrometresPerStep":1,"yMicrometresPerStep":1,"orientation":{"quarterTurns":5}}}})",
		  "/stages/a/orientation/quarterTurns: must be 0 to 3" },
		{ R"({"version":1,"stages":{"a":{"xMicrometresPerStep":1,"yMicrometresPerStep":1,"orientation":{"mirrored":1}}}})",
		  "/stages/a/orientation/mirrored: must be true or false" },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.text);
		auto parsed = StageCalibrationStore::parse(c.text);
		ASSERT_FALSE(parsed);
		EXPECT_NE(parsed.error().find(c.reason), std::string::npos) << parsed.error();
	}
	// The default calibration must be valid as well, or parse would refuse its own serialized
	// text.
	const StageCalibrationStore::Calibrations calibrations{ { "a", simulatorLike() }, { "b", StageCalibration{} } };
	EXPECT_EQ(StageCalibrationStore::parse(StageCalibrationStore::serialize(calibrations)).value(), calibrations);
}

// A save reads the whole file, adds a stage and writes it back. Unless savers exclude each other,
// two that read the same state would each write it with only their own stage added, and fewer than
// 4 × 10 = 40 would remain.
TEST(StageCalibrationStore, SaversAtOnceLoseNoStage)
{
	ScratchDirectory scratch;
	const auto file = scratch.path() / "stage-calibration.json";
	constexpr int savers = 4;
	constexpr int stagesEach = 10;
	std::vector<std::thread> threads;
	for (int saver = 0; saver < savers; ++saver)
		threads.emplace_back([&, saver] {
			// Each thread has its own object, so a lock held inside one store object would not be
			// enough.
			StageCalibrationStore store(file);
			for (int i = 0; i < stagesEach; ++i)
				EXPECT_TRUE(store.save("stage-" + std::to_string(saver) + "-" + std::to_string(i),
						       simulatorLike()));
		});
	// All threads must end before the file is counted, and a std::thread destroyed while still
	// joinable ends the program.
	for (auto &thread : threads)
		thread.join();
	EXPECT_EQ(StageCalibrationStore(file).calibrations()->size(), std::size_t(savers * stagesEach));
}

// XDG_CONFIG_HOME comes first if it is absolute, then .config under HOME; with neither there is no
// default file. The inner blocks end one override's lifetime before the next begins.
TEST(StageCalibrationStore, DefaultFileFollowsXdgConfigHome)
{
	{
		EnvironmentOverride xdg("XDG_CONFIG_HOME", "/srv/config");
		EXPECT_EQ(StageCalibrationStore::defaultFile(), "/srv/config/kx/stage-calibration.json");
	}
	{
		// A relative XDG_CONFIG_HOME is ignored, as the XDG rules ask.
		EnvironmentOverride xdg("XDG_CONFIG_HOME", "relative");
		EnvironmentOverride home("HOME", "/home/someone");
		EXPECT_EQ(StageCalibrationStore::defaultFile(), "/home/someone/.config/kx/stage-calibration.json");
	}
	EnvironmentOverride xdg("XDG_CONFIG_HOME", nullptr);
	EnvironmentOverride home("HOME", nullptr);
	EXPECT_EQ(StageCalibrationStore::defaultFile(), std::nullopt);
}

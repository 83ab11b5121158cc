/*
 * Keeps stage calibrations in one JSON file, keyed by the stage's identity. Each query reads and
 * parses the whole file anew, so nothing is cached between calls. A change goes through
 * Private::update(), which locks, loads, applies the change to the map and renames a finished
 * temporary file over the old one; a reader takes no lock and sees either the old text or the new.
 * Problems in the JSON surface as Broken, which parse() turns into a failure that names the place.
 */
#include <KXAcquisitionKit/StageCalibrationStore.h>

#include "JsonNode.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace KXAcquisitionKit {

namespace {

using KXBase::Failure;
using KXDeviceKit::QD640Axis;

constexpr std::int64_t fileVersion = 1;
// A calibration file is a few hundred bytes a stage; anything this large is not one.
constexpr std::size_t maximumFileSize = 1 << 20;
constexpr std::array<QD640Axis, 3> zDrives{ QD640Axis::sens, QD640Axis::lens, QD640Axis::tune };

// Reads errno, so it must be called before any other call that may change it.
std::string systemError(const std::string &what)
{
	return what + ": " + std::strerror(errno);
}

/// Closes a descriptor when it goes out of scope.
class Descriptor
{
public:
	// Takes ownership of the descriptor; a negative one, from a failed open, is allowed and is not
	// closed.
	explicit Descriptor(int fd) : fd_(fd) {}
	~Descriptor()
	{
		if (fd_ >= 0)
			::close(fd_);
	}
	// A copy would close the same descriptor twice, and by then the number may belong to another
	// file.
	Descriptor(const Descriptor &) = delete;
	Descriptor &operator=(const Descriptor &) = delete;

	int get() const { return fd_; }
	/// Closes now; false when close reports an error (a write the kernel could not finish).
	bool close() { return ::close(std::exchange(fd_, -1)) == 0; }

private:
	// Is -1 once close() has run, which keeps the destructor from closing it again.
	int fd_;
};

// Reads one stage's entry. The x and y lengths go through member(), the focus drives and the
// orientation through optionalMember(), so whatever is left out keeps the value of a default
// StageCalibration.
StageCalibration readCalibration(const Node &node)
{
	node.object({ "xMicrometresPerStep", "yMicrometresPerStep", "zMicrometresPerStep", "orientation" });
	StageCalibration calibration;
	calibration.xMicrometresPerStep = node.member("xMicrometresPerStep").number();
	calibration.yMicrometresPerStep = node.member("yMicrometresPerStep").number();
	if (auto z = node.optionalMember("zMicrometresPerStep")) {
		z->object({ "sens", "lens", "tune" });
		for (QD640Axis drive : zDrives)
			if (auto perStep = z->optionalMember(KXDeviceKit::toString(drive)))
				calibration.zMicrometresPerStep[drive] = perStep->number();
	}
	if (auto orientation = node.optionalMember("orientation")) {
		orientation->object({ "mirrored", "upsideDown", "quarterTurns" });
		if (auto mirrored = orientation->optionalMember("mirrored"))
			calibration.orientation.mirrored = mirrored->boolean();
		if (auto upsideDown = orientation->optionalMember("upsideDown"))
			calibration.orientation.upsideDown = upsideDown->boolean();
		if (auto turns = orientation->optionalMember("quarterTurns")) {
			// The range is checked on the 64-bit value, before the cast: 4294967297 would
			// otherwise narrow to 1 and pass.
			const std::int64_t quarterTurns = turns->integer();
			if (quarterTurns < 0 || quarterTurns > 3)
				turns->fail("must be 0 to 3");
			calibration.orientation.quarterTurns = static_cast<int>(quarterTurns);
		}
	}
	// The turns were checked above with their own path, so what can still fail here is a step
	// length.
	if (!calibration.isValid())
		node.fail("needs micrometres per step above 0");
	return calibration;
}

/// The file's text; an empty optional when there is no file yet.
KXBase::Result<std::optional<std::string>, std::string> readFile(const std::filesystem::path &path)
{
	Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
	if (file.get() < 0) {
		// A parent directory that does not exist gives ENOENT too, so a first run reads as "no
		// file yet" and not as an error.
		if (errno == ENOENT)
			return std::optional<std::string>();
		return Failure(systemError("cannot open " + path.string()));
	}
	std::string text;
	std::array<char, 4096> buffer;
	for (;;) {
		const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
		if (got < 0 && errno == EINTR)
			continue;
		if (got < 0)
			return Failure(systemError("cannot read " + path.string()));
		if (got == 0)
			break;
		text.append(buffer.data(), static_cast<std::size_t>(got));
		// Checked after each block, so no more than one buffer is held beyond the limit. A file of
		// exactly 1048576 bytes still passes.
		if (text.size() > maximumFileSize)
			return Failure(path.string() + " is larger than a stage calibration file may be");
	}
	return std::optional(std::move(text));
}

// A write may take part of the text: if 4096 of 5000 bytes are taken, the next round offers the
// remaining 904. A write of nothing counts as failure, so that the loop cannot spin.
bool writeAll(int fd, std::string_view text)
{
	while (!text.empty()) {
		const ssize_t written = ::write(fd, text.data(), text.size());
		if (written < 0 && errno == EINTR)
			continue;
		if (written <= 0)
			return false;
		text.remove_prefix(static_cast<std::size_t>(written));
	}
	return true;
}

/// Creates the directory and its missing parents with mode 0700, as XDG asks of the directories
/// it makes.
bool makeDirectories(const std::filesystem::path &directory)
{
	// Grows by one component a round: /a, then /a/b, then /a/b/c. Components that exist answer
	// EEXIST and are passed over.
	std::filesystem::path partial;
	for (const auto &component : directory) {
		partial /= component;
		if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
			return false;
	}
	struct stat status {
	};
	// EEXIST is also the answer for a plain file of that name, so the result is checked to be a
	// directory. stat follows links, so a link to a directory is accepted.
	return ::stat(directory.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// A relative or empty value is treated as unset, as the XDG base directory specification requires
// for its variables.
std::optional<std::filesystem::path> absoluteVariable(const char *name)
{
	const char *value = std::getenv(name);
	if (!value || value[0] != '/')
		return std::nullopt;
	return std::filesystem::path(value);
}

} // namespace

class StageCalibrationStore::Private
{
public:
	explicit Private(std::filesystem::path file) : file(std::move(file)) {}

	// Tells three cases apart: a file that cannot be read or parsed is a failure, no file is an
	// empty map, anything else is the parsed map.
	KXBase::Result<Calibrations, std::string> load() const
	{
		auto text = readFile(file);
		if (!text)
			return Failure(text.error());
		// Tests the inner optional, which is empty when there is no file. A file of zero bytes
		// does have a text and fails in parse() as not JSON.
		if (!*text)
			return Calibrations{};
		auto calibrations = parse(**text);
		if (!calibrations)
			return Failure(file.string() + ": " + calibrations.error());
		return calibrations;
	}

	/// Reads, changes and replaces the file while holding the lock beside it, so that a second
	/// saver starts from this one's result.
	KXBase::Result<void, std::string> update(const std::function<void(Calibrations &)> &change)
	{
		// A bare file name has an empty parent path, which mkdir and open would refuse.
		const std::filesystem::path directory = file.parent_path().empty() ? "." : file.parent_path();
		if (!makeDirectories(directory))
			return Failure(systemError("cannot create " + directory.string()));
		// The lock has a file of its own because the rename below gives the calibration file a new
		// inode: a lock on the old one would not hold back a saver that opens the new one. It is
		// left in place afterwards.
		const std::filesystem::path lockPath = file.string() + ".lock";
		// Closing this descriptor releases the lock. It is declared before the others in this
		// method, so it is destroyed after them, and the lock covers the whole change up to the
		// directory's fsync.
		Descriptor lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
		if (lock.get() < 0)
			return Failure(systemError("cannot open " + lockPath.string()));
		while (::flock(lock.get(), LOCK_EX) != 0)
			if (errno != EINTR)
				return Failure(systemError("cannot lock " + lockPath.string()));

		// A file that does not read is the user's to mend: it is never replaced by a guess.
		auto calibrations = load();
		if (!calibrations)
			return Failure(calibrations.error());
		change(*calibrations);

		// Made in the target's own directory, since rename cannot cross file systems. mkostemp
		// writes the chosen name over the six X, so the string must be writable.
		std::string temporary = (directory / ("." + file.filename().string() + ".XXXXXX")).string();
		Descriptor out(::mkostemp(temporary.data(), O_CLOEXEC));
		if (out.get() < 0)
			return Failure(systemError("cannot create a file beside " + file.string()));
		std::string reason;
		// The data must reach the disk before the rename: after a crash the new name could
		// otherwise stand for an incomplete file.
		if (!writeAll(out.get(), serialize(*calibrations)) || ::fsync(out.get()) != 0)
			reason = systemError("cannot write " + temporary);
		// close() comes first in the condition so that it runs even after a failed write; the
		// earlier reason is the one kept.
		if (!out.close() && reason.empty())
			reason = systemError("cannot write " + temporary);
		if (!reason.empty()) {
			::unlink(temporary.c_str());
			return Failure(reason);
		}
		if (::rename(temporary.c_str(), file.c_str()) != 0) {
			// Taken before the unlink, which may overwrite errno.
			const std::string reason = systemError("cannot replace " + file.string());
			::unlink(temporary.c_str());
			return Failure(reason);
		}
		// The rename itself reaches the disk with the directory.
		Descriptor directoryFd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
		// The new file is already in place, so a failure to sync the directory does not fail the
		// save.
		if (directoryFd.get() >= 0)
			::fsync(directoryFd.get());
		return {};
	}

	std::filesystem::path file;
};

/// Any thread.
std::optional<std::filesystem::path> StageCalibrationStore::defaultFile()
{
	// With XDG_CONFIG_HOME unset and HOME=/home/a this gives
	// /home/a/.config/kx/stage-calibration.json. With neither usable there is no default.
	std::optional<std::filesystem::path> base = absoluteVariable("XDG_CONFIG_HOME");
	if (!base) {
		auto home = absoluteVariable("HOME");
		if (!home)
			return std::nullopt;
		base = *home / ".config";
	}
	return *base / "kx" / "stage-calibration.json";
}

StageCalibrationStore::StageCalibrationStore(std::filesystem::path file)
	: d_(std::make_unique<Private>(std::move(file)))
{
}

// Defaulted here, where Private is complete, as the unique_ptr needs for its deletion. A store
// that was moved from holds no Private and may only be assigned to or destroyed.
StageCalibrationStore::~StageCalibrationStore() = default;
StageCalibrationStore::StageCalibrationStore(StageCalibrationStore &&) noexcept = default;
StageCalibrationStore &StageCalibrationStore::operator=(StageCalibrationStore &&) noexcept = default;

const std::filesystem::path &StageCalibrationStore::file() const
{
	return d_->file;
}

/// The thread of the object.
KXBase::Result<std::optional<StageCalibration>, std::string>
StageCalibrationStore::calibration(std::string_view stage) const
{
	// An unknown stage is a success with an empty optional; a failure means that the file itself
	// could not be read.
	auto calibrations = d_->load();
	if (!calibrations)
		return Failure(calibrations.error());
	auto found = calibrations->find(std::string(stage));
	if (found == calibrations->end())
		return std::optional<StageCalibration>();
	return std::optional(found->second);
}

/// The thread of the object.
KXBase::Result<StageCalibrationStore::Calibrations, std::string> StageCalibrationStore::calibrations() const
{
	return d_->load();
}

/// The thread of the object.
KXBase::Result<void, std::string> StageCalibrationStore::save(std::string_view stage,
							      const StageCalibration &calibration)
{
	// This and the next check match what parse() refuses. Without them one bad save would make the
	// whole file unreadable, for the other stages too.
	if (stage.empty())
		return Failure(std::string("a stage calibration needs the stage's identity"));
	if (!calibration.isValid())
		return Failure(std::string("a stage calibration needs micrometres per step above 0 and 0 to 3 quarter "
					   "turns, for x, y, sens, lens and tune only"));
	// Adds the stage or replaces its entry; the other stages are written back as they were loaded
	// under the lock.
	return d_->update([&](Calibrations &calibrations) { calibrations[std::string(stage)] = calibration; });
}

/// The thread of the object.
KXBase::Result<void, std::string> StageCalibrationStore::remove(std::string_view stage)
{
	// An unknown stage is no error. The file is rewritten all the same, and created without stages
	// if there was none.
	return d_->update([&](Calibrations &calibrations) { calibrations.erase(std::string(stage)); });
}

/// Any thread.
KXBase::Result<StageCalibrationStore::Calibrations, std::string> StageCalibrationStore::parse(std::string_view text)
{
	Json json;
	try {
		json = Json::parse(text);
	} catch (const Json::exception &error) {
		return Failure(std::string("not JSON: ") + error.what());
	}
	try {
		const Node root(json, "");
		root.object({ "version", "stages" });
		const Node version = root.member("version");
		// Checked before the stages are read, so a file of another version is refused for its
		// version and not for some member it has.
		if (version.integer() != fileVersion)
			version.fail("must be " + std::to_string(fileVersion));
		Calibrations calibrations;
		const Node stages = root.member("stages");
		if (!stages.value().is_object())
			stages.fail("must be an object");
		for (const auto &[stage, value] : json.at("stages").items()) {
			// The stage name is escaped because a "/" in it would read as a further level of the
			// path.
			const Node entry(value, "/stages/" + Node::escaped(stage));
			if (stage.empty())
				entry.fail("names no stage");
			calibrations.emplace(stage, readCalibration(entry));
		}
		return calibrations;
	} catch (const Broken &broken) {
		// An empty path means the document's root, where a leading ": " would say nothing.
		return Failure(broken.path.empty() ? broken.reason : broken.path + ": " + broken.reason);
	}
}

/// Any thread.
std::string StageCalibrationStore::serialize(const Calibrations &calibrations)
{
	// Starts as an object because a default Json is null: with no stages, null would be written
	// and parse() would refuse it.
	Json stages = Json::object();
	for (const auto &[stage, calibration] : calibrations) {
		Json entry{ { "xMicrometresPerStep", calibration.xMicrometresPerStep },
			    { "yMicrometresPerStep", calibration.yMicrometresPerStep } };
		// Left out when empty, which readCalibration() reads back as an empty map.
		if (!calibration.zMicrometresPerStep.empty()) {
			Json z = Json::object();
			for (const auto &[drive, perStep] : calibration.zMicrometresPerStep)
				z[std::string(KXDeviceKit::toString(drive))] = perStep;
			entry["zMicrometresPerStep"] = std::move(z);
		}
		entry["orientation"] = Json{ { "mirrored", calibration.orientation.mirrored },
					     { "upsideDown", calibration.orientation.upsideDown },
					     { "quarterTurns", calibration.orientation.quarterTurns } };
		stages[stage] = std::move(entry);
	}
	// With the replace handler, bytes in a stage name that are not UTF-8 come out as the
	// replacement character; the default handler would throw.
	return Json{ { "version", fileVersion }, { "stages", std::move(stages) } }.dump(
		       2, ' ', false, Json::error_handler_t::replace) +
	       "\n";
}

} // namespace KXAcquisitionKit

/*
 * Runs a private PipeWire daemon with its session manager in a temporary directory, and starts
 * camera producers as its clients. Each program is a child process whose owner object stops and
 * reaps it on destruction and whose output goes to a log file. Starting changes this process's
 * environment first, because the children copy it when they are forked and clients in this process
 * look there for the daemon. Producers belong to the caller, not to the daemon object.
 */
#include "PipeWireDaemon.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace KXCameraKit::Testing {

namespace fs = std::filesystem;

namespace {

// A name with a slash is taken as a path and not searched for; other names are tried in each PATH
// directory in order.
std::optional<fs::path> findProgram(const std::string &name)
{
	if (name.find('/') != std::string::npos)
		return access(name.c_str(), X_OK) == 0 ? std::optional<fs::path>(name) : std::nullopt;
	const char *path = std::getenv("PATH");
	std::stringstream directories(path ? path : "/usr/bin:/bin");
	for (std::string directory; std::getline(directories, directory, ':');) {
		const fs::path candidate = fs::path(directory) / name;
		if (access(candidate.c_str(), X_OK) == 0)
			return candidate;
	}
	return std::nullopt;
}

// The predicate runs at least once, and the limit is checked only between calls, so a slow
// predicate can overrun it.
bool waitUntil(const std::function<bool()> &predicate, std::chrono::milliseconds limit)
{
	const auto deadline = std::chrono::steady_clock::now() + limit;
	while (!predicate()) {
		if (std::chrono::steady_clock::now() > deadline)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	return true;
}

std::string tail(const fs::path &file)
{
	std::ifstream in(file);
	std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	return text.size() > 400 ? text.substr(text.size() - 400) : text;
}

// The session bus is what WirePlumber needs for Bluetooth, the portal and the audio device
// reservation; a test daemon does without all three. Loaded after the stock configuration
// (which defines these tables) and before 90-enable-all.lua (which acts on them).
void writeWirePlumberConfiguration(const fs::path &configHome)
{
	// start() points XDG_CONFIG_HOME at the parent of this directory, which is how WirePlumber
	// finds the files.
	const fs::path root = configHome / "wireplumber";
	fs::create_directories(root / "bluetooth.lua.d");
	fs::create_directories(root / "main.lua.d");
	std::ofstream(root / "bluetooth.lua.d" / "60-test-no-bluez.lua") << "bluez_monitor.enabled = false\n";
	std::ofstream(root / "main.lua.d" / "60-test-no-bus.lua")
		<< "default_access.properties[\"enable-flatpak-portal\"] = false\n"
		<< "alsa_monitor.properties[\"alsa.reserve\"] = false\n";
}

} // namespace

// Throws when the program is not found, the log cannot be opened or fork fails. A failing exec
// does not throw: the child then exits with 127, and running() turns false.
ChildProcess::ChildProcess(std::vector<std::string> arguments, const fs::path &log)
{
	const auto program = findProgram(arguments.at(0));
	if (!program)
		throw std::runtime_error(arguments[0] + " is not installed");
	// The pointers lead into the argument strings, which must stay unchanged until the fork.
	std::vector<char *> argv;
	for (auto &word : arguments)
		argv.push_back(word.data());
	argv.push_back(nullptr);
	// Append mode keeps what earlier processes wrote to the same log. The descriptor closes on
	// exec, while the copies made by dup2 stay open.
	const int output = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
	if (output < 0)
		throw std::runtime_error("cannot open " + log.string());
	// The daemons and producers are real programs on the real system: no mocked /dev (umockdev's
	// preload) and no sanitizer runtime of the test's build.
	std::vector<char *> environment;
	for (char **variable = environ; *variable; ++variable)
		if (!std::string_view(*variable).starts_with("LD_PRELOAD="))
			environment.push_back(*variable);
	environment.push_back(nullptr);
	// Read before the fork: if the parent dies before the child has asked for its death signal,
	// that signal never comes, and the changed parent id is the only sign. The signal is tied to
	// the forking thread, so the child also dies when that thread ends.
	const pid_t parent = getpid();
	pid_ = fork();
	if (pid_ == 0) {
		// Only async-signal-safe calls until exec: other threads' locks are copied held.
		prctl(PR_SET_PDEATHSIG, SIGKILL);
		if (getppid() != parent)
			_exit(127);
		const int input = ::open("/dev/null", O_RDONLY);
		if (input < 0 || dup2(input, STDIN_FILENO) < 0 || dup2(output, STDOUT_FILENO) < 0 ||
		    dup2(output, STDERR_FILENO) < 0)
			_exit(127);
		execve(program->c_str(), argv.data(), environment.data());
		_exit(127);
	}
	// Saved at once, since close may overwrite errno.
	const int error = errno;
	::close(output);
	if (pid_ < 0)
		throw std::runtime_error("fork failed: " + std::string(strerror(error)));
}

ChildProcess::~ChildProcess()
{
	if (pid_ <= 0 || reaped_)
		return;
	// A process stopped by pause() would not act on SIGTERM until continued.
	kill(pid_, SIGCONT);
	kill(pid_, SIGTERM);
	// running() reaps the child as soon as it has exited; after two seconds SIGKILL, which cannot
	// be ignored, makes the blocking wait short.
	if (!waitUntil([this] { return !running(); }, std::chrono::seconds(2))) {
		kill(pid_, SIGKILL);
		waitpid(pid_, nullptr, 0);
	}
}

// Also reaps the child, so the result is remembered: after reaping, the pid may belong to another
// process and must not be waited for or signalled.
bool ChildProcess::running()
{
	if (reaped_)
		return false;
	int status = 0;
	if (waitpid(pid_, &status, WNOHANG) == pid_ && (WIFEXITED(status) || WIFSIGNALED(status)))
		reaped_ = true;
	return !reaped_;
}

// A paused child still counts as running(), because waitpid is not asked to report stops.
void ChildProcess::pause() const { kill(pid_, SIGSTOP); }
void ChildProcess::resume() const { kill(pid_, SIGCONT); }

std::unique_ptr<PipeWireDaemon> PipeWireDaemon::start(std::string &whyNot)
{
	for (const char *program : { "pipewire", "wireplumber", "gst-launch-1.0", "pw-cli" })
		if (!findProgram(program)) {
			whyNot = std::string(program) + " is not installed (scripts/install-deps installs it)";
			return nullptr;
		}
	// From here on each early return destroys this object, which stops what was started and
	// removes the directory.
	std::unique_ptr<PipeWireDaemon> daemon(new PipeWireDaemon);
	// mkdtemp replaces the X characters in place, so the string then holds the real path.
	std::string pattern = (fs::temp_directory_path() / "kx-pipewire-XXXXXX").string();
	if (!mkdtemp(pattern.data())) {
		whyNot = "no temporary directory";
		return nullptr;
	}
	daemon->directory_ = pattern;
	writeWirePlumberConfiguration(daemon->directory_ / "config");
	// These settings hold for the whole process and are not restored when the daemon goes. They
	// must precede the first child, which gets a copy of them.
	setenv("XDG_RUNTIME_DIR", daemon->directory_.c_str(), 1);
	setenv("XDG_CONFIG_HOME", (daemon->directory_ / "config").c_str(), 1);
	unsetenv("PIPEWIRE_RUNTIME_DIR");
	unsetenv("PIPEWIRE_REMOTE");
	unsetenv("DBUS_SESSION_BUS_ADDRESS");
	// Keeps the daemon's log quiet enough to read when a test fails.
	setenv("PIPEWIRE_DEBUG", "2", 1);
	try {
		daemon->pipewire_ = std::make_unique<ChildProcess>(std::vector<std::string>{ "pipewire" },
								   daemon->directory_ / "pipewire.log");
		// The wait also ends when the process dies, so a failed start is reported at once and not
		// after ten seconds; running() is then asked again to tell the two outcomes apart.
		if (!waitUntil([&] { return fs::exists(daemon->directory_ / "pipewire-0") || !daemon->pipewire_->running(); },
			       std::chrono::seconds(10)) ||
		    !daemon->pipewire_->running()) {
			// The log is read before returning, as the return deletes it with the directory.
			whyNot = "pipewire does not start: " + tail(daemon->directory_ / "pipewire.log");
			return nullptr;
		}
		daemon->wireplumber_ = std::make_unique<ChildProcess>(std::vector<std::string>{ "wireplumber" },
								      daemon->directory_ / "wireplumber.log");
	} catch (const std::exception &error) {
		whyNot = error.what();
		return nullptr;
	}
	// Ready once the session manager is a client of the daemon: it links consumers to cameras.
	const auto listing = daemon->directory_ / "clients.txt";
	// Each call runs pw-cli once and searches its output. The old listing is removed first because
	// a child's log is opened for appending, and an earlier answer would otherwise remain in it.
	auto sessionManagerConnected = [&] {
		std::error_code ignored;
		fs::remove(listing, ignored);
		ChildProcess clients({ "pw-cli", "ls", "Client" }, listing);
		if (!waitUntil([&] { return !clients.running(); }, std::chrono::seconds(5)))
			return false;
		std::ifstream in(listing);
		const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
		return text.find("WirePlumber") != std::string::npos;
	};
	if (!waitUntil([&] { return !daemon->wireplumber_->running() || sessionManagerConnected(); },
		       std::chrono::seconds(10)) ||
	    !daemon->wireplumber_->running()) {
		whyNot = "wireplumber does not start: " + tail(daemon->directory_ / "wireplumber.log");
		return nullptr;
	}
	return daemon;
}

// The session manager stops before the daemon it is connected to, and the directory goes last,
// when neither writes its log there any more.
PipeWireDaemon::~PipeWireDaemon()
{
	wireplumber_.reset();
	pipewire_.reset();
	std::error_code ignored;
	if (!directory_.empty())
		fs::remove_all(directory_, ignored);
}

// Returns once the process is started, which may be before the node appears in the graph. Only the
// format's main rate is used, not its slower ones.
std::unique_ptr<ChildProcess> PipeWireDaemon::publishCamera(const std::string &nodeName, const ProducerFormat &format,
							    const std::string &description,
							    const std::vector<std::string> &properties, Buffers buffers) const
{
	const std::string size = "width=" + std::to_string(format.width) + ",height=" + std::to_string(format.height) +
				 ",framerate=" + std::to_string(format.frameRate) + "/1";
	std::vector<std::string> arguments{ "gst-launch-1.0", "-q", "videotestsrc", "is-live=true", "!" };
	// MJPG is made by encoding raw test pictures. Other encodings go straight into the caps: YUY2
	// at 640x480 and 30 gives "video/x-raw,format=YUY2,width=640,height=480,framerate=30/1".
	if (format.encoding == "MJPG") {
		arguments.insert(arguments.end(), { "video/x-raw," + size, "!", "jpegenc", "!", "image/jpeg," + size });
	} else {
		arguments.push_back("video/x-raw,format=" + format.encoding + "," + size);
	}
	// A node.name among the properties replaces the producer's own (two nodes may share one).
	const bool named = std::any_of(properties.begin(), properties.end(),
				       [](const std::string &property) { return property.starts_with("node.name="); });
	std::string streamProperties = "props,media.class=Video/Source,media.role=Camera,node.description=" +
				       (description.empty() ? nodeName : description);
	if (!named)
		streamProperties += ",node.name=" + nodeName;
	for (const auto &property : properties)
		streamProperties += "," + property;
	// Without the allocation query passing through, upstream elements do not learn of the sink's
	// buffers and fill their own.
	if (buffers == Buffers::ownPool)
		arguments.insert(arguments.end(), { "!", "identity", "drop-allocation=true" });
	arguments.insert(arguments.end(), { "!", "queue", "!", "pipewiresink", "mode=provide",
					    "client-name=" + nodeName, "stream-properties=" + streamProperties });
	return std::make_unique<ChildProcess>(std::move(arguments),
					      directory_ / (nodeName + ".log"));
}

// The modes' encoding is not passed on; the text for the producer holds sizes and rates only.
std::unique_ptr<ChildProcess> PipeWireDaemon::publishCameraWithModes(const fs::path &producer, const std::string &nodeName,
								     const std::vector<ProducerFormat> &modes,
								     const std::string &description, ModesProducerOptions options) const
{
	std::vector<std::string> arguments{ producer.string() };
	if (options.controls)
		arguments.push_back("--controls");
	if (options.deliveredRate > 0)
		arguments.push_back("--deliver=" + std::to_string(options.deliveredRate));
	// Options come before these words, since the producer stops looking for options at the first
	// word without "--". An empty description is still passed, to keep the modes in their place.
	arguments.insert(arguments.end(), { nodeName, description });
	for (const auto &mode : modes) {
		// A 1280x720 mode at 30 with slower rates 15 and 10 becomes "1280x720@30,15,10".
		std::string text = std::to_string(mode.width) + "x" + std::to_string(mode.height) + "@" +
				   std::to_string(mode.frameRate);
		for (const int rate : mode.slowerRates)
			text += "," + std::to_string(rate);
		arguments.push_back(std::move(text));
	}
	return std::make_unique<ChildProcess>(std::move(arguments), logOf(nodeName));
}

} // namespace KXCameraKit::Testing

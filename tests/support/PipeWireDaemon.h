#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace KXCameraKit::Testing {

/// A program run as a child process, stopped by its process id when the object goes; it also
/// dies with the test process, so a crashed test leaves no daemon or producer behind.
class ChildProcess
{
public:
	/// Starts the program (searched on PATH unless it is a path) with its output appended to the log file.
	/// Throws when it cannot be started.
	ChildProcess(std::vector<std::string> arguments, const std::filesystem::path &log);
	/// Stops it: SIGTERM, then SIGKILL if it has not ended after two seconds.
	~ChildProcess();
	ChildProcess(const ChildProcess &) = delete;
	ChildProcess &operator=(const ChildProcess &) = delete;

	pid_t pid() const { return pid_; }
	/// Whether it has not ended yet.
	bool running();
	/// SIGSTOP and SIGCONT: a frozen camera stays published but sends nothing.
	void pause() const;
	void resume() const;

private:
	pid_t pid_ = -1;
	bool reaped_ = false;
};

/// One video format a producer publishes.
/// What our modes producer does beside offering its modes.
struct ModesProducerOptions {
	/// It also publishes a UVC camera's controls and logs their changes (see
	/// PipeWireDaemon::logOf()).
	bool controls = false;
	/// Frames per second really sent whatever the chosen mode advertises; zero: the mode's rate.
	int deliveredRate = 0;
};

struct ProducerFormat {
	std::string encoding; // "YUY2" or "MJPG"
	int width;
	int height;
	int frameRate;
	/// Further rates of the same size, slower ones (our modes producer only).
	std::vector<int> slowerRates = {};
};

/// A private PipeWire daemon and WirePlumber in a fresh runtime directory, with this process's
/// environment pointed at them, and camera nodes published by gst-launch-1.0 producers.
class PipeWireDaemon
{
public:
	/// Starts the daemons; nothing, with the reason, when PipeWire cannot run here.
	static std::unique_ptr<PipeWireDaemon> start(std::string &whyNot);
	~PipeWireDaemon();

	const std::filesystem::path &runtimeDirectory() const { return directory_; }

	/// How the producer's buffers are allocated; pipewiresink has a flaw either way.
	enum class Buffers {
		/// Survives a consumer that connects at once (a reopened camera), but frames stop for
		/// good once a consumer went while the producer was stopped.
		consumerPool,
		/// Consumers may come and go, but one that connects within the producer's first
		/// ~100 ms crashes it.
		ownPool,
	};

	/// A camera node: a live test picture in one format, named nodeName (its stable identity)
	/// and described as description (its display name); extra node properties are given as
	/// "key=value" (a node.name among them names the node instead, while nodeName still names
	/// the producer and its log). Unplugged by destroying it.
	std::unique_ptr<ChildProcess> publishCamera(const std::string &nodeName, const ProducerFormat &format,
						    const std::string &description = {},
						    const std::vector<std::string> &properties = {},
						    Buffers buffers = Buffers::consumerPool) const;

	/// A camera node that offers several modes, published by the program at producer (our
	/// kx-modes-producer), in YUY2 whatever the formats' encoding; see ModesProducerOptions.
	std::unique_ptr<ChildProcess> publishCameraWithModes(const std::filesystem::path &producer,
							     const std::string &nodeName,
							     const std::vector<ProducerFormat> &modes,
							     const std::string &description,
							     ModesProducerOptions options = {}) const;
	/// Where the producer of that node writes its output.
	std::filesystem::path logOf(const std::string &nodeName) const { return directory_ / (nodeName + ".log"); }

private:
	PipeWireDaemon() = default;
	std::filesystem::path directory_;
	std::unique_ptr<ChildProcess> pipewire_;
	std::unique_ptr<ChildProcess> wireplumber_;
};

} // namespace KXCameraKit::Testing

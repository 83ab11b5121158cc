#pragma once

#include <KXSimulators/StationCamera.h>

#include <filesystem>
#include <functional>
#include <memory>

namespace KXSimulators {

/// The station's camera feed on a Unix socket: a 32-byte hello to each client as it connects,
/// then per frame a 32-byte header and the BGRA rows (the layout is in docs/simulators.md).
/// Frames are rendered at the rate only while a client is connected, each client sends from a
/// thread of its own and gets only the newest frame. Thread-safe.
class StationFeed
{
public:
	using Render = std::function<StationFrame()>;

	/// Listens in a new private directory; throws std::system_error. Frames come at the rate, or
	/// one per exposure (seconds, asked before each frame) when that is longer.
	StationFeed(int width, int height, double frameRate, Render render, std::function<double()> exposure);
	/// Stops rendering, hangs up every client and removes the socket and its directory.
	~StationFeed();
	StationFeed(const StationFeed &) = delete;
	StationFeed &operator=(const StationFeed &) = delete;

	const std::filesystem::path &socketPath() const;
	int clients() const;
	/// While frozen no frame is rendered or sent; the clients stay connected (a stalled camera).
	void setFrozen(bool frozen);

private:
	class Private;
	std::unique_ptr<Private> d_;
};

} // namespace KXSimulators

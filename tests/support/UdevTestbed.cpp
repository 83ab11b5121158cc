/*
 * Plugs mocked devices into a umockdev testbed from text descriptions and pulls them out again.
 * add() reads a fixture, applies the renames, splits the text into one block per device and hands
 * over the blocks whose sysfs path does not exist yet; remove() takes the returned paths in
 * reverse. Ioctl handlers come in two kinds: those of serveTerminal() belong to the testbed object
 * and go with it, while those given to attachIoctl() stay the caller's. The umockdev worker thread
 * runs the terminal callbacks, so the open counter they share with opens() is atomic.
 */
#include "UdevTestbed.h"

#include <umockdev.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include <sys/ioctl.h>

namespace KXSimulators {

namespace {

std::string readFixture(const std::string &fixture)
{
	const std::filesystem::path path = std::filesystem::path(KX_UDEV_FIXTURE_DIR) / fixture;
	std::ifstream file(path);
	if (!file)
		throw std::runtime_error("cannot read " + path.string());
	std::ostringstream text;
	text << file.rdbuf();
	return text.str();
}

void replaceAll(std::string &text, const std::string &from, const std::string &to)
{
	// The search resumes behind the inserted text, so a replacement that contains its own pattern
	// ends: "1" to "11" turns "a1" into "a11" and stops. An empty pattern would match everywhere
	// and is left alone.
	for (std::size_t at = text.find(from); !from.empty() && at != std::string::npos; at = text.find(from, at + to.size()))
		text.replace(at, from.size(), to);
}

/// The blocks of a description, one device each, with the sysfs path of its "P:" line.
std::vector<std::pair<std::string, std::string>> deviceBlocks(const std::string &text)
{
	std::vector<std::pair<std::string, std::string>> blocks;
	std::istringstream lines(text);
	std::string line;
	while (std::getline(lines, line)) {
		if (line.empty())
			continue;
		// The path becomes the block's key, but the "P:" line also goes into the block's text
		// below, because umockdev needs it there. Blank lines are dropped; a new "P:" line alone
		// starts the next device.
		if (line.starts_with("P: "))
			blocks.emplace_back(line.substr(3), "");
		if (blocks.empty())
			throw std::runtime_error("a device description starts with a P: line");
		blocks.back().second += line + "\n";
	}
	return blocks;
}

// The base is a GObject reference that this struct does not release itself: ~UdevTestbed() does,
// after detaching it from the node.
struct TerminalHandler {
	UMockdevIoctlBase *base = nullptr;
	std::atomic<int> opens{ 0 };
};

/// The testbed's worker thread: exclusive mode is a property of the pty, so it is asked there.
gboolean handleIoctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer)
{
	const gulong request = umockdev_ioctl_client_get_request(client);
	// FALSE leaves a request unhandled here, so that umockdev deals with it. For the three that
	// are taken, the real result and errno are passed back to the client.
	if (request != TIOCEXCL && request != TIOCNXCL && request != TIOCGEXCL)
		return FALSE;
	int error = 0;
	const int result = umockdev_ioctl_client_execute(client, &error, nullptr);
	umockdev_ioctl_client_complete(client, result, error);
	return TRUE;
}

void clientConnected(UMockdevIoctlBase *, UMockdevIoctlClient *, gpointer handler)
{
	++static_cast<TerminalHandler *>(handler)->opens;
}

} // namespace

class UdevTestbed::Private
{
public:
	UMockdevTestbed *testbed = nullptr;
	std::map<std::string, std::unique_ptr<TerminalHandler>> handlers;
};

/// Any thread. umockdev_in_mock_environment() would tell only once a testbed exists, and
/// would keep its answer.
bool UdevTestbed::isAvailable()
{
	const char *preload = std::getenv("LD_PRELOAD");
	return preload && std::string_view(preload).find("libumockdev-preload") != std::string_view::npos;
}

UdevTestbed::UdevTestbed() : d_(std::make_unique<Private>())
{
	if (!isAvailable())
		throw std::runtime_error("not running under umockdev-wrapper");
	d_->testbed = umockdev_testbed_new();
}

UdevTestbed::~UdevTestbed()
{
	// Each handler is detached before its reference is dropped, and the testbed goes last because
	// detaching still needs it.
	for (const auto &[node, handler] : d_->handlers) {
		umockdev_testbed_detach_ioctl(d_->testbed, node.c_str(), nullptr);
		g_object_unref(handler->base);
	}
	g_object_unref(d_->testbed);
}

std::vector<std::string> UdevTestbed::add(const std::string &fixture, const Renames &renames)
{
	std::string text = readFixture(fixture);
	// The renames run in the order given over the whole text, so a later one also sees what an
	// earlier one inserted, and a device's path changes together with the mentions of it in other
	// blocks.
	for (const auto &[from, to] : renames)
		replaceAll(text, from, to);
	// Existence is checked in the testbed's own directory. relative_path() strips the leading
	// slash below; joining an absolute path would discard this prefix and look at the bare path
	// instead.
	const std::filesystem::path sys = rootDirectory() / "sys";
	std::vector<std::string> added;
	for (const auto &[syspath, block] : deviceBlocks(text)) {
		// A hub or controller that is there already stays as it is.
		if (std::filesystem::exists(sys / std::filesystem::path(syspath).relative_path()))
			continue;
		GError *error = nullptr;
		if (!umockdev_testbed_add_from_string(d_->testbed, block.c_str(), &error)) {
			const std::string message = error->message;
			g_error_free(error);
			throw std::runtime_error(fixture + ": " + message);
		}
		// The path is given as a client of the mocked sysfs sees it, not below the root directory.
		// When a later block throws, the devices added before it stay plugged in.
		added.push_back("/sys" + syspath);
	}
	return added;
}

void UdevTestbed::remove(const std::vector<std::string> &syspaths)
{
	// Backwards, since a description lists parents before the children added after them. The
	// uevent is sent while the device is still in the testbed.
	for (auto it = syspaths.rbegin(); it != syspaths.rend(); ++it) {
		umockdev_testbed_uevent(d_->testbed, it->c_str(), "remove");
		umockdev_testbed_remove_device(d_->testbed, it->c_str());
	}
}

void UdevTestbed::addDescription(const std::string &description)
{
	GError *error = nullptr;
	if (!umockdev_testbed_add_from_string(d_->testbed, description.c_str(), &error)) {
		const std::string message = error ? error->message : "unknown error";
		g_clear_error(&error);
		throw std::runtime_error(message);
	}
}

void UdevTestbed::uevent(const std::string &syspath, const char *action)
{
	umockdev_testbed_uevent(d_->testbed, syspath.c_str(), action);
}

void UdevTestbed::removeDevice(const std::string &syspath)
{
	umockdev_testbed_remove_device(d_->testbed, syspath.c_str());
}

void UdevTestbed::attachIoctl(const std::string &node, UMockdevIoctlBase *handler)
{
	GError *error = nullptr;
	if (!umockdev_testbed_attach_ioctl(d_->testbed, node.c_str(), handler, &error)) {
		const std::string message = error ? error->message : "unknown error";
		g_clear_error(&error);
		throw std::runtime_error(message);
	}
}

void UdevTestbed::detachIoctl(const std::string &node)
{
	umockdev_testbed_detach_ioctl(d_->testbed, node.c_str(), nullptr);
}

int UdevTestbed::master(const std::string &node) const
{
	return umockdev_testbed_get_dev_fd(d_->testbed, node.c_str());
}

void UdevTestbed::serveTerminal(const std::string &node)
{
	auto handler = std::make_unique<TerminalHandler>();
	handler->base = static_cast<UMockdevIoctlBase *>(g_object_new(UMOCKDEV_TYPE_IOCTL_BASE, nullptr));
	g_signal_connect(handler->base, "handle-ioctl", G_CALLBACK(handleIoctl), nullptr);
	// The callback gets the bare pointer to the heap object. Moving the unique_ptr into the map
	// below does not change that address.
	g_signal_connect(handler->base, "client-connected", G_CALLBACK(clientConnected), handler.get());
	GError *error = nullptr;
	if (!umockdev_testbed_attach_ioctl(d_->testbed, node.c_str(), handler->base, &error)) {
		const std::string message = error->message;
		g_error_free(error);
		// The handler is not in the map yet, so the destructor would not release this reference.
		g_object_unref(handler->base);
		throw std::runtime_error(node + ": " + message);
	}
	d_->handlers[node] = std::move(handler);
}

/// Any thread (the handlers live until the testbed goes).
int UdevTestbed::opens(const std::string &node) const
{
	auto it = d_->handlers.find(node);
	return it == d_->handlers.end() ? 0 : it->second->opens.load();
}

void UdevTestbed::hideNode(const std::string &node)
{
	const auto path = rootDirectory() / std::filesystem::path(node).relative_path();
	// The hidden name stays in the same directory: /dev/ttyUSB0 becomes /dev/.ttyUSB0.hidden.
	// revealNode() builds the same name to find it again, so the two must change together.
	std::filesystem::rename(path, path.parent_path() / ("." + path.filename().string() + ".hidden"));
}

void UdevTestbed::revealNode(const std::string &node)
{
	const auto path = rootDirectory() / std::filesystem::path(node).relative_path();
	std::filesystem::rename(path.parent_path() / ("." + path.filename().string() + ".hidden"), path);
}

std::filesystem::path UdevTestbed::rootDirectory() const
{
	// The string is the caller's to free, which is done once the path has copied it.
	gchar *root = umockdev_testbed_get_root_dir(d_->testbed);
	std::filesystem::path path(root);
	g_free(root);
	return path;
}

} // namespace KXSimulators

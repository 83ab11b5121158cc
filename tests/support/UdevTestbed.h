#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// umockdev's handler of a node's ioctls (umockdev.h).
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;

namespace KXSimulators {

/// A mocked sysfs and /dev for the process (umockdev), in which device descriptions are
/// plugged in and pulled out with the uevents udev would send. The process must run under
/// umockdev's preload (umockdev-wrapper); the environment it sets up is inherited by children.
/// A mocked tty node is a pseudo-terminal whose master the testbed holds, so a simulator can
/// sit on the device's end (see PseudoTerminal(int)).
///
/// Main thread, but for opens(), which any thread may call.
class UdevTestbed
{
public:
	/// Text replacements applied to a description before it is added, so that one layout can
	/// be plugged in several times under other names.
	using Renames = std::vector<std::pair<std::string, std::string>>;

	/// Whether the preload is in place; without it nothing here redirects anything.
	static bool isAvailable();

	/// Sets UMOCKDEV_DIR for this process and its children. Throws std::runtime_error.
	UdevTestbed();
	~UdevTestbed();
	UdevTestbed(const UdevTestbed &) = delete;
	UdevTestbed &operator=(const UdevTestbed &) = delete;

	/// Adds the devices of a description (a file of the fixture directory) that are not there
	/// yet, in order, each with its "add" uevent. Returns their sysfs paths. Throws
	/// std::runtime_error.
	std::vector<std::string> add(const std::string &fixture, const Renames &renames = {});
	/// Sends "remove" for the devices, last first, and takes them out of sysfs and /dev.
	void remove(const std::vector<std::string> &syspaths);

	/// For mocks of other device kinds (MockV4L2Camera.h): adds one device from a description
	/// in umockdev's text format. Throws std::runtime_error with umockdev's reason.
	void addDescription(const std::string &description);
	/// Sends the uevent ("add", "remove") for the device at the sysfs path.
	void uevent(const std::string &syspath, const char *action);
	/// Takes the device out of sysfs and /dev, with no uevent.
	void removeDevice(const std::string &syspath);
	/// Hands the node's ioctls to the handler, which the caller keeps alive until
	/// detachIoctl(). Throws std::runtime_error with umockdev's reason.
	void attachIoctl(const std::string &node, UMockdevIoctlBase *handler);
	void detachIoctl(const std::string &node);

	/// The master of a mocked tty node ("/dev/ttyUSB0"), owned by the testbed.
	int master(const std::string &node) const;
	/// Answers the exclusive-mode ioctls (TIOCEXCL, TIOCNXCL, TIOCGEXCL) on the node by running
	/// them on its pseudo-terminal, which the preload would refuse, and counts the opens of the
	/// node. Before anything opens it.
	void serveTerminal(const std::string &node);
	/// How often the node was opened since serveTerminal(). Thread-safe.
	int opens(const std::string &node) const;

	/// Takes the node out of /dev and puts it back, as a node that udev has not finished yet.
	void hideNode(const std::string &node);
	void revealNode(const std::string &node);

	std::filesystem::path rootDirectory() const;

private:
	class Private;
	std::unique_ptr<Private> d_;
};

} // namespace KXSimulators

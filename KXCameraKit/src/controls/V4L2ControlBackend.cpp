// A V4L2 node's controls through VIDIOC_QUERY_EXT_CTRL, G_EXT_CTRLS and S_EXT_CTRLS on a
// descriptor of its own: the driver takes them while another descriptor streams, and unlike
// v4l2src's extra-controls they read back.
#include "ControlBackend.h"
#include "ControlNames.h"

#include <linux/videodev2.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/ioctl.h>
#include <unistd.h>

namespace KXCameraKit::Controls {

namespace {

int retryingIoctl(int fd, unsigned long request, void *argument)
{
	int result;
	do
		result = ::ioctl(fd, request, argument);
	while (result < 0 && errno == EINTR);
	return result;
}

std::string labelOf(const char *text, std::size_t size)
{
	return std::string(text, strnlen(text, size));
}

class V4L2ControlBackend : public CameraControls::Backend
{
public:
	V4L2ControlBackend(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
	~V4L2ControlBackend() override { ::close(fd_); }

	KXBase::Result<std::vector<CameraControl>, CaptureServiceError> read() override
	{
		std::vector<CameraControl> controls;
		ids_.clear();
		v4l2_query_ext_ctrl query{};
		query.id = V4L2_CTRL_FLAG_NEXT_CTRL;
		// Identifiers only grow along the list; a driver that goes back, or lists more controls
		// than any camera has, is cut off there.
		std::uint32_t previous = 0;
		for (int guard = 0; guard < 1024 && retryingIoctl(fd_, VIDIOC_QUERY_EXT_CTRL, &query) == 0; ++guard) {
			const std::uint32_t id = query.id;
			if (id <= previous)
				break;
			previous = id;
			// Two labels may give one name: the first control keeps it.
			if (auto control = describe(query); control && !ids_.contains(control->name)) {
				ids_.emplace(control->name, Known{ id, query.type });
				controls.push_back(std::move(*control));
			}
			query = {};
			query.id = id | V4L2_CTRL_FLAG_NEXT_CTRL;
		}
		if (controls.empty() && errno == ENODEV)
			return KXBase::Failure(gone());
		describeRelations(controls);
		return controls;
	}

	// The device has taken the value when the call returns: confirmed or not alike.
	std::optional<CaptureServiceError> write(const CameraControl &control, double value, bool) override
	{
		const auto known = ids_.find(control.name);
		if (known == ids_.end())
			return CaptureServiceError(CaptureServiceError::Code::unknownControl, control.name);
		v4l2_ext_control item{};
		item.id = known->second.id;
		if (known->second.type == V4L2_CTRL_TYPE_INTEGER64)
			item.value64 = static_cast<std::int64_t>(value);
		else
			item.value = static_cast<std::int32_t>(value);
		v4l2_ext_controls list{};
		list.which = V4L2_CTRL_WHICH_CUR_VAL;
		list.count = 1;
		list.controls = &item;
		if (retryingIoctl(fd_, VIDIOC_S_EXT_CTRLS, &list) == 0)
			return std::nullopt;
		const int error = errno;
		if (error == ENODEV || error == ENOENT)
			return gone();
		return CaptureServiceError(CaptureServiceError::Code::valueRejected,
					   control.name + ": " + std::strerror(error));
	}

private:
	CaptureServiceError gone() const
	{
		return CaptureServiceError(CaptureServiceError::Code::deviceNotAvailable, path_ + " is gone");
	}

	std::optional<CameraControl> describe(const v4l2_query_ext_ctrl &query)
	{
		CameraControl control;
		switch (query.type) {
		case V4L2_CTRL_TYPE_INTEGER:
		case V4L2_CTRL_TYPE_INTEGER64: control.kind = CameraControl::Kind::integer; break;
		case V4L2_CTRL_TYPE_BOOLEAN: control.kind = CameraControl::Kind::boolean; break;
		case V4L2_CTRL_TYPE_MENU:
		case V4L2_CTRL_TYPE_INTEGER_MENU: control.kind = CameraControl::Kind::menu; break;
		// Classes, buttons, strings, bit masks and compound controls hold no settable number.
		default: return std::nullopt;
		}
		if ((query.flags & V4L2_CTRL_FLAG_DISABLED) || query.elems > 1 || query.nr_of_dims > 0)
			return std::nullopt;
		control.label = labelOf(query.name, sizeof query.name);
		control.name = nameFromLabel(control.label);
		if (control.name.empty())
			return std::nullopt;
		control.minimum = static_cast<double>(query.minimum);
		control.maximum = static_cast<double>(query.maximum);
		control.step = static_cast<double>(query.step);
		control.defaultValue = static_cast<double>(query.default_value);
		control.isActive = !(query.flags & V4L2_CTRL_FLAG_INACTIVE);
		control.isReadOnly = (query.flags & (V4L2_CTRL_FLAG_READ_ONLY | V4L2_CTRL_FLAG_GRABBED)) != 0;
		if (control.kind == CameraControl::Kind::menu) {
			// A menu's bounds are indices; a driver's bounds are outside input, so they are capped.
			for (std::int64_t index = query.minimum; index <= query.maximum && index - query.minimum < 256; ++index) {
				v4l2_querymenu item{};
				item.id = query.id;
				item.index = static_cast<std::uint32_t>(index);
				if (retryingIoctl(fd_, VIDIOC_QUERYMENU, &item) != 0)
					continue;
				control.menuItems.emplace_back(static_cast<double>(index),
							       query.type == V4L2_CTRL_TYPE_MENU
								       ? labelOf(reinterpret_cast<const char *>(item.name), sizeof item.name)
								       : std::to_string(item.value));
			}
		}
		v4l2_ext_control item{};
		item.id = query.id;
		v4l2_ext_controls list{};
		list.which = V4L2_CTRL_WHICH_CUR_VAL;
		list.count = 1;
		list.controls = &item;
		if (query.flags & V4L2_CTRL_FLAG_WRITE_ONLY)
			control.value = control.defaultValue;
		else if (retryingIoctl(fd_, VIDIOC_G_EXT_CTRLS, &list) == 0)
			control.value = query.type == V4L2_CTRL_TYPE_INTEGER64 ? static_cast<double>(item.value64) : item.value;
		else
			return std::nullopt;
		return control;
	}

	const int fd_;
	const std::string path_;
	/// The list names controls; the driver knows them by identifier and type, learnt by the last
	/// read().
	struct Known {
		std::uint32_t id;
		std::uint32_t type;
	};
	std::map<std::string, Known> ids_;
};

} // namespace

KXBase::Result<std::unique_ptr<CameraControls::Backend>, CaptureServiceError> makeV4L2Backend(const std::string &path)
{
	const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0)
		return KXBase::Failure(CaptureServiceError(CaptureServiceError::Code::deviceNotAvailable,
							   path + ": " + std::strerror(errno)));
	return std::unique_ptr<CameraControls::Backend>(std::make_unique<V4L2ControlBackend>(fd, path));
}

} // namespace KXCameraKit::Controls

// One camera that two providers show: a mocked V4L2 node that GStreamer's V4L2 provider lists,
// and a PipeWire node with the properties PipeWire gives the node of a V4L2 camera. The libcamera
// provider runs beside them when its plugin is installed; it finds cameras through media
// controller nodes, which the testbed does not mock, so here it lists none and shows only that
// a third provider changes nothing.
#include "MockV4L2Camera.h"
#include "PipeWireEnvironment.h"

#include <KXBase/RunLoop.h>
#include <KXCameraKit/CaptureDevice.h>

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <linux/videodev2.h>

using namespace KXCameraKit;
using namespace KXCameraKit::Testing;

namespace {

[[maybe_unused]] auto *const environment = testing::AddGlobalTestEnvironment(new PipeWireEnvironment);

TEST(TwoProviders, ACameraThatPipeWireAndV4L2BothShowIsListedOnce)
{
	KX_REQUIRE_PIPEWIRE();
	if (!MockV4L2Cameras::isAvailable())
		GTEST_SKIP() << "not running under umockdev's preload";
	MockV4L2Cameras cameras;
	const std::string busInfo = "usb-0000:00:14.0-1";
	cameras.plugIn(0, { "Mock Camera", busInfo, { { V4L2_PIX_FMT_YUYV, 640, 480, { 30 } } } });
	// The node name PipeWire gives a V4L2 camera is made from its bus path.
	auto producer = PipeWireEnvironment::daemon()->publishCamera(
		"v4l2_input.pci-0000_00_14.0-usb-0_1_1.0", { "YUY2", 640, 480, 30 }, "Mock-Camera",
		{ "device.api=v4l2", "api.v4l2.path=/dev/video0", "api.v4l2.cap.bus_info=" + busInfo,
		  "object.path=v4l2:/dev/video0" });
	// A plain PipeWire camera beside it shows that the PipeWire provider is listening.
	auto plain = PipeWireEnvironment::daemon()->publishCamera("plainCam", { "YUY2", 320, 240, 30 });
	CaptureDevice::startMonitoring();
	ASSERT_TRUE(KXBase::RunLoop::runUntil([] { return CaptureDevice::device("node:plainCam") != nullptr; }, 60));
	// Time for a late or repeated device-added of either provider.
	KXBase::RunLoop::runFor(1.0);
	std::vector<std::string> ids;
	for (const auto &device : CaptureDevice::devices())
		if (device->uniqueID() != "node:plainCam")
			ids.push_back(device->uniqueID());
	ASSERT_EQ(ids.size(), 1u) << testing::PrintToString(ids);
	EXPECT_EQ(ids.front(), "bus:" + busInfo);
	// The V4L2 provider's entry is the one kept: it opens the node itself.
	EXPECT_EQ(CaptureDevice::device("bus:" + busInfo)->localizedName(), "Mock Camera");
	// What the libcamera provider itself sees, for the record: were it to list the mocked camera
	// one day, the assertions above cover it.
	if (GstDeviceProvider *libcamera = gst_device_provider_factory_get_by_name("libcameraprovider")) {
		GList *listed = gst_device_provider_get_devices(libcamera);
		RecordProperty("libcameraCameras", static_cast<int>(g_list_length(listed)));
		g_list_free_full(listed, gst_object_unref);
		gst_object_unref(libcamera);
	} else {
		RecordProperty("libcameraCameras", "plugin not installed");
	}
}

} // namespace

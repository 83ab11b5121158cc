// Uses each installed library through its public headers only.
#include <KXBase/Data.h>
#include <KXBase/Version.h>
#include <KXCameraKit/Version.h>
#include <KXDeviceKit/DeviceType.h>
#include <KXDeviceKit/Version.h>
#include <KXMediaKit/Version.h>
#include <KXSerial/PacketDescriptor.h>
#include <KXSerial/Version.h>

#include <cstdio>

int main()
{
	auto descriptor = KXSerial::PacketDescriptor::withPrefix(KXBase::Data::fromString("@"),
								 KXBase::Data::fromString("\r"), 4);
	// The sample is the prefix, two digits and the carriage return that ends it, four bytes in
	// all. A mismatch shows only in the exit status.
	if (!descriptor->matches(KXBase::Data::fromString("@09\r")))
		return 1;
	// KXCameraKit and KXMediaKit take part through their version strings alone, while code of the
	// others is also used.
	std::printf("KXBase %s, KXSerial %s, KXDeviceKit %s, KXCameraKit %s, KXMediaKit %s, first device type %s\n",
		    KXBASE_VERSION_STRING, KXSERIAL_VERSION_STRING, KXDEVICEKIT_VERSION_STRING, KXCAMERAKIT_VERSION_STRING,
		    KXMEDIAKIT_VERSION_STRING,
		    std::string(KXDeviceKit::toString(KXDeviceKit::allDeviceTypes.front())).c_str());
	return 0;
}

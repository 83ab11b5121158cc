#pragma once

#include <KXBase/CxxStandard.h>

#include <cstdint>

namespace KXDeviceKit {

/// The zoom microscope's register map (RZDevice::Address).
enum class RZDeviceAddress : std::int32_t {
	staflag = 0x00,
	keyco = 0x01,
	keych = 0x02,
	afsta = 0x03,
	mtsta = 0x04,
	ledmax = 0x05,
	ledlv = 0x06,
	magnih = 0x07,
	magnil = 0x08,
	oposih = 0x09,
	oposil = 0x0A,
	routeh = 0x0B,
	routel = 0x0C,
	lenstyp = 0x0D,
	afarea = 0x0E,
	ledMode = 0x10,
	ev = 0x16,
	assignPosH = 0x18,
	assignPosL = 0x19,
	sn9 = 0x23,
	sn8 = 0x24,
	sn7 = 0x25,
	sn6 = 0x26,
	sn5 = 0x27,
	sn4 = 0x28,
	sn3 = 0x29,
	sn2 = 0x2A,
	sn1 = 0x2B,
	sn0 = 0x2C,
	ver2 = 0x2D,
	ver1 = 0x2E,
	ver0 = 0x2F,
	test = 0xFFF,
};

} // namespace KXDeviceKit

// The microscope's encoding, decoding, model and optics tables, and the bytes of every action.
#include "RZDeviceActionTable.h"

#include <KXDeviceKit/RZDevice.h>

#include <gtest/gtest.h>

#include <cmath>
#include <set>

using namespace KXDeviceKit;
using KXBase::Data;
using Attribute = RZDevice::Attribute;
using Model = RZDevice::Model;
using LensType = RZDevice::LensType;
using Area = RZDevice::Area;
using Status = RZDevice::Status;
using Action = RZDevice::Action;

namespace {

// Turns each text into one Data, in order, because attribute decoding takes a list of payloads
// rather than one joined buffer.
std::vector<Data> payloads(std::initializer_list<std::string_view> texts)
{
	std::vector<Data> list;
	for (std::string_view text : texts)
		list.push_back(Data::fromString(text));
	return list;
}

/// The request lines, CR removed, separated by blanks.
std::string wireText(const std::vector<RZDevice::Packet> &packets)
{
	std::string text;
	for (const auto &packet : packets) {
		// The blank goes in only between lines, so two packets give "R0009 R000A" with no blank at
		// either end, and an empty list gives an empty string.
		if (!text.empty())
			text += " ";
		std::string line = packet.data().toString();
		// EXPECT and not ASSERT, because a failing ASSERT returns without a value and so doesn't
		// compile in a function that returns a string.
		EXPECT_TRUE(line.ends_with('\r')) << line;
		line.pop_back();
		text += line;
	}
	return text;
}

// The arguments follow the order of the braces of Status. Five bools in a row convert silently, so
// a swapped pair would still compile and only change what the tests expect.
Status flags(bool active, bool finished, bool forwarding, bool focusing, bool ledOn)
{
	return Status{ active, finished, forwarding, focusing, ledOn };
}

} // namespace

// Checks the text form of a request: a letter for the mode, hexadecimal digits in upper case, then
// CR. A read carries the address alone, so ver0 gives R002F; a write puts the address first and
// the value in the last two digits, so ledMode (0x10) with 3 gives W1003.
TEST(RZDeviceProtocol, RequestEncoding)
{
	using Mode = RZDevice::Packet::Mode;
	using Address = RZDevice::Address;
	struct Case {
		// Built from a mode, an address and, for writes, a value; the read cases leave the value
		// out.
		RZDevice::Packet packet;
		std::string_view text;
	};
	const Case cases[] = {
		{ { Mode::readValue, Address::staflag }, "R0000\r" },
		{ { Mode::readValue, Address::ev }, "R0016\r" },
		{ { Mode::readValue, Address::ledMode }, "R0010\r" },
		{ { Mode::readChar, Address::sn0 }, "S002C\r" },
		{ { Mode::readValue, Address::ver0 }, "R002F\r" },
		{ { Mode::writeValue, Address::keyco, 0x4F }, "W014F\r" },
		{ { Mode::writeValue, Address::ledMode, 3 }, "W1003\r" },
		{ { Mode::writeValue, Address::afarea, 0 }, "W0E00\r" },
		// Padded to four digits, never cut.
		{ { Mode::readValue, Address::test }, "R0FFF\r" },
		{ { Mode::writeValue, Address::test, 0xFF }, "WFFFFF\r" },
	};
	for (const Case &c : cases)
		EXPECT_EQ(c.packet.data(), Data::fromString(c.text)) << c.text;
	// Spells the bytes out once as numbers, so that this check doesn't lean on Data::fromString as
	// the cases above do: 0x52 is R, 0x30 is the digit 0 and 0x0D is CR.
	EXPECT_EQ(RZDevice::Packet(Mode::readValue, Address::staflag).data(), (Data{ 0x52, 0x30, 0x30, 0x30, 0x30, 0x0D }));
}

TEST(RZDeviceProtocol, AddressesFromRawValues)
{
	EXPECT_EQ(RZDevice::addressFromRawValue(0x0E), RZDevice::Address::afarea);
	EXPECT_EQ(RZDevice::addressFromRawValue(0x10), RZDevice::Address::ledMode);
	EXPECT_EQ(RZDevice::addressFromRawValue(0x2C), RZDevice::Address::sn0);
	EXPECT_EQ(RZDevice::addressFromRawValue(0xFFF), RZDevice::Address::test);
	// The numbers probe the gaps between addresses as well as both ends: 15 lies between afarea
	// (14) and ledMode (16), 48 follows ver0 (47), and 0x1000 is one past test (0xFFF). A gap must
	// give no address instead of an unnamed enum value.
	for (std::int64_t unassigned : { -1, 15, 17, 21, 23, 26, 34, 48, 0x1000 })
		EXPECT_FALSE(RZDevice::addressFromRawValue(unassigned)) << unassigned;
}

// Ties each attribute to the requests that read it, then checks how a reply is recognised and
// stripped down to its payload.
TEST(RZDeviceProtocol, AttributePacketsAndFraming)
{
	struct Case {
		Attribute attribute;
		std::string_view requests;
	};
	// The rows stand in the order of allAttributes, and the index doubles as the raw value, so a
	// new attribute needs its row at the matching place. The serial number is read from 2C down to
	// 23 and the version from 2F down to 2D, while position goes upwards from 09 to 0A.
	const Case cases[] = {
		{ Attribute::serialNumber, "S002C S002B S002A S0029 S0028 S0027 S0026 S0025 S0024 S0023" },
		{ Attribute::version, "R002F R002E R002D" },
		{ Attribute::status, "R0000" },
		{ Attribute::ledLevel, "R0006" },
		{ Attribute::position, "R0009 R000A" },
		{ Attribute::lensType, "R000D" },
		{ Attribute::area, "R000E" },
		{ Attribute::exposureLevel, "R0016" },
		{ Attribute::ledMode, "R0010" },
	};
	// Stops the test on a mismatch, because the loop uses one index for both lists and could
	// otherwise run past the end of allAttributes. It also makes a newly added attribute fail
	// until it has a row.
	ASSERT_EQ(std::size(cases), RZDevice::allAttributes.size());
	for (std::size_t i = 0; i < std::size(cases); ++i) {
		const Attribute attribute = cases[i].attribute;
		EXPECT_EQ(RZDevice::allAttributes[i], attribute) << "case order";
		EXPECT_EQ(attribute.rawValue(), std::int32_t(i));
		auto packets = attribute.packets();
		// The braces copy the packets into the vector that wireText takes.
		EXPECT_EQ(wireText({ packets.begin(), packets.end() }), cases[i].requests) << attribute.name();
		EXPECT_EQ(Attribute::named(attribute.name()), attribute);
	}
	// Nine rows take the raw values 0 to 8, so 9 is the first one without an attribute.
	EXPECT_FALSE(Attribute::fromRawValue(9));
	EXPECT_FALSE(Attribute::named("Status"));

	const auto descriptor = Attribute(Attribute::status).responseDescriptor();
	EXPECT_EQ(descriptor, Attribute(Attribute::ledMode).responseDescriptor()) << "one shared descriptor";
	// Four bytes are the @, two payload characters and the CR. That is why "@09\r" and the shorter
	// "@R\r" match while "@100\r", with five bytes, does not; "#\r" fails on its first character.
	EXPECT_EQ(descriptor->maximumPacketLength(), 4u);
	EXPECT_TRUE(descriptor->matches(Data::fromString("@09\r")));
	EXPECT_TRUE(descriptor->matches(Data::fromString("@R\r")));
	EXPECT_FALSE(descriptor->matches(Data::fromString("@100\r")));
	EXPECT_FALSE(descriptor->matches(Data::fromString("#\r")));

	const Attribute status = Attribute::status;
	// resolve drops the leading @ and the closing CR, and leaves the payload as text for the
	// attribute to decode later.
	EXPECT_EQ(status.resolve(Data::fromString("@09\r")), Data::fromString("09"));
	EXPECT_EQ(status.resolve(Data::fromString("@R\r")), Data::fromString("R"));
	// A frame with nothing between @ and CR gives no result, not an empty payload, so a decoder
	// isn't handed an empty string from here.
	EXPECT_FALSE(status.resolve(Data::fromString("@\r"))) << "no payload";
	EXPECT_FALSE(status.resolve(Data()));
}

// Runs payload lists through the decoder of their attribute. Status is a hexadecimal set of flags
// in which bit 1 is inverted: 00 means ledOn is true and 02 means it is false. So 1F sets the
// other four flags but gives ledOn false, and 20 is refused because it lies above the five known
// bits.
TEST(RZDeviceProtocol, DecodingRules)
{
	using Value = RZDevice::AttributeValue;
	struct Case {
		Attribute attribute;
		// One entry for each reply; an attribute read with several requests needs exactly that
		// many, so a position with only "12" and a version with two or four parts fail.
		std::vector<Data> payloads;
		// Empty where decoding must fail, which differs from a decoded but empty value such as the
		// version "".
		std::optional<Value> value;
	};
	// Version parts are decimal and an unreadable one is dropped, so 01, 0A, 03 gives "1.3". The
	// level attributes read signed hexadecimal: 1A is 26 and +F is 15, but a lone sign, a 0x
	// prefix or a leading blank fails. Position takes the high byte first: 0x12 * 256 + 0x34 =
	// 4660. Lens types end at 03, while area keeps other numbers, so 1C becomes area(28). The
	// bytes FF and C3 28 are not valid UTF-8 and fail.
	const std::vector<Case> cases{
		{ Attribute::serialNumber, payloads({ "R", "Z", "3", "1", "T", "W", "0", "1", "0", "0" }), Value("RZ31TW0100") },
		{ Attribute::serialNumber, payloads({ "r", "z", "4", "5", "t", "w", "0", "1", "0", "0" }), Value("rz45tw0100") },
		{ Attribute::serialNumber, payloads({ "R", "Z", "3", "1", "T", "W", "0", "1", "0", "\xFF" }), std::nullopt },
		{ Attribute::serialNumber, payloads({ "R", "Z", "3", "1", "T", "W", "0", "1", "0" }), std::nullopt },
		{ Attribute::version, payloads({ "01", "02" }), std::nullopt },
		{ Attribute::version, payloads({ "01", "02", "03", "04" }), std::nullopt },
		{ Attribute::version, payloads({ "01", "02", "10" }), Value("1.2.10") },
		{ Attribute::version, payloads({ "01", "0A", "03" }), Value("1.3") },
		{ Attribute::version, payloads({ "xx", "yy", "zz" }), Value("") },
		{ Attribute::status, payloads({ "09" }), Value(flags(true, true, false, false, true)) },
		{ Attribute::status, payloads({ "1F" }), Value(flags(true, true, true, true, false)) },
		{ Attribute::status, payloads({ "00" }), Value(flags(false, false, false, false, true)) },
		{ Attribute::status, payloads({ "02" }), Value(flags(false, false, false, false, false)) },
		{ Attribute::status, payloads({ "10" }), Value(flags(false, false, true, false, true)) },
		{ Attribute::status, payloads({ "20" }), std::nullopt },
		{ Attribute::status, payloads({ "G1" }), std::nullopt },
		{ Attribute::status, payloads({ "-1" }), std::nullopt },
		{ Attribute::status, {}, std::nullopt },
		{ Attribute::ledLevel, payloads({ "1A" }), Value(std::int64_t(26)) },
		{ Attribute::ledLevel, payloads({ "-1" }), Value(std::int64_t(-1)) },
		{ Attribute::ledLevel, payloads({ "+F" }), Value(std::int64_t(15)) },
		{ Attribute::ledLevel, payloads({ "+-" }), std::nullopt },
		{ Attribute::ledLevel, payloads({ "0x" }), std::nullopt },
		{ Attribute::ledLevel, payloads({ " 1" }), std::nullopt },
		{ Attribute::exposureLevel, payloads({ "13" }), Value(std::int64_t(19)) },
		{ Attribute::ledMode, payloads({ "06" }), Value(std::int64_t(6)) },
		{ Attribute::position, payloads({ "12", "34" }), Value(std::int64_t(4660)) },
		{ Attribute::position, payloads({ "FF", "FF" }), Value(std::int64_t(65535)) },
		{ Attribute::position, payloads({ "12" }), std::nullopt },
		{ Attribute::position, payloads({ "12", "3Z" }), std::nullopt },
		{ Attribute::lensType, payloads({ "03" }), Value(LensType::flc) },
		{ Attribute::lensType, payloads({ "00" }), Value(LensType::x4) },
		{ Attribute::lensType, payloads({ "04" }), std::nullopt },
		{ Attribute::lensType, payloads({ "0A" }), std::nullopt },
		{ Attribute::area, payloads({ "1A" }), Value(Area::areaAll()) },
		{ Attribute::area, payloads({ "1B" }), Value(Area::areaLocal()) },
		{ Attribute::area, payloads({ "05" }), Value(Area::area(5)) },
		{ Attribute::area, payloads({ "1C" }), Value(Area::area(28)) },
		{ Attribute::area, { Data{ 0xC3, 0x28 } }, std::nullopt },
	};
	for (const Case &c : cases) {
		auto value = c.attribute.value(c.payloads);
		// Must be an ASSERT: the comparison below reads *c.value, which is only allowed once both
		// sides are known to hold a value.
		ASSERT_EQ(value.has_value(), c.value.has_value()) << c.attribute.name() << " " << c.payloads.size();
		// When both are empty the case has passed, as failure was what it expected.
		if (value) {
			EXPECT_EQ(*value, *c.value) << c.attribute.name() << ": " << RZDevice::describe(*value);
		}
	}
}

TEST(RZDeviceProtocol, StatusDebugDescription)
{
	EXPECT_EQ(flags(true, true, false, false, true).debugDescription(), "🎚=⭕️, 👌=⭕️, 🔜=❌, 👀=❌, 🔦=⭕️");
	// A default Status has every flag false, ledOn included. It is therefore not the same as
	// decoding the payload 00, where the inverted bit makes ledOn true.
	EXPECT_EQ(Status().debugDescription(), "🎚=❌, 👌=❌, 🔜=❌, 👀=❌, 🔦=❌");
}

// Follows a serial number to its model, then the model to its description, capabilities and name.
TEST(RZDeviceProtocol, ModelsAndCapabilities)
{
	struct Case {
		std::string_view serialNumber;
		std::optional<Model> model;
	};
	// The A in the ninth place separates RZ31A from RZ31 but makes no difference for RZ33. Lower
	// case is accepted, whereas a different last digit (RZ45TW0101) or a missing one (RZ47TW010)
	// finds no model.
	const Case cases[] = {
		{ "RZ31TW0100", Model::RZ31 },
		{ "RZ31TW01A0", Model::RZ31A },
		{ "RZ33TW0100", Model::RZ33 },
		{ "RZ33TW01A0", Model::RZ33 },
		{ "RZ45TW0100", Model::RZ45 },
		{ "rz45tw0100", Model::RZ45 },
		{ "RZ47TW0100", Model::RZ47 },
		{ "RZ45TW0101", std::nullopt },
		{ "RZ47TW010", std::nullopt },
		{ "", std::nullopt },
	};
	for (const Case &c : cases)
		EXPECT_EQ(RZDevice::modelForSerialNumber(c.serialNumber), c.model) << c.serialNumber;

	struct Features {
		Model model;
		std::string_view description;
		// The sum of the member bits: exposure 1, menu 2, status 4, freeze 8 and videoRatio 16,
		// with ledMode and awbMod adding 96 together. RZ45 has 1 + 2 + 8 = 11 and RZ47 has 2 + 4 +
		// 8 + 96 = 110.
		RZDevice::Capabilities::RawValue capabilities;
		std::string_view debugDescription;
	};
	const Features features[] = {
		{ Model::RZ31, "RZ31/RZ41", 14, "[.menu, .status, .freeze]" },
		{ Model::RZ31A, "RZ31A", 15, "[.exposure, .menu, .status, .freeze]" },
		{ Model::RZ33, "RZ33", 17, "[.exposure, .videoRatio]" },
		{ Model::RZ45, "RZ45", 11, "[.exposure, .menu, .freeze]" },
		{ Model::RZ47, "RZ47", 110, "[.menu, .status, .freeze, .ledMode, .awbMod]" },
	};
	for (const Features &f : features) {
		EXPECT_EQ(RZDevice::description(f.model), f.description);
		EXPECT_EQ(RZDevice::capabilities(f.model).rawValue(), f.capabilities) << f.description;
		EXPECT_EQ(RZDevice::capabilities(f.model).debugDescription(), f.debugDescription);
		// The round trip uses name and not description, because the description can cover more
		// than one device, as "RZ31/RZ41" does.
		EXPECT_EQ(RZDevice::modelNamed(RZDevice::name(f.model)), f.model);
	}
	EXPECT_EQ(RZDevice::Capabilities().debugDescription(), "[]");
}

// The first half only reads the set; from the first insert on, each line changes it and the next
// relies on the result, so those lines must keep their order.
TEST(RZDeviceProtocol, CapabilitiesSetAlgebra)
{
	using C = RZDevice::Capabilities;
	// Menu (2) and freeze (8) make a raw value of 10, the starting point for the sums below.
	C set{ C::menu, C::freeze };
	EXPECT_TRUE(set.contains(C::menu));
	// Asking for several members needs them all: menu is there, but status is not.
	EXPECT_FALSE(set.contains(C{ C::menu, C::status }));
	EXPECT_TRUE(C(C::menu).isSubset(set));
	EXPECT_TRUE(set.isSuperset(C::freeze));
	EXPECT_TRUE(set.isDisjoint(C::status));
	EXPECT_EQ((set | C::status).rawValue(), 14);
	EXPECT_EQ((set & C{ C::menu, C::status }), C::menu);
	// Keeps what is in exactly one of the two sets: 10 ^ 6 = 12, which is freeze (8) and status
	// (4), while the shared menu drops out.
	EXPECT_EQ((set ^ C{ C::menu, C::status }), (C{ C::freeze, C::status }));
	EXPECT_EQ(set.subtracting(C::menu), C::freeze);

	EXPECT_FALSE(set.insert(C::menu)) << "already there";
	EXPECT_TRUE(set.insert(C::awbMod));
	// At this point the set is menu, freeze and awbMod. Exposure isn't among them, so the result
	// names awbMod alone.
	EXPECT_EQ(set.remove(C{ C::awbMod, C::exposure }), C::awbMod) << "only what was there";
	EXPECT_FALSE(set.remove(C::exposure));
	// update adds both members but returns just the part that was there before, which is menu;
	// ledMode is new.
	EXPECT_EQ(set.update(C{ C::menu, C::ledMode }), C::menu);
	EXPECT_EQ(set, (C{ C::menu, C::freeze, C::ledMode }));
	EXPECT_TRUE(C().isEmpty());

	EXPECT_EQ(set.memberNames(), (std::vector<std::string_view>{ "menu", "freeze", "ledMode" }));
	EXPECT_EQ(C::namedMembers().size(), 7u);
	EXPECT_EQ(C::memberNamed("videoRatio"), C::videoRatio);
	// The leading dot belongs to the debug text, not to the member name.
	EXPECT_FALSE(C::memberNamed(".menu"));
}

// Checks size, first row and last row of each table, which catches a lost or added row without
// repeating the whole table here.
TEST(RZDeviceProtocol, FieldOfViewTables)
{
	struct Table {
		Model model;
		LensType lensType;
		std::size_t rows;
		// The third number of a row is the motor position that the lookup in FieldOfViewBoundaries
		// works with.
		RZDevice::Fov first;
		RZDevice::Fov last;
	};
	const Table tables[] = {
		{ Model::RZ31, LensType::x4, 26, { 3.6, 22.5, 40 }, { 40, 226, 1615 } },
		{ Model::RZ31, LensType::x10, 14, { 1.02, 6.2, 40 }, { 2.3, 10, 1850 } },
		{ Model::RZ31A, LensType::x4, 26, { 3.8, 22, 60 }, { 40, 214, 1620 } },
		{ Model::RZ45, LensType::x4, 26, { 3.8, 22, 60 }, { 40, 214, 1620 } },
		{ Model::RZ31A, LensType::x10, 14, { 1.07, 6.3, 45 }, { 2.3, 10, 1790 } },
		{ Model::RZ45, LensType::x10, 14, { 1.07, 6.3, 45 }, { 2.3, 10, 1790 } },
	};
	for (const Table &t : tables) {
		auto table = RZDevice::fovTable(t.model, t.lensType);
		// The lines below dereference the table, so a missing one has to end the test here.
		ASSERT_TRUE(table) << RZDevice::name(t.model);
		EXPECT_EQ(table->size(), t.rows);
		EXPECT_EQ(table->front(), t.first);
		EXPECT_EQ(table->back(), t.last);
	}
	// For these two models the lens type makes no difference: RZ33 has no table for any lens and
	// RZ47 has the same checked rows for all of them.
	for (LensType lensType : RZDevice::allLensTypes) {
		EXPECT_FALSE(RZDevice::fovTable(Model::RZ33, lensType)) << RZDevice::name(lensType);
		auto f5 = RZDevice::fovTable(Model::RZ47, lensType);
		ASSERT_TRUE(f5);
		EXPECT_EQ(f5->size(), 26u);
		EXPECT_EQ(f5->front(), (RZDevice::Fov{ 1.8001, 13.7, 38 }));
		EXPECT_EQ(f5->back(), (RZDevice::Fov{ 80.001, 232, 1904 }));
		EXPECT_EQ((*f5)[18], (RZDevice::Fov{ 10.001, 36.2, 1600 })) << "from 10 on the fraction is .001";
	}
	// RZ31 and RZ45 have tables for x4 and x10 only, so the other lenses must give none instead of
	// falling back to one of those.
	for (LensType lensType : { LensType::fl, LensType::flc }) {
		EXPECT_FALSE(RZDevice::fovTable(Model::RZ31, lensType));
		EXPECT_FALSE(RZDevice::fovTable(Model::RZ45, lensType));
	}
}

// Pins down where the lookup moves from one row to the next. The border is the midpoint of two
// neighbouring positions in whole numbers, and the midpoint itself belongs to the later row: with
// 40 and 215 the border is 127, so 126 gives row 0 and 127 gives row 1.
TEST(RZDeviceProtocol, FieldOfViewBoundaries)
{
	// F1 boundaries: (40+215)/2 = 127, (215+390)/2 = 302, ..., (1595+1615)/2 = 1605.
	auto f1 = *RZDevice::fovTable(Model::RZ31, LensType::x4);
	struct Case {
		std::int64_t position;
		std::size_t row;
	};
	// Positions beyond either end stick to the nearest row: -5 gives row 0 and 65535 gives row 25,
	// the last of 26.
	const Case f1Cases[] = { { -5, 0 }, { 0, 0 }, { 126, 0 }, { 127, 1 }, { 301, 1 }, { 302, 2 }, { 1604, 24 }, { 1605, 25 }, { 65535, 25 } };
	for (const Case &c : f1Cases)
		EXPECT_EQ(RZDevice::fov(f1, c.position), f1[c.row]) << c.position;
	// F2: (1790+1850)/2 = 1820; (40+270)/2 = 155.
	auto f2 = *RZDevice::fovTable(Model::RZ31, LensType::x10);
	EXPECT_EQ(RZDevice::fov(f2, 154), f2[0]);
	EXPECT_EQ(RZDevice::fov(f2, 155), f2[1]);
	EXPECT_EQ(RZDevice::fov(f2, 1819), f2[12]);
	// Row 13 is the last of 14, so this border checks that the final row is reached from its
	// midpoint on and not just from 1850.
	EXPECT_EQ(RZDevice::fov(f2, 1820), f2[13]);
	// F5: (38+134)/2 = 86, the fraction of (1888+1904)/2 = 1896 is none; (134+220)/2 = 177.
	auto f5 = *RZDevice::fovTable(Model::RZ47, LensType::fl);
	EXPECT_EQ(RZDevice::fov(f5, 85), f5[0]);
	EXPECT_EQ(RZDevice::fov(f5, 86), f5[1]);
	EXPECT_EQ(RZDevice::fov(f5, 176), f5[1]);
	EXPECT_EQ(RZDevice::fov(f5, 177), f5[2]);
	// 1896 is the exact midpoint before the last row, so it already gives row 25.
	EXPECT_EQ(RZDevice::fov(f5, 1896), f5[25]);
	// F3: (60+150)/2 = 105; F4: (45+135)/2 = 90; odd sums drop the fraction: (1565+1595)/2 = 1580.
	auto f3 = *RZDevice::fovTable(Model::RZ45, LensType::x4);
	EXPECT_EQ(RZDevice::fov(f3, 104), f3[0]);
	EXPECT_EQ(RZDevice::fov(f3, 105), f3[1]);
	EXPECT_EQ(RZDevice::fov(f3, 1579), f3[23]);
	EXPECT_EQ(RZDevice::fov(f3, 1580), f3[24]);
	auto f4 = *RZDevice::fovTable(Model::RZ45, LensType::x10);
	EXPECT_EQ(RZDevice::fov(f4, 89), f4[0]);
	EXPECT_EQ(RZDevice::fov(f4, 90), f4[1]);

	// With a single row there is no border to cross, so a position as far off as 5000 still gives
	// that row.
	const RZDevice::Fov single[] = { { 1, 2, 100 } };
	EXPECT_EQ(RZDevice::fov(single, 5000), single[0]);
	// An empty table has no row to fall back on and gives no value.
	EXPECT_FALSE(RZDevice::fov({}, 0));
}

// Checks the label and the time of every exposure level for two families of models: RZ31 with
// RZ33, and RZ31A with RZ45. RZ47 has neither.
TEST(RZDeviceProtocol, ExposureRows)
{
	// Marks a level without a time. NaN is unequal even to itself, so it has to be found with
	// std::isnan and never with ==.
	const double none = std::nan("");
	// The index of a row is the exposure level, so rows can't be moved or left out. The second
	// family runs one step behind the first: Auto is level 9 for RZ31 and level 10 for RZ31A.
	struct Row {
		// Empty where the family has no label, as at level 19, which only the second family
		// reaches with "+9".
		std::string_view rz31Label;
		std::string_view rz31ALabel;
		double rz31Time;
		double rz31ATime;
	};
	// Level 7 is FLK in both families and has no time.
	const Row rows[] = {
		{ "-9", "-10", 0.00002, 0.00002 },
		{ "-8", "-9", 0.0001, 0.0001 },
		{ "-7", "-8", 0.0002, 0.0002 },
		{ "-6", "-7", 0.0005, 0.0005 },
		{ "-5", "-6", 0.001, 0.001 },
		{ "-4", "-5", 1.0 / 480, 1.0 / 480 },
		{ "-3", "-4", 1.0 / 240, 1.0 / 240 },
		{ "FLK", "FLK", none, none },
		{ "-1", "-2", 1.0 / 60, 1.0 / 60 },
		{ "Auto", "-1", 1, 1.0 / 30 },
		{ "+1", "Auto", 2, 1 },
		{ "+2", "+1", 4, 2 },
		{ "+3", "+2", 6, 4 },
		{ "+4", "+3", 8, 6 },
		{ "+5", "+4", 10, 8 },
		{ "+6", "+5", 15, 10 },
		{ "+7", "+6", 20, 15 },
		{ "+8", "+7", 25, 20 },
		{ "+9", "+8", 30, 25 },
		{ "", "+9", none, 30 },
	};
	// Compares an optional time with a table entry, reading NaN as the demand that there be no
	// time.
	auto expectTime = [](std::optional<double> time, double expected, std::string_view what) {
		if (std::isnan(expected)) {
			EXPECT_FALSE(time) << what;
		} else {
			// The match is exact, and an empty optional never equals a number, so a missing time
			// fails here too. The fractions are written as 1.0 / 480 to give the full double
			// value.
			EXPECT_EQ(time, expected) << what;
		}
	};
	for (std::int64_t level = 0; level < std::int64_t(std::size(rows)); ++level) {
		const Row &row = rows[level];
		const std::string at = "level " + std::to_string(level);
		for (Model model : { Model::RZ31, Model::RZ33 }) {
			auto label = RZDevice::evDescription(level, model);
			EXPECT_EQ(label.value_or(""), row.rz31Label) << at;
			// value_or above makes a missing label look like an empty one; this line tells them
			// apart and demands a really missing label at level 19.
			EXPECT_EQ(label.has_value(), !row.rz31Label.empty()) << at;
			expectTime(RZDevice::exposureTime(level, model), row.rz31Time, at);
		}
		for (Model model : { Model::RZ31A, Model::RZ45 }) {
			// No label in this column is empty, so the optional can be compared directly.
			EXPECT_EQ(RZDevice::evDescription(level, model), row.rz31ALabel) << at;
			expectTime(RZDevice::exposureTime(level, model), row.rz31ATime, at);
		}
		EXPECT_FALSE(RZDevice::evDescription(level, Model::RZ47));
		EXPECT_FALSE(RZDevice::exposureTime(level, Model::RZ47));
	}
	// The table covers levels 0 to 19, so -1 and 20 are the nearest levels outside it, and they
	// must give nothing for any model.
	for (Model model : RZDevice::allModels) {
		EXPECT_FALSE(RZDevice::evDescription(-1, model));
		EXPECT_FALSE(RZDevice::evDescription(20, model));
		EXPECT_FALSE(RZDevice::exposureTime(-1, model));
		EXPECT_FALSE(RZDevice::exposureTime(20, model));
	}
}

// Covers the text names of areas, modes and actions, and the way back from text or raw value.
TEST(RZDeviceProtocol, NamesOfValues)
{
	EXPECT_EQ(Area::area(5).description(), "area(5)");
	EXPECT_EQ(Area::named("areaAll"), Area::areaAll());
	EXPECT_EQ(Area::named("area(255)"), Area::area(255));
	// The number must be plain decimal from 0 to 255 with both brackets in place, so a value too
	// large, a sign, no digits, a missing bracket and a hexadecimal prefix are all refused.
	for (std::string_view bad : { "area(256)", "area(-1)", "area()", "area(1", "area(0x1)" })
		EXPECT_FALSE(Area::named(bad)) << bad;
	EXPECT_EQ(Area::area(26).wireValue(), Area::areaAll().wireValue());
	// Decoding 1A yields areaAll(), so an area(26) that was sent and then read back doesn't
	// compare equal to the original value.
	EXPECT_NE(Area::area(26), Area::areaAll()) << "equal on the wire, not as values";

	// The text is "auto" while the enumerator is automatic, because auto is a C++ keyword.
	EXPECT_EQ(RZDevice::name(RZDevice::LedMode::automatic), "auto");
	EXPECT_EQ(RZDevice::ledModeNamed("mode3"), RZDevice::LedMode::mode3);
	EXPECT_EQ(RZDevice::name(RZDevice::FocusMode::automatic), "auto");
	EXPECT_EQ(RZDevice::focusModeNamed("once"), RZDevice::FocusMode::once);
	EXPECT_EQ(RZDevice::menuActionNamed("down"), RZDevice::MenuAction::down);
	EXPECT_EQ(RZDevice::menuActionFromRawValue(4), RZDevice::MenuAction::down);
	// Down is 4 and 5 is already refused; in the same way LedMode::automatic is 6, so 7 is no
	// mode.
	EXPECT_FALSE(RZDevice::menuActionFromRawValue(5));
	EXPECT_FALSE(RZDevice::ledModeFromRawValue(7));
	EXPECT_EQ(RZDevice::lensTypeFromRawValue(1), LensType::x10);

	for (Action::Kind kind : Action::allKinds)
		EXPECT_EQ(Action::kindNamed(Action::name(kind)), kind);
	EXPECT_EQ(Action::name(Action::Kind::goTo), "goto");
	// goto is a C++ keyword too, so the code says goTo, but the lookup accepts only the text name
	// and respects case.
	EXPECT_FALSE(Action::kindNamed("goTo"));
	EXPECT_EQ(Action::goTo(4660).description(), "goto(4660)");
	// The payload is shown by its own name inside the brackets; an action without a payload, such
	// as awb, has no brackets.
	EXPECT_EQ(Action::setFocusArea(Area::areaLocal()).description(), "setFocusArea(areaLocal)");
	EXPECT_EQ(Action::focus(RZDevice::FocusMode::automatic).description(), "focus(auto)");
	EXPECT_EQ(Action::awb().description(), "awb");
}

// Compares every row of the shared action table with the packets and the refresh list that the
// action really gives.
TEST(RZDeviceProtocol, ActionPacketsAndRefreshLists)
{
	// A set, because several rows share a kind, such as zoomIn with true and with false, and each
	// kind must count once.
	std::set<Action::Kind> covered;
	for (const RZDeviceActionRow &row : rzDeviceActionTable()) {
		EXPECT_TRUE(row.action.isValid());
		EXPECT_EQ(wireText(row.action.packets()), row.writes) << row.action.description();
		EXPECT_EQ(row.action.refreshList(), row.refresh) << row.action.description();
		covered.insert(row.action.kind());
	}
	// A kind without a row leaves the set too small, so a newly added action fails here until the
	// table covers it.
	EXPECT_EQ(covered.size(), Action::allKinds.size());
}

// An action with an unsuitable payload can still be built and described; it reports itself as
// invalid and yields no packets, not even the part that would fit.
TEST(RZDeviceProtocol, ActionsWhosePayloadDoesNotFitWriteNothing)
{
	// 0x10000 would give W18100: the high byte spills into the register number.
	for (const Action &action : { Action::goTo(0x10000), Action::goTo(-1), Action::setFocusArea(Area::area(256)),
				      Action::setFocusArea(Area::area(-1)) }) {
		EXPECT_FALSE(action.isValid()) << action.description();
		EXPECT_TRUE(action.packets().empty()) << action.description();
	}
	// 255 is the largest area that fits in one byte (0xFF), so the limit itself is still accepted.
	EXPECT_TRUE(Action::setFocusArea(Area::area(255)).isValid());
}

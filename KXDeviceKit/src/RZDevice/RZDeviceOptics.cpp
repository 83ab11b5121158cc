/*
 * Translates stored zoom positions, area numbers and exposure levels into fields of view, labels
 * and times by way of fixed tables. The static functions take the model and the number as
 * arguments and depend on nothing else. The const members read the same inputs from the attribute
 * values of the device and pass them on to the static ones. An attribute not yet stored, a model
 * without a table and a number outside the table give an empty optional.
 */
#include <KXDeviceKit/RZDevice.h>

namespace KXDeviceKit {

namespace {

using Fov = RZDevice::Fov;
using Model = RZDevice::Model;
using LensType = RZDevice::LensType;

// Field of view / working distance / zoom position, rows by rising position.
constexpr std::array<Fov, 26> tableF1{ {
	{ 3.6, 22.5, 40 },
	{ 4, 25, 215 },
	{ 4.5, 27.5, 390 },
	{ 5, 30, 520 },
	{ 5.5, 32.5, 635 },
	{ 6, 35, 730 },
	{ 6.5, 38, 815 },
	{ 7, 41, 885 },
	{ 7.5, 44, 940 },
	{ 8, 47, 995 },
	{ 8.5, 49.5, 1040 },
	{ 9, 52.5, 1080 },
	{ 9.5, 55.5, 1115 },
	{ 10, 58.5, 1150 },
	{ 11, 64, 1205 },
	{ 12, 69.5, 1250 },
	{ 13, 75, 1290 },
	{ 14, 80.5, 1325 },
	{ 15, 86, 1355 },
	{ 16, 91.5, 1380 },
	{ 18, 103, 1425 },
	{ 20, 114, 1460 },
	{ 25, 142, 1520 },
	{ 30, 170, 1565 },
	{ 35, 198, 1595 },
	{ 40, 226, 1615 },
} };

// For RZ31 with the x10 lens; tableF1 is its x4 counterpart.
constexpr std::array<Fov, 14> tableF2{ {
	{ 1.02, 6.2, 40 },
	{ 1.1, 6.4, 270 },
	{ 1.2, 6.7, 530 },
	{ 1.3, 7, 740 },
	{ 1.4, 7.3, 920 },
	{ 1.5, 7.6, 1080 },
	{ 1.6, 7.9, 1220 },
	{ 1.7, 8.2, 1340 },
	{ 1.8, 8.5, 1450 },
	{ 1.9, 8.8, 1550 },
	{ 2, 9.1, 1640 },
	{ 2.1, 9.4, 1720 },
	{ 2.2, 9.7, 1790 },
	{ 2.3, 10, 1850 },
} };

// For RZ31A and RZ45 with the x4 lens.
constexpr std::array<Fov, 26> tableF3{ {
	{ 3.8, 22, 60 },
	{ 4, 23, 150 },
	{ 4.5, 26, 330 },
	{ 5, 28.5, 475 },
	{ 5.5, 31, 595 },
	{ 6, 33.5, 695 },
	{ 6.5, 36.5, 775 },
	{ 7, 39, 850 },
	{ 7.5, 41.5, 910 },
	{ 8, 44, 965 },
	{ 8.5, 47, 1015 },
	{ 9, 49.5, 1055 },
	{ 9.5, 52, 1095 },
	{ 10, 55, 1130 },
	{ 11, 60, 1190 },
	{ 12, 65.5, 1240 },
	{ 13, 70.5, 1280 },
	{ 14, 76, 1315 },
	{ 15, 81.5, 1350 },
	{ 16, 86.5, 1375 },
	{ 18, 97, 1420 },
	{ 20, 108, 1455 },
	{ 25, 134, 1520 },
	{ 30, 161, 1565 },
	{ 35, 187, 1595 },
	{ 40, 214, 1620 },
} };

// For RZ31A and RZ45 with the x10 lens.
constexpr std::array<Fov, 14> tableF4{ {
	{ 1.07, 6.3, 45 },
	{ 1.1, 6.4, 135 },
	{ 1.2, 6.7, 400 },
	{ 1.3, 7, 625 },
	{ 1.4, 7.3, 815 },
	{ 1.5, 7.6, 985 },
	{ 1.6, 7.9, 1135 },
	{ 1.7, 8.2, 1265 },
	{ 1.8, 8.5, 1375 },
	{ 1.9, 8.8, 1475 },
	{ 2, 9.1, 1565 },
	{ 2.1, 9.4, 1650 },
	{ 2.2, 9.7, 1725 },
	{ 2.3, 10, 1790 },
} };

// For RZ47, whatever the lens type.
constexpr std::array<Fov, 26> tableF5{ {
	{ 1.8001, 13.7, 38 },
	{ 1.9001, 14, 134 },
	{ 2.0001, 14.3, 220 },
	{ 2.1001, 14.6, 296 },
	{ 2.2001, 14.9, 370 },
	{ 2.3001, 15.2, 440 },
	{ 2.4001, 15.5, 504 },
	{ 2.6001, 16.1, 618 },
	{ 2.8001, 16.5, 712 },
	{ 3.0001, 17.1, 790 },
	{ 3.2001, 17.7, 866 },
	{ 3.6001, 18.8, 986 },
	{ 4.0001, 19.8, 1080 },
	{ 4.5001, 21.2, 1176 },
	{ 5.0001, 22.6, 1256 },
	{ 6.0001, 25.4, 1368 },
	{ 7.0001, 28.3, 1448 },
	{ 8.0001, 31, 1512 },
	{ 10.001, 36.2, 1600 },
	{ 12.001, 42.1, 1654 },
	{ 15.001, 50.2, 1714 },
	{ 20.001, 64.5, 1773 },
	{ 30.001, 92.1, 1830 },
	{ 40.001, 120, 1859 },
	{ 60.001, 171, 1888 },
	{ 80.001, 232, 1904 },
} };

// True if positions rise strictly; two equal neighbours fail as well. It is constexpr so that the
// assertion below can run it while compiling.
template<std::size_t rows>
constexpr bool positionsRise(const std::array<Fov, rows> &table)
{
	for (std::size_t i = 1; i < rows; ++i)
		if (table[i].position <= table[i - 1].position)
			return false;
	return true;
}
// fov walks the boundaries upwards and stops at the first match, so a row out of order would give
// wrong results. This makes such an edit fail to compile.
static_assert(positionsRise(tableF1) && positionsRise(tableF2) && positionsRise(tableF3) &&
	      positionsRise(tableF4) && positionsRise(tableF5));

// Exposure levels of the two exposure families; RZ47 has none.
enum class ExposureFamily {
	rz31,
	rz31A,
	none
};

// Both the labels and the times are chosen through this function, so a model cannot get the labels
// of one family and the times of the other.
constexpr ExposureFamily exposureFamily(Model model)
{
	switch (model) {
	case Model::RZ31:
	case Model::RZ33:
		return ExposureFamily::rz31;
	case Model::RZ31A:
	case Model::RZ45:
		return ExposureFamily::rz31A;
	case Model::RZ47:
		break;
	}
	return ExposureFamily::none;
}

// The index is the level: 7 is "FLK" and 9 is "Auto". The times of this family use the same index,
// so both arrays must change together.
constexpr std::array<std::string_view, 19> rz31ExposureLabels{
	"-9",
	"-8",
	"-7",
	"-6",
	"-5",
	"-4",
	"-3",
	"FLK",
	"-1",
	"Auto",
	"+1",
	"+2",
	"+3",
	"+4",
	"+5",
	"+6",
	"+7",
	"+8",
	"+9",
};
// One level longer than the other family, so equal numbers differ in meaning: level 9 is "Auto"
// there but "-1" here, where "Auto" is level 10.
constexpr std::array<std::string_view, 20> rz31AExposureLabels{
	"-10",
	"-9",
	"-8",
	"-7",
	"-6",
	"-5",
	"-4",
	"FLK",
	"-2",
	"-1",
	"Auto",
	"+1",
	"+2",
	"+3",
	"+4",
	"+5",
	"+6",
	"+7",
	"+8",
	"+9",
};

// Level 7 (FLK) has no time.
constexpr std::optional<double> none = std::nullopt;
constexpr std::array<std::optional<double>, 19> rz31ExposureTimes{
	0.00002,
	0.0001,
	0.0002,
	0.0005,
	0.001,
	1.0 / 480,
	1.0 / 240,
	none,
	1.0 / 60,
	1,
	2,
	4,
	6,
	8,
	10,
	15,
	20,
	25,
	30,
};
// Same index as rz31AExposureLabels. The extra level is 9, with 1.0 / 30; from "Auto" on, the
// times are those of the other family moved up by one.
constexpr std::array<std::optional<double>, 20> rz31AExposureTimes{
	0.00002,
	0.0001,
	0.0002,
	0.0005,
	0.001,
	1.0 / 480,
	1.0 / 240,
	none,
	1.0 / 60,
	1.0 / 30,
	1,
	2,
	4,
	6,
	8,
	10,
	15,
	20,
	25,
	30,
};

// Bounds-checked table access. The level can come straight from a device answer, so negative and
// too large values must end as nothing and not as an index.
template<typename T, std::size_t count>
std::optional<T> entry(const std::array<T, count> &table, std::int64_t level)
{
	if (level < 0 || level >= static_cast<std::int64_t>(count))
		return std::nullopt;
	return table[static_cast<std::size_t>(level)];
}

// Null if the attribute is absent or holds a value of another type. The pointer leads into the
// given map, so it is good only while that entry exists.
template<typename T>
const T *storedValue(const std::map<RZDevice::Attribute, RZDevice::AttributeValue> &values,
		     RZDevice::Attribute attribute)
{
	auto it = values.find(attribute);
	return it == values.end() ? nullptr : std::get_if<T>(&it->second);
}

} // namespace

/// The table of a model and lens type, if it has one. Any thread.
std::optional<std::span<const RZDevice::Fov>> RZDevice::fovTable(Model model, LensType lensType)
{
	switch (model) {
	case Model::RZ31:
		if (lensType == LensType::x4)
			return tableF1;
		if (lensType == LensType::x10)
			return tableF2;
		return std::nullopt;
	case Model::RZ31A:
	case Model::RZ45:
		if (lensType == LensType::x4)
			return tableF3;
		if (lensType == LensType::x10)
			return tableF4;
		return std::nullopt;
	case Model::RZ33:
		return std::nullopt;
	case Model::RZ47:
		// The lens type plays no part here, in contrast to the models above.
		return tableF5;
	}
	return std::nullopt;
}

/// The first row whose boundary with the next row lies above the position, else the last
/// row. Any thread.
std::optional<RZDevice::Fov> RZDevice::fov(std::span<const Fov> table, std::int64_t position)
{
	if (table.empty())
		return std::nullopt;
	// Stops one row early because the body looks at the next row; a table with a single row skips
	// the loop and yields that row.
	for (std::size_t i = 0; i + 1 < table.size(); ++i) {
		// The boundary is the midpoint, cut to an integer. In tableF1 the first is (40 + 215) / 2
		// = 127: position 126 gives the first row, while 127 is not below the boundary and gives
		// the second.
		std::int64_t boundary = (table[i].position + table[i + 1].position) / 2;
		if (boundary > position)
			return table[i];
	}
	return table.back();
}

/// Any thread.
std::optional<std::string_view> RZDevice::evDescription(std::int64_t level, Model model)
{
	switch (exposureFamily(model)) {
	case ExposureFamily::rz31:
		return entry(rz31ExposureLabels, level);
	case ExposureFamily::rz31A:
		return entry(rz31AExposureLabels, level);
	case ExposureFamily::none:
		break;
	}
	return std::nullopt;
}

/// Any thread.
std::optional<double> RZDevice::exposureTime(std::int64_t level, Model model)
{
	switch (exposureFamily(model)) {
	case ExposureFamily::rz31:
		// entry yields an optional inside an optional: the outer one is empty for a level out of
		// range, the inner one for FLK. value_or folds both into one empty result.
		return entry(rz31ExposureTimes, level).value_or(std::nullopt);
	case ExposureFamily::rz31A:
		return entry(rz31AExposureTimes, level).value_or(std::nullopt);
	case ExposureFamily::none:
		break;
	}
	return std::nullopt;
}

/// The table of the model and the stored lens type. Main thread.
std::optional<std::span<const RZDevice::Fov>> RZDevice::fovs() const
{
	// A lens type must be stored for every model, including RZ47, whose table does not depend on
	// it.
	const LensType *lensType = storedValue<LensType>(attributeValues(), Attribute::lensType);
	if (!lensType)
		return std::nullopt;
	return fovTable(model(), *lensType);
}

/// The row of the stored zoom position. Main thread.
std::optional<RZDevice::Fov> RZDevice::currentFov() const
{
	const std::int64_t *position = storedValue<std::int64_t>(attributeValues(), Attribute::position);
	auto table = fovs();
	if (!position || !table)
		return std::nullopt;
	return fov(*table, *position);
}

/// Row n of the table for a stored area(n). Main thread.
std::optional<RZDevice::Fov> RZDevice::fovOfCurrentArea() const
{
	const Area *area = storedValue<Area>(attributeValues(), Attribute::area);
	// An area that carries no number has no row.
	if (!area || !area->number())
		return std::nullopt;
	auto table = fovs();
	std::int64_t row = *area->number();
	// Rows count from 0, so with the 26 rows of tableF1 area(25) is the last hit and area(26)
	// gives nothing.
	if (!table || row < 0 || row >= static_cast<std::int64_t>(table->size()))
		return std::nullopt;
	return (*table)[static_cast<std::size_t>(row)];
}

/// Main thread.
std::optional<std::string_view> RZDevice::exposureLevelString() const
{
	const std::int64_t *level = storedValue<std::int64_t>(attributeValues(), Attribute::exposureLevel);
	return level ? evDescription(*level, model()) : std::nullopt;
}

/// Main thread.
std::optional<double> RZDevice::exposureTime() const
{
	const std::int64_t *level = storedValue<std::int64_t>(attributeValues(), Attribute::exposureLevel);
	// Calls the static overload with two arguments, not this method again.
	return level ? exposureTime(*level, model()) : std::nullopt;
}

} // namespace KXDeviceKit

#include <KXAcquisitionKit/AcquisitionPlan.h>

#include <cmath>
#include <limits>

namespace KXAcquisitionKit {

namespace {

constexpr std::array<std::string_view, 4> axisNames{ "time", "position", "zoom", "focus" };
constexpr std::array<std::string_view, 3> microscopeFocusNames{ "none", "once", "auto" };
constexpr std::array<std::string_view, 2> autofocusNames{ "none", "per-position" };
constexpr std::array<std::string_view, 2> afterwardsNames{ "merge-stack", "stitch-grid" };

template<typename E, std::size_t N>
std::optional<E> named(const std::array<std::string_view, N> &names, std::string_view name)
{
	for (std::size_t i = 0; i < N; ++i)
		if (names[i] == name)
			return static_cast<E>(i);
	return std::nullopt;
}

// Counts beyond this are reported as too large rather than overflowing a conversion.
constexpr double countCeiling = 9.0e15;

} // namespace

/// Any thread.
std::string_view AcquisitionPlan::name(Axis axis)
{
	return axisNames[static_cast<std::size_t>(axis)];
}

/// Any thread.
std::optional<AcquisitionPlan::Axis> AcquisitionPlan::axisNamed(std::string_view name)
{
	for (Axis axis : allAxes)
		if (AcquisitionPlan::name(axis) == name)
			return axis;
	return std::nullopt;
}

/// Any thread.
std::string_view AcquisitionPlan::name(MicroscopeFocus focus)
{
	return microscopeFocusNames[static_cast<std::size_t>(focus)];
}

/// Any thread.
std::optional<AcquisitionPlan::MicroscopeFocus> AcquisitionPlan::microscopeFocusNamed(std::string_view name)
{
	for (std::size_t i = 0; i < microscopeFocusNames.size(); ++i)
		if (microscopeFocusNames[i] == name)
			return static_cast<MicroscopeFocus>(i);
	return std::nullopt;
}

/// Any thread.
std::string_view AcquisitionPlan::name(Autofocus autofocus)
{
	return autofocusNames[static_cast<std::size_t>(autofocus)];
}

/// Any thread.
std::optional<AcquisitionPlan::Autofocus> AcquisitionPlan::autofocusNamed(std::string_view name)
{
	return named<Autofocus>(autofocusNames, name);
}

/// Any thread.
std::string_view AcquisitionPlan::name(AfterwardsStep step)
{
	return afterwardsNames[static_cast<std::size_t>(step)];
}

/// Any thread.
std::optional<AcquisitionPlan::AfterwardsStep> AcquisitionPlan::afterwardsStepNamed(std::string_view name)
{
	return named<AfterwardsStep>(afterwardsNames, name);
}

/// Any thread.
std::int64_t AcquisitionPlan::TimePoints::resolvedCount() const
{
	if (count && duration)
		return 0;
	if (count)
		return *count > 0 ? *count : 0;
	if (!duration || !std::isfinite(*duration) || *duration < 0 || !std::isfinite(interval) || interval <= 0)
		return 0;
	// A time point that falls within a millionth of an interval of the end still runs.
	const double points = std::floor(*duration / interval + 1e-6) + 1;
	return points > countCeiling ? static_cast<std::int64_t>(countCeiling) : static_cast<std::int64_t>(points);
}

/// Any thread.
std::int64_t AcquisitionPlan::FocusSteps::count() const
{
	if (!std::isfinite(from) || !std::isfinite(to) || !std::isfinite(step) || step <= 0 || to < from)
		return 0;
	const double planes = std::floor((to - from) / step + 1e-6) + 1;
	return planes > countCeiling ? static_cast<std::int64_t>(countCeiling) : static_cast<std::int64_t>(planes);
}

/// Any thread.
std::vector<double> AcquisitionPlan::FocusSteps::offsets() const
{
	std::vector<double> planes;
	const std::int64_t planeCount = count();
	planes.reserve(static_cast<std::size_t>(planeCount));
	// From the index, not by adding steps, so that rounding does not build up over a deep stack.
	for (std::int64_t i = 0; i < planeCount; ++i)
		planes.push_back(from + static_cast<double>(i) * step);
	return planes;
}

/// Any thread.
std::string AcquisitionPlan::ParseError::description() const
{
	return path.empty() ? reason : path + ": " + reason;
}

} // namespace KXAcquisitionKit

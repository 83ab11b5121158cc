/*
 * Turns the JSON text of an acquisition plan into an AcquisitionPlan and back. Reading walks the
 * parsed text through Node, with one function per JSON object; a fail() in any of them ends the
 * whole read, and fromJson() hands its path and reason back as a ParseError. The read functions
 * check the shape of the text, its names and its either-or choices, while ranges are left to
 * PlanValidator. toJson() writes the same keys without checking the plan and leaves out parts that
 * are not set.
 */
#include <KXAcquisitionKit/AcquisitionPlan.h>

#include "JsonNode.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <utility>

namespace KXAcquisitionKit {

namespace {

using Axis = AcquisitionPlan::Axis;
using KXDeviceKit::QD640Axis;

// The drives that take a position of their own (the combined z drive takes none).
constexpr std::array<QD640Axis, 3> focusDrives{ QD640Axis::sens, QD640Axis::lens, QD640Axis::tune };

AcquisitionPlan::TimePoints readTime(const Node &node)
{
	// These are the keys that the code below reads, so a new key belongs in both places.
	node.object({ "interval", "count", "duration" });
	AcquisitionPlan::TimePoints time;
	time.interval = node.member("interval").number();
	// The two results are equal both when neither key is there and when both are, so this one test
	// enforces exactly one of them.
	if (node.has("count") == node.has("duration"))
		node.fail("needs either \"count\" or \"duration\"");
	// No range is tested here; the validator's checkTime() reports a count, duration or interval
	// that is out of range.
	if (auto count = node.optionalMember("count"))
		time.count = count->integer();
	if (auto duration = node.optionalMember("duration"))
		time.duration = duration->number();
	return time;
}

StagePoint readPoint(const Node &node)
{
	node.object({ "x", "y" });
	return { node.member("x").number(), node.member("y").number() };
}

std::vector<AcquisitionPlan::Position> readPositions(const Node &node)
{
	std::vector<AcquisitionPlan::Position> positions;
	// The list keeps the order of the text, so that the validator's paths, such as /positions/2,
	// point at the right element.
	for (const Node &element : node.array()) {
		element.object({ "name", "x", "y", "z" });
		AcquisitionPlan::Position position;
		if (auto name = element.optionalMember("name"))
			position.name = name->string();
		position.x = element.member("x").number();
		position.y = element.member("y").number();
		if (auto z = element.optionalMember("z"))
			position.z = z->number();
		positions.push_back(std::move(position));
	}
	return positions;
}

AcquisitionPlan::Grid readGrid(const Node &node)
{
	node.object({ "rows", "columns", "center", "edges", "overlap", "snake" });
	AcquisitionPlan::Grid grid;
	// The presence of "edges" picks the form. Edges let the validator work out the number of
	// tiles; otherwise rows and columns give it directly and are both required.
	if (auto edges = node.optionalMember("edges")) {
		if (node.has("rows") || node.has("columns") || node.has("center"))
			node.fail("takes either \"edges\" or \"rows\", \"columns\" and \"center\"");
		edges->object({ "xMin", "xMax", "yMin", "yMax" });
		grid.edges = AcquisitionPlan::Edges{ edges->member("xMin").number(), edges->member("xMax").number(),
						     edges->member("yMin").number(), edges->member("yMax").number() };
	} else {
		grid.rows = node.member("rows").integer();
		grid.columns = node.member("columns").integer();
		if (auto center = node.optionalMember("center"))
			grid.center = readPoint(*center);
	}
	// Without these two keys the defaults of Grid stay.
	if (auto overlap = node.optionalMember("overlap"))
		grid.overlapPercent = overlap->number();
	if (auto snake = node.optionalMember("snake"))
		grid.snake = snake->boolean();
	return grid;
}

AcquisitionPlan::FocusSteps readFocus(const Node &node)
{
	node.object({ "drive", "from", "to", "step" });
	AcquisitionPlan::FocusSteps focus;
	// The node is kept beside its text so that a wrong name is reported at the drive's own path,
	// not at the focus object's.
	const Node drive = node.member("drive");
	const std::string driveName = drive.string();
	// Comparing with toString() accepts the same spelling that toJson() writes. The combined z
	// drive is not in focusDrives, so its name is refused. Reading *named below relies on fail()
	// not returning.
	auto named = std::find_if(focusDrives.begin(), focusDrives.end(),
				  [&](QD640Axis axis) { return KXDeviceKit::toString(axis) == driveName; });
	if (named == focusDrives.end())
		drive.fail("must be \"sens\", \"lens\" or \"tune\"");
	focus.drive = *named;
	focus.from = node.member("from").number();
	focus.to = node.member("to").number();
	focus.step = node.member("step").number();
	return focus;
}

AcquisitionPlan readPlan(const Node &node)
{
	node.object({ "version", "time", "positions", "grid", "zoom", "focus", "microscopeFocus", "autofocus", "afterwards",
		      "axisOrder" });
	// Checked before the other members are read, so that a plan of another version fails on its
	// version and not on some value further down.
	const Node version = node.member("version");
	if (version.integer() != AcquisitionPlan::jsonVersion)
		version.fail("must be " + std::to_string(AcquisitionPlan::jsonVersion));

	AcquisitionPlan plan;
	if (auto time = node.optionalMember("time"))
		plan.time = readTime(*time);
	// Both keys fill the same variant, so without this check the grid would silently replace the
	// positions.
	if (node.has("positions") && node.has("grid"))
		node.fail("takes either \"positions\" or \"grid\"");
	if (auto positions = node.optionalMember("positions"))
		plan.positions = readPositions(*positions);
	if (auto grid = node.optionalMember("grid"))
		plan.positions = readGrid(*grid);
	if (auto zoom = node.optionalMember("zoom"))
		for (const Node &element : zoom->array())
			plan.zoomPositions.push_back(element.integer());
	if (auto focus = node.optionalMember("focus"))
		plan.focus = readFocus(*focus);
	if (auto microscopeFocus = node.optionalMember("microscopeFocus")) {
		// An unknown name comes back as an empty optional, so the mode may be read only after the
		// check.
		auto mode = AcquisitionPlan::microscopeFocusNamed(microscopeFocus->string());
		if (!mode)
			microscopeFocus->fail("must be \"none\", \"once\" or \"auto\"");
		plan.microscopeFocus = *mode;
	}
	if (auto autofocus = node.optionalMember("autofocus")) {
		auto mode = AcquisitionPlan::autofocusNamed(autofocus->string());
		if (!mode)
			autofocus->fail("must be \"none\" or \"per-position\"");
		plan.autofocus = *mode;
	}
	if (auto afterwards = node.optionalMember("afterwards")) {
		for (const Node &element : afterwards->array()) {
			auto step = AcquisitionPlan::afterwardsStepNamed(element.string());
			if (!step)
				element.fail("must be \"merge-stack\" or \"stitch-grid\"");
			// Only steps already taken over are searched, so the path in the error is that of the
			// second mention.
			if (std::find(plan.afterwards.begin(), plan.afterwards.end(), *step) != plan.afterwards.end())
				element.fail("names a step twice");
			plan.afterwards.push_back(*step);
		}
	}
	if (auto order = node.optionalMember("axisOrder")) {
		const std::vector<Node> elements = order->array();
		// The right length, known names and no repeats together make the list a permutation of the
		// axes, so none can be missing.
		if (elements.size() != plan.axisOrder.size())
			order->fail("must name each of time, position, zoom and focus once");
		for (std::size_t i = 0; i < elements.size(); ++i) {
			auto axis = AcquisitionPlan::axisNamed(elements[i].string());
			if (!axis)
				elements[i].fail("must be \"time\", \"position\", \"zoom\" or \"focus\"");
			// Only the first i entries are compared, because the later ones still hold the default
			// order. At i = 1 a search of the whole array would find the new axis in its default
			// slot and refuse a valid order.
			if (std::find(plan.axisOrder.begin(), plan.axisOrder.begin() + static_cast<std::ptrdiff_t>(i),
				      *axis) != plan.axisOrder.begin() + static_cast<std::ptrdiff_t>(i))
				elements[i].fail("names an axis twice");
			plan.axisOrder[i] = *axis;
		}
	}
	return plan;
}

Json pointJson(const StagePoint &point)
{
	return Json{ { "x", point.x }, { "y", point.y } };
}

Json gridJson(const AcquisitionPlan::Grid &grid)
{
	Json json = Json::object();
	// Edges and rows exclude each other here as in readGrid(), which would refuse text that has
	// both.
	if (grid.edges) {
		json["edges"] = Json{ { "xMin", grid.edges->xMin },
				      { "xMax", grid.edges->xMax },
				      { "yMin", grid.edges->yMin },
				      { "yMax", grid.edges->yMax } };
	} else {
		json["rows"] = grid.rows;
		json["columns"] = grid.columns;
		if (grid.center)
			json["center"] = pointJson(*grid.center);
	}
	json["overlap"] = grid.overlapPercent;
	json["snake"] = grid.snake;
	return json;
}

} // namespace

/// Any thread.
KXBase::Result<AcquisitionPlan, AcquisitionPlan::ParseError> AcquisitionPlan::fromJson(std::string_view text)
{
	Json json;
	try {
		// Broken syntax is caught apart from a broken plan: no node exists yet, so the path stays
		// empty and the parser's own message becomes the reason.
		json = Json::parse(text);
	} catch (const Json::exception &error) {
		return KXBase::Failure(ParseError{ "", std::string("not JSON: ") + error.what() });
	}
	try {
		return readPlan(Node(json, ""));
	} catch (const Broken &broken) {
		return KXBase::Failure(ParseError{ broken.path, broken.reason });
	}
}

/// Any thread.
std::string AcquisitionPlan::toJson() const
{
	Json json = Json::object();
	json["version"] = jsonVersion;
	// A plan without time points gets no "time" key, which readPlan() takes as none.
	if (time) {
		Json timeJson{ { "interval", time->interval } };
		if (time->count)
			timeJson["count"] = *time->count;
		if (time->duration)
			timeJson["duration"] = *time->duration;
		json["time"] = std::move(timeJson);
	}
	// A plan with neither positions nor a grid matches neither branch and gets neither key.
	if (const auto *list = std::get_if<std::vector<Position>>(&positions)) {
		Json array = Json::array();
		for (const Position &position : *list) {
			Json element = Json::object();
			if (!position.name.empty())
				element["name"] = position.name;
			element["x"] = position.x;
			element["y"] = position.y;
			if (position.z)
				element["z"] = *position.z;
			array.push_back(std::move(element));
		}
		json["positions"] = std::move(array);
	} else if (const auto *grid = std::get_if<Grid>(&positions)) {
		json["grid"] = gridJson(*grid);
	}
	if (!zoomPositions.empty())
		json["zoom"] = zoomPositions;
	if (focus)
		json["focus"] = Json{ { "drive", KXDeviceKit::toString(focus->drive) },
				      { "from", focus->from },
				      { "to", focus->to },
				      { "step", focus->step } };
	// Written for every plan, while autofocus is left out at none.
	json["microscopeFocus"] = name(microscopeFocus);
	if (autofocus != Autofocus::none)
		json["autofocus"] = name(autofocus);
	if (!afterwards.empty()) {
		Json steps = Json::array();
		for (AfterwardsStep step : afterwards)
			steps.push_back(name(step));
		json["afterwards"] = std::move(steps);
	}
	// Written even when it is the default order, so the text states the order by itself.
	Json order = Json::array();
	for (Axis axis : axisOrder)
		order.push_back(name(axis));
	json["axisOrder"] = std::move(order);
	// Names that are not UTF-8 (set in code; read ones always are) are written with U+FFFD.
	return json.dump(2, ' ', false, Json::error_handler_t::replace);
}

} // namespace KXAcquisitionKit

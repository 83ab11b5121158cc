/*
 * Checks that acquisition plans survive the way to JSON and back, and that the plan parser and the
 * JSON Schema agree on what a plan may look like. SchemaCheck is a small validator that walks
 * schema and value together and returns the first mismatch as text, empty when there is none. Good
 * plans, from the example files and built in code, must pass both the parser and the schema; the
 * malformed shapes must fail both. The schema and the examples are found through the macros
 * KX_PLAN_SCHEMA and KX_PLAN_EXAMPLES.
 */
#include <KXAcquisitionKit/AcquisitionPlan.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

using namespace KXAcquisitionKit;
using Json = nlohmann::json;
using KXDeviceKit::QD640Axis;

namespace {

// A file that cannot be opened gives an empty text, which then fails where it is parsed.
std::string readFile(const std::filesystem::path &path)
{
	std::ifstream stream(path);
	std::stringstream text;
	text << stream.rdbuf();
	return text.str();
}

/// The subset of JSON Schema that docs/acquisition-plan.schema.json uses. A keyword it does not
/// know fails the check, so the schema can never say more than this test reads of it.
class SchemaCheck
{
public:
	/// An empty text when the value conforms, else where and why it does not.
	static std::string failure(const Json &schema, const Json &value, const std::string &path = "")
	{
		// Keywords that describe and do not constrain; they are skipped, so they do not count as
		// unknown.
		static const std::set<std::string> annotations{ "$schema", "$id", "title", "description", "default" };
		for (const auto &[keyword, rule] : schema.items()) {
			if (annotations.contains(keyword))
				continue;
			// The whole schema goes along with the rule because additionalProperties depends on
			// its sibling, properties.
			std::string why = check(keyword, rule, schema, value, path);
			if (!why.empty())
				return why;
		}
		return {};
	}

private:
	// JSON Schema counts a number without a fraction as an integer however it is written: 3.0
	// passes, 1.5 does not, since it truncates to 1.
	static bool isInteger(const Json &value)
	{
		return value.is_number_integer() ||
		       (value.is_number_float() && std::trunc(value.get<double>()) == value.get<double>());
	}

	// Takes a single type name. A list of types, which JSON Schema also allows, would throw in the
	// caller's get<std::string>().
	static bool hasType(const Json &value, const std::string &type)
	{
		if (type == "object")
			return value.is_object();
		if (type == "array")
			return value.is_array();
		if (type == "number")
			return value.is_number();
		if (type == "integer")
			return isInteger(value);
		if (type == "string")
			return value.is_string();
		if (type == "boolean")
			return value.is_boolean();
		// ADD_FAILURE marks the test as failed and goes on, so a value still has to be returned.
		ADD_FAILURE() << "schema type " << type << " unknown to the check";
		return false;
	}

	static std::string check(const std::string &keyword, const Json &rule, const Json &schema, const Json &value,
				 const std::string &path)
	{
		// For messages only. The recursion extends `path` itself, which is empty at the root, so a
		// member there becomes "/time" and not "//time".
		const std::string here = path.empty() ? "/" : path;
		if (keyword == "type")
			return hasType(value, rule.get<std::string>())
				       ? ""
				       : here + " is not of type " + rule.get<std::string>();
		// Numbers compare by value across their kinds, so 1.0 meets a const of 1.
		if (keyword == "const")
			return value == rule ? "" : here + " is not " + rule.dump();
		if (keyword == "enum")
			return std::find(rule.begin(), rule.end(), value) != rule.end()
				       ? ""
				       : here + " is none of " + rule.dump();
		// As JSON Schema has it, a keyword for one type says nothing about values of another: a
		// string passes here and is left to "type". The same holds for the other limits and for
		// the object and array keywords below.
		if (keyword == "minimum")
			return !value.is_number() || value.get<double>() >= rule.get<double>()
				       ? ""
				       : here + " is below the minimum";
		if (keyword == "maximum")
			return !value.is_number() || value.get<double>() <= rule.get<double>()
				       ? ""
				       : here + " is above the maximum";
		// Differs from "minimum" at the limit itself: 0 passes a minimum of 0 but fails an
		// exclusiveMinimum of 0.
		if (keyword == "exclusiveMinimum")
			return !value.is_number() || value.get<double>() > rule.get<double>()
				       ? ""
				       : here + " is not above the minimum";
		if (keyword == "exclusiveMaximum")
			return !value.is_number() || value.get<double>() < rule.get<double>()
				       ? ""
				       : here + " is not below the maximum";
		if (keyword == "required") {
			if (!value.is_object())
				return {};
			for (const Json &name : rule)
				if (!value.contains(name.get<std::string>()))
					return here + " lacks " + name.get<std::string>();
			return {};
		}
		if (keyword == "properties") {
			if (!value.is_object())
				return {};
			// Goes by the value's members, so a property that is absent is not reported here; that
			// is the task of "required".
			for (const auto &[name, member] : value.items())
				if (rule.contains(name)) {
					std::string why = failure(rule.at(name), member, path + "/" + name);
					if (!why.empty())
						return why;
				}
			return {};
		}
		if (keyword == "additionalProperties") {
			EXPECT_EQ(rule, false) << "only additionalProperties: false is read";
			if (!value.is_object())
				return {};
			// A member is known when the sibling "properties" lists it; without that sibling each
			// member is unknown.
			for (const auto &[name, member] : value.items())
				if (!schema.contains("properties") || !schema.at("properties").contains(name))
					return here + " has the unknown member " + name;
			return {};
		}
		if (keyword == "items") {
			if (!value.is_array())
				return {};
			for (std::size_t i = 0; i < value.size(); ++i) {
				std::string why = failure(rule, value[i], path + "/" + std::to_string(i));
				if (!why.empty())
					return why;
			}
			return {};
		}
		if (keyword == "minItems")
			return !value.is_array() || value.size() >= rule.get<std::size_t>()
				       ? ""
				       : here + " has too few items";
		if (keyword == "maxItems")
			return !value.is_array() || value.size() <= rule.get<std::size_t>()
				       ? ""
				       : here + " has too many items";
		if (keyword == "uniqueItems") {
			if (!value.is_array() || !rule.get<bool>())
				return {};
			// Items are compared by their dumped text. Object members are dumped in sorted order,
			// so their order in the file does not matter, but 1 and 1.0 count as different.
			std::set<std::string> seen;
			for (const Json &item : value)
				if (!seen.insert(item.dump()).second)
					return here + " repeats " + item.dump();
			return {};
		}
		// Turned round: the inner schema must report a failure for the value to pass.
		if (keyword == "not")
			return failure(rule, value, path).empty() ? here + " matches what is ruled out: " + rule.dump()
								  : "";
		if (keyword == "oneOf" || keyword == "anyOf") {
			// The branches are all tried, because oneOf must tell one match from several. Why a
			// branch failed is dropped, so the message gives the count alone: a value that fits
			// two branches "matches 2 branches of oneOf".
			std::size_t matches = 0;
			for (const Json &branch : rule)
				matches += failure(branch, value, path).empty() ? 1 : 0;
			if (keyword == "anyOf")
				return matches > 0 ? "" : here + " matches none of " + keyword;
			return matches == 1 ? "" : here + " matches " + std::to_string(matches) + " branches of oneOf";
		}
		ADD_FAILURE() << "schema keyword " << keyword << " unknown to the check";
		return "unknown keyword " + keyword;
	}
};

// Parsed on the first call and kept, since the tests ask for it once per plan or case.
const Json &schema()
{
	static const Json loaded = Json::parse(readFile(KX_PLAN_SCHEMA));
	return loaded;
}

std::vector<std::filesystem::path> examples()
{
	std::vector<std::filesystem::path> paths;
	for (const auto &entry : std::filesystem::directory_iterator(KX_PLAN_EXAMPLES))
		paths.push_back(entry.path());
	// A directory is iterated in no fixed order; sorting keeps the order of the checks the same
	// from run to run.
	std::ranges::sort(paths);
	return paths;
}

// Uses EXPECT because ASSERT returns without a value and so needs a void function. On failure an
// empty plan is returned; a caller's comparison could then pass by chance, but the test is marked
// failed already.
AcquisitionPlan roundTripped(const AcquisitionPlan &plan)
{
	auto back = AcquisitionPlan::fromJson(plan.toJson());
	EXPECT_TRUE(back.has_value()) << (back ? "" : back.error().description()) << "\n"
				      << plan.toJson();
	return back.value_or(AcquisitionPlan{});
}

} // namespace

TEST(AcquisitionPlanJson, ExamplesConformToTheSchemaAndRoundTrip)
{
	// Without this, an empty or wrong directory would let the loop below pass without checking
	// anything.
	ASSERT_FALSE(examples().empty());
	for (const auto &path : examples()) {
		SCOPED_TRACE(path.filename().string());
		const std::string text = readFile(path);
		EXPECT_EQ(SchemaCheck::failure(schema(), Json::parse(text)), "");
		auto plan = AcquisitionPlan::fromJson(text);
		// ASSERT, because the plan is dereferenced next.
		ASSERT_TRUE(plan.has_value()) << plan.error().description();
		EXPECT_EQ(roundTripped(*plan), *plan);
		// What toJson writes is in the schema's form too.
		EXPECT_EQ(SchemaCheck::failure(schema(), Json::parse(plan->toJson())), "");
	}
}

TEST(AcquisitionPlanJson, TheWorkedGridExampleReadsAsWritten)
{
	auto plan = AcquisitionPlan::fromJson(readFile(std::filesystem::path(KX_PLAN_EXAMPLES) / "grid-edges.json"));
	ASSERT_TRUE(plan.has_value()) << plan.error().description();
	ASSERT_TRUE(plan->time);
	EXPECT_EQ(plan->time->interval, 300);
	EXPECT_EQ(plan->time->duration, 3600);
	// 3600 seconds at 300 seconds apart are 12 intervals, and the point at the start makes 13.
	EXPECT_EQ(plan->time->resolvedCount(), 13);
	const auto *grid = std::get_if<AcquisitionPlan::Grid>(&plan->positions);
	ASSERT_NE(grid, nullptr);
	EXPECT_EQ(grid->edges, (AcquisitionPlan::Edges{ 10000, 19000, 5000, 11000 }));
	EXPECT_EQ(grid->overlapPercent, 15);
	ASSERT_TRUE(plan->focus);
	EXPECT_EQ(plan->focus->drive, QD640Axis::lens);
	// From -40 to 40 by 20, both ends included.
	EXPECT_EQ(plan->focus->offsets(), (std::vector<double>{ -40, -20, 0, 20, 40 }));
	EXPECT_EQ(plan->zoomPositions, std::vector<std::int64_t>{ 1256 });
}

TEST(AcquisitionPlanJson, PlansBuiltInCodeRoundTrip)
{
	using Plan = AcquisitionPlan;
	// The first plan stays as constructed, so the defaults are checked too. Each of the others
	// fills different members, and between them they cover both ways to give time, positions and a
	// grid.
	std::vector<Plan> plans(6);
	// Bounded by a duration; plans[5] below has a count instead.
	plans[1].time = Plan::TimePoints{ 0.25, std::nullopt, 7.5 };
	// The name holds "/" and "~", the two characters a JSON path must escape, and the second name
	// is empty. One position has a focus and the other has none, which must stay apart from a
	// focus of zero.
	plans[2].positions =
		std::vector<Plan::Position>{ { "a/b~c", -1.5, 1e-3, -0.0 }, { "", 1e9, -1e9, std::nullopt } };
	plans[3].positions = Plan::Grid{ 3, 4, StagePoint{ 1.25, -7 }, std::nullopt, 0, false };
	plans[4].positions = Plan::Grid{ 1, 1, std::nullopt, Plan::Edges{ -5, 5, 0.1, 0.2 }, 99.5, true };
	// None of these fractions is exact in binary, so equality afterwards shows that enough digits
	// were written.
	plans[4].focus = Plan::FocusSteps{ QD640Axis::sens, -0.3, 0.3, 0.1 };
	plans[5].zoomPositions = { 0, 65535, 1200 };
	plans[5].microscopeFocus = Plan::MicroscopeFocus::automatic;
	// An order with focus first and time last, so that a reader that ignored the member and kept
	// time first would be noticed.
	plans[5].axisOrder = { Plan::Axis::focus, Plan::Axis::zoom, Plan::Axis::position, Plan::Axis::time };
	plans[5].time = Plan::TimePoints{ 1.0 / 3, 5, std::nullopt };
	// Set on the plan that has both a grid and a focus stack, the things these steps work on.
	plans[4].autofocus = Plan::Autofocus::perPosition;
	plans[4].afterwards = { Plan::AfterwardsStep::stitchGrid, Plan::AfterwardsStep::mergeStack };
	for (const Plan &plan : plans) {
		SCOPED_TRACE(plan.toJson());
		EXPECT_EQ(roundTripped(plan), plan);
		EXPECT_EQ(SchemaCheck::failure(schema(), Json::parse(plan.toJson())), "");
	}
}

TEST(AcquisitionPlanJson, BrokenPlansNameWhereAndWhy)
{
	// `path` must match in full and is empty for the document's root; `reason` need only occur
	// within the message, so the wording around it may change.
	struct Case {
		const char *text;
		const char *path;
		const char *reason;
	};
	// Where an array holds the fault, the path names the element: in
	// ["time","time","zoom","focus"] the second "time" is at fault, so "/axisOrder/1". A member
	// that is lacking is reported at the object that should hold it.
	const Case cases[] = {
		{ R"({"version":1,"grid":{"rows":2,"columns":2,"overlapp":10}})", "/grid/overlapp", "is not a member" },
		{ R"({"version":1,"positions":[{"x":1,"y":2}],"grid":{"rows":1,"columns":1}})", "",
		  "either \"positions\" or \"grid\"" },
		{ R"({"version":1,"time":{"interval":1,"count":3,"duration":9}})", "/time",
		  "either \"count\" or \"duration\"" },
		{ R"({"version":1,"time":{"interval":1}})", "/time", "either \"count\" or \"duration\"" },
		{ R"({"version":1,"time":{"interval":"1s","count":3}})", "/time/interval", "must be a number" },
		{ R"({"version":1,"time":{"interval":1,"count":1.5}})", "/time/count", "whole number" },
		{ R"({"version":1,"focus":{"drive":"z","from":0,"to":1,"step":1}})", "/focus/drive",
		  "\"sens\", \"lens\" or \"tune\"" },
		{ R"({"version":1,"focus":{"drive":"lens","from":0,"to":1}})", "/focus", "lacks \"step\"" },
		{ R"({"version":1,"axisOrder":["time","time","zoom","focus"]})", "/axisOrder/1", "twice" },
		{ R"({"version":1,"axisOrder":["time","zoom","focus"]})", "/axisOrder", "each of" },
		{ R"({"version":1,"microscopeFocus":"always"})", "/microscopeFocus", "\"none\", \"once\" or \"auto\"" },
		{ R"({"version":1,"autofocus":"once"})", "/autofocus", "\"none\" or \"per-position\"" },
		{ R"({"version":1,"afterwards":["stitch"]})", "/afterwards/0", "\"merge-stack\" or \"stitch-grid\"" },
		{ R"({"version":1,"afterwards":["merge-stack","merge-stack"]})", "/afterwards/1", "twice" },
		{ R"({"version":1,"afterwards":"merge-stack"})", "/afterwards", "must be an array" },
		{ R"({"version":1,"grid":{"edges":{"xMin":0,"xMax":1,"yMin":0,"yMax":1},"rows":2}})", "/grid",
		  "either \"edges\"" },
		{ R"({"version":1,"grid":{"edges":{"xMin":0,"xMax":1,"yMin":0}}})", "/grid/edges", "lacks \"yMax\"" },
		{ R"({"version":1,"positions":[{"x":1,"y":2},{"x":1}]})", "/positions/1", "lacks \"y\"" },
		{ R"({"version":1,"zoom":[1200,"max"]})", "/zoom/1", "must be a number" },
		{ R"({"version":2})", "/version", "must be 1" },
		{ R"({})", "", "lacks \"version\"" },
		{ R"([1])", "", "must be an object" },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.text);
		auto plan = AcquisitionPlan::fromJson(c.text);
		// Stops the test here, since error() may be read only when there is no value.
		ASSERT_FALSE(plan.has_value());
		EXPECT_EQ(plan.error().path, c.path);
		EXPECT_NE(plan.error().reason.find(c.reason), std::string::npos) << plan.error().reason;
		// The schema rules out the same shapes.
		EXPECT_NE(SchemaCheck::failure(schema(), Json::parse(c.text)), "");
	}
}

TEST(AcquisitionPlanJson, CountsBeyondTheIntegerRangeAreRefused)
{
	// The first is 2^64 - 1, which fits an unsigned 64-bit integer but not a signed one; the
	// second is read as a floating-point number. They reach the check by different ways and must
	// end in the same message.
	for (const char *text : { R"({"version":1,"time":{"interval":1,"count":18446744073709551615}})",
				  R"({"version":1,"time":{"interval":1,"count":1e19}})" }) {
		SCOPED_TRACE(text);
		auto plan = AcquisitionPlan::fromJson(text);
		ASSERT_FALSE(plan.has_value());
		EXPECT_EQ(plan.error().path, "/time/count");
		EXPECT_NE(plan.error().reason.find("too large"), std::string::npos) << plan.error().reason;
	}
}

TEST(AcquisitionPlanJson, TextThatIsNotJsonIsRefused)
{
	// In turn: no text, an unclosed object, a trailing comma, a number beyond a double's range and
	// a byte that is not UTF-8. fromJson must turn each into a failure and let no exception out.
	// The path is empty because no document exists in which to name a place.
	for (const char *text : { "", "{", "{\"version\":1,}", "{\"version\":1e400}", "\xff" }) {
		SCOPED_TRACE(text);
		auto plan = AcquisitionPlan::fromJson(text);
		ASSERT_FALSE(plan.has_value());
		EXPECT_EQ(plan.error().path, "");
	}
}

/*
 * Converts a variant to Python objects by recursion: pythonValue() visits the alternative held,
 * and lists and records come back to it for each element or member, so stack use grows with
 * nesting depth.
 */
#include "Values.h"

#include <cmath>

namespace py = pybind11;

namespace kxpy {

namespace {

/// Device texts are bytes as the firmware sent them; a stray byte must not make the whole value
/// unreadable.
py::object text(const std::string &text)
{
	PyObject *decoded = PyUnicode_DecodeUTF8(text.data(), py::ssize_t(text.size()), "replace");
	if (!decoded)
		throw py::error_already_set();
	// The decoder returned a new reference; stealing it hands over ownership, where borrowing
	// would leak the string.
	return py::reinterpret_steal<py::object>(decoded);
}

} // namespace

/// GIL held.
py::object pythonValue(const KXVocabulary::Value &value)
{
	struct Visitor {
		py::object operator()(std::monostate) const { return py::none(); }
		py::object operator()(bool flag) const { return py::bool_(flag); }
		py::object operator()(std::int64_t number) const { return py::int_(number); }
		py::object operator()(double number) const
		{
			return std::isfinite(number) ? py::object(py::float_(number)) : py::object(py::none());
		}
		py::object operator()(const std::string &string) const { return text(string); }
		py::object operator()(const KXVocabulary::Value::List &list) const
		{
			py::list converted;
			for (const auto &element : list)
				converted.append(pythonValue(element));
			return converted;
		}
		py::object operator()(const KXVocabulary::Value::Record &record) const { return pythonRecord(record); }
	};
	return std::visit(Visitor{}, value.data());
}

/// GIL held.
py::dict pythonRecord(const KXVocabulary::Value::Record &record)
{
	py::dict converted;
	// Names that decode alike share one key: the later member's value wins, at the first one's
	// position. Two names that differ only in an invalid byte can meet this way.
	for (const auto &member : record)
		converted[text(member.name)] = pythonValue(member.value);
	return converted;
}

} // namespace kxpy

#pragma once

#include <KXVocabulary/Value.h>

#include <pybind11/pybind11.h>

namespace kxpy {

/// The vocabulary's value as a Python object: None, bool, int, float (None for a number that is
/// not finite), str (bytes that are not UTF-8 replaced by U+FFFD), list, and a record as a dict
/// in its members' order. GIL held.
pybind11::object pythonValue(const KXVocabulary::Value &value);
/// A record as a dict in its members' order. GIL held.
pybind11::dict pythonRecord(const KXVocabulary::Value::Record &record);

} // namespace kxpy

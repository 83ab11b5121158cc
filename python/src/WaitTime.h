#pragma once

#include <pybind11/pybind11.h>

#include <cmath>
#include <limits>

namespace kxpy {

/// How long a call may wait, in seconds: infinite for a `timeout` of None or inf. Python's
/// NaN or a negative number is refused with ValueError when the argument is converted.
struct WaitTime {
	double seconds;

	bool isForever() const { return std::isinf(seconds); }
};

/// The WaitTime of a timeout argument of Python. GIL held.
inline WaitTime waitTimeOf(const pybind11::handle &timeout)
{
	if (timeout.is_none())
		return { std::numeric_limits<double>::infinity() };
	if (pybind11::isinstance<pybind11::bool_>(timeout) || !PyNumber_Check(timeout.ptr()))
		throw pybind11::type_error("timeout takes a number of seconds or None");
	const double seconds = pybind11::float_(pybind11::reinterpret_borrow<pybind11::object>(timeout));
	if (std::isnan(seconds) || seconds < 0)
		throw pybind11::value_error("timeout must be a number of seconds from 0 on, inf or None");
	return { seconds };
}

} // namespace kxpy

namespace pybind11::detail {

/// A timeout argument: None or a number of seconds, NaN and negative numbers refused.
template<>
struct type_caster<kxpy::WaitTime> {
	PYBIND11_TYPE_CASTER(kxpy::WaitTime, const_name("float | None"));

	bool load(handle source, bool)
	{
		value = kxpy::waitTimeOf(source);
		return true;
	}
	static handle cast(const kxpy::WaitTime &time, return_value_policy, handle)
	{
		return PyFloat_FromDouble(time.seconds);
	}
};

} // namespace pybind11::detail

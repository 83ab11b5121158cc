#pragma once

#include <cstdlib>
#include <optional>
#include <string>

/// Sets (or, with nothing or a null value, unsets) an environment variable for the object's
/// life, and puts the old value back after.
class EnvironmentOverride
{
public:
	EnvironmentOverride(const char *name, const std::optional<std::string> &value) : name_(name)
	{
		if (const char *old = std::getenv(name))
			old_ = old;
		if (value)
			::setenv(name, value->c_str(), 1);
		else
			::unsetenv(name);
	}
	EnvironmentOverride(const char *name, const char *value)
		: EnvironmentOverride(name, value ? std::optional<std::string>(value) : std::nullopt)
	{
	}
	~EnvironmentOverride()
	{
		if (old_)
			::setenv(name_, old_->c_str(), 1);
		else
			::unsetenv(name_);
	}
	EnvironmentOverride(const EnvironmentOverride &) = delete;
	EnvironmentOverride &operator=(const EnvironmentOverride &) = delete;

private:
	const char *name_;
	std::optional<std::string> old_;
};

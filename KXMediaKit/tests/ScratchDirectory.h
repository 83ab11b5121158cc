/*
 * Gives tests two scope-bound helpers, a private directory and an environment override, plus
 * functions that read and write a whole file. Both classes make their change in the constructor
 * and undo it in the destructor, so nested objects restore the earlier state in reverse order.
 * Neither can be copied, because a second owner would undo the same change again.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

/// A fresh directory below the system's temporary directory, removed with all it holds.
class ScratchDirectory
{
public:
	ScratchDirectory()
	{
		// mkdtemp writes the chosen name over the six X's, so it needs this writable string.
		std::string pattern = (std::filesystem::temp_directory_path() / "kxmedia-test-XXXXXX").string();
		if (!::mkdtemp(pattern.data()))
			throw std::system_error(errno, std::generic_category(), "mkdtemp");
		path_ = pattern;
	}
	~ScratchDirectory()
	{
		// The error_code overload keeps a failed removal from throwing out of the destructor.
		std::error_code ignored;
		std::filesystem::remove_all(path_, ignored);
	}
	ScratchDirectory(const ScratchDirectory &) = delete;
	ScratchDirectory &operator=(const ScratchDirectory &) = delete;

	const std::filesystem::path &path() const { return path_; }
	std::filesystem::path operator/(const std::string &name) const { return path_ / name; }

private:
	std::filesystem::path path_;
};

/// Sets (or, with nothing, unsets) an environment variable for the object's life.
class EnvironmentOverride
{
public:
	EnvironmentOverride(const char *name, const std::optional<std::string> &value) : name_(name)
	{
		// Copied before the change, which may invalidate getenv's pointer. An empty old_ tells the
		// destructor to unset the variable.
		if (const char *old = std::getenv(name))
			old_ = old;
		if (value)
			::setenv(name, value->c_str(), 1);
		else
			::unsetenv(name);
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
	// Only the pointer is kept, so the name must outlive this object, as a string literal does.
	const char *name_;
	std::optional<std::string> old_;
};

inline std::string readFile(const std::filesystem::path &path)
{
	std::ifstream file(path, std::ios::binary);
	std::ostringstream text;
	text << file.rdbuf();
	return text.str();
}

inline void writeFile(const std::filesystem::path &path, const std::string &contents)
{
	std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

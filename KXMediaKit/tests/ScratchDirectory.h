/*
 * Gives tests temporary places to work in, along with whole-file read and write helpers. Both
 * classes claim a unique directory in the constructor and delete it in the destructor, so files
 * last as long as the object; neither can be copied, since two owners would delete the same tree.
 * ScratchDirectory throws when it gets no directory, while FatMount reports failure through
 * mounted(), to be checked before path() is used.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <tuple>

#include "EnvironmentOverride.h"

/// A fresh directory below the system's temporary directory, removed with all it holds.
class ScratchDirectory
{
public:
	ScratchDirectory()
	{
		std::string pattern = (std::filesystem::temp_directory_path() / "kxmedia-test-XXXXXX").string();
		// mkdtemp writes the real name over the X's in place, so the pattern has to be a writable
		// buffer and is a usable path only afterwards.
		if (!::mkdtemp(pattern.data()))
			throw std::system_error(errno, std::generic_category(), "mkdtemp");
		path_ = pattern;
	}
	~ScratchDirectory()
	{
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

/// A FAT file system mounted through FUSE in a scratch directory: no O_TMPFILE, no hard links,
/// as on a USB stick. Empty when the tools or /dev/fuse are missing.
class FatMount
{
public:
	FatMount()
	{
		std::string pattern = (std::filesystem::temp_directory_path() / "kx-fat-XXXXXX").string();
		if (!::mkdtemp(pattern.data()))
			return;
		base_ = pattern;
		std::filesystem::create_directory(base_ / "mnt");
		const std::string image = (base_ / "fat.img").string();
		// The && chain stops at the first failing step, so a zero status means the image was
		// created, formatted and mounted.
		const std::string make = "truncate -s 16M '" + image + "' && mkfs.fat '" + image + "' >/dev/null 2>&1 && "
												   "fusefat -o rw+ '" +
					 image + "' '" + (base_ / "mnt").string() + "' >/dev/null 2>&1";
		if (std::system(make.c_str()) == 0)
			mounted_ = true;
	}
	~FatMount()
	{
		// Unmounting has to come before the removal, as a directory in use as a mount point cannot
		// be deleted.
		if (mounted_)
			std::ignore = std::system(("fusermount -u '" + (base_ / "mnt").string() + "'").c_str());
		if (!base_.empty())
			std::filesystem::remove_all(base_);
	}
	FatMount(const FatMount &) = delete;
	FatMount &operator=(const FatMount &) = delete;

	bool mounted() const { return mounted_; }
	std::filesystem::path path() const { return base_ / "mnt"; }

private:
	std::filesystem::path base_;
	bool mounted_ = false;
};

#pragma once

#include <KXBase/Export.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace KXBase {

/// A file URL: an absolute path on this machine.
class KXBASE_EXPORT URL
{
public:
	/// A file URL for a path; a relative path is taken against the current directory.
	static URL fileURL(const std::filesystem::path &path);
	/// Parses the "file://" text form; nothing for other schemes or malformed text.
	static std::optional<URL> fromString(std::string_view text);

	const std::filesystem::path &path() const { return path_; }
	std::string lastPathComponent() const;
	/// The extension without its dot, or empty.
	std::string pathExtension() const;
	URL appendingPathComponent(std::string_view component) const;
	URL appendingPathExtension(std::string_view extension) const;
	URL deletingLastPathComponent() const;
	URL deletingPathExtension() const;
	/// The path with "." and ".." resolved lexically and no trailing separator.
	URL standardized() const;
	/// The text form, "file://" and the percent-encoded path.
	std::string absoluteString() const;

	/// Equal when the standardized paths are equal.
	bool operator==(const URL &other) const;

private:
	explicit URL(std::filesystem::path path) : path_(std::move(path)) {}
	std::filesystem::path path_;
};

} // namespace KXBase

template<>
struct KXBASE_EXPORT std::hash<KXBase::URL> {
	std::size_t operator()(const KXBase::URL &url) const noexcept;
};

#include <KXBase/URL.h>

#include <cstdio>

namespace KXBase {

namespace {

bool isUnreserved(unsigned char c)
{
	return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
	       c == '_' || c == '~' || c == '/';
}

std::filesystem::path standardPath(const std::filesystem::path &path)
{
	auto normal = path.lexically_normal();
	auto text = normal.string();
	// "/tmp/./media/../media/" normalizes to "/tmp/media/" and ends as "/tmp/media". The length
	// test keeps the root "/" from becoming empty.
	while (text.size() > 1 && text.back() == '/')
		text.pop_back();
	return text;
}

} // namespace

URL URL::fileURL(const std::filesystem::path &path)
{
	if (path.is_absolute())
		return URL(path);
	return URL(std::filesystem::absolute(path));
}

std::optional<URL> URL::fromString(std::string_view text)
{
	constexpr std::string_view scheme = "file://";
	if (!text.starts_with(scheme))
		return std::nullopt;
	text.remove_prefix(scheme.size());
	// The host and its slash are ten characters; nine are removed, so the path keeps its leading
	// slash for the next check.
	if (text.starts_with("localhost/"))
		text.remove_prefix(9);
	if (!text.starts_with('/'))
		return std::nullopt;
	std::string path;
	for (std::size_t i = 0; i < text.size(); ++i) {
		if (text[i] != '%') {
			path += text[i];
			continue;
		}
		unsigned value = 0;
		if (i + 2 >= text.size() || std::sscanf(std::string(text.substr(i + 1, 2)).c_str(), "%2x", &value) != 1)
			return std::nullopt;
		path += static_cast<char>(value);
		i += 2;
	}
	return URL(std::filesystem::path(path));
}

std::string URL::lastPathComponent() const
{
	auto standard = standardPath(path_);
	return standard == "/" ? std::string("/") : standard.filename().string();
}

std::string URL::pathExtension() const
{
	auto extension = standardPath(path_).extension().string();
	// substr(1) drops the dot; on an empty extension it would throw.
	return extension.empty() ? extension : extension.substr(1);
}

URL URL::appendingPathComponent(std::string_view component) const { return URL(path_ / component); }

URL URL::appendingPathExtension(std::string_view extension) const
{
	auto standard = standardPath(path_).string();
	return URL(standard + "." + std::string(extension));
}

URL URL::deletingLastPathComponent() const { return URL(standardPath(path_).parent_path()); }

URL URL::deletingPathExtension() const
{
	auto standard = standardPath(path_);
	return URL(standard.replace_extension());
}

URL URL::standardized() const { return URL(standardPath(path_)); }

std::string URL::absoluteString() const
{
	std::string text = "file://";
	// Bytes are read unsigned, because a negative char would widen and print more than two hex
	// digits.
	for (unsigned char c : path_.string()) {
		if (isUnreserved(c)) {
			text += static_cast<char>(c);
		} else {
			char escaped[4];
			std::snprintf(escaped, sizeof(escaped), "%%%02X", c);
			text += escaped;
		}
	}
	return text;
}

bool URL::operator==(const URL &other) const { return standardPath(path_) == standardPath(other.path_); }

} // namespace KXBase

std::size_t std::hash<KXBase::URL>::operator()(const KXBase::URL &url) const noexcept
{
	return std::hash<std::string>()(url.standardized().path().string());
}

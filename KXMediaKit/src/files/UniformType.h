#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace KXMediaKit {

/// A uniform type: a MIME type name from a compiled-in table, with its file-name extensions
/// (the preferred one first) and its conformance to the image and movie supertypes.
/// Plain value type, any thread.
class UniformType
{
public:
	/// The supertype every "image/…" type conforms to; it has no extension.
	static UniformType image();
	/// The supertype every "video/…" type conforms to; it has no extension.
	static UniformType movie();

	/// The preferred type for a file-name extension (without its dot, any case); nothing when
	/// the table has no type for it.
	static std::optional<UniformType> forExtension(std::string_view extension);
	/// The type of that identifier; nothing when the table has none.
	static std::optional<UniformType> forIdentifier(std::string_view identifier);

	const std::string &identifier() const { return identifier_; }
	/// The extensions, preferred first; empty for the supertypes.
	std::span<const std::string_view> extensions() const { return extensions_; }
	/// The extension a file of this type is named with; nothing for a type without one.
	std::optional<std::string> preferredExtension() const;
	/// True when the types are equal or `other` is a supertype of this one.
	bool conforms(const UniformType &other) const;

	bool operator==(const UniformType &other) const { return identifier_ == other.identifier_; }

private:
	UniformType(std::string identifier, std::span<const std::string_view> extensions)
		: identifier_(std::move(identifier)), extensions_(extensions)
	{
	}

	std::string identifier_;
	std::span<const std::string_view> extensions_;
};

} // namespace KXMediaKit

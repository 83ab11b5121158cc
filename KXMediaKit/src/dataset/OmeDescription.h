#pragma once

#include <KXMediaKit/DatasetLayout.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace KXMediaKit {

/// The OME-XML of a dataset as its planes come in: one Image (with its Pixels, Channels,
/// TiffData and Planes) per stage position that has a plane, SizeT the time points reached.
/// Each plane's elements are made once, when it is added, and the document is handed out in
/// pieces (write()), so writing it costs no copy of it. One thread at a time.
class OmeDescription
{
public:
	explicit OmeDescription(const DatasetLayout &layout);

	/// Records the plane, held by the file's page (0 for the first).
	void addPlane(const DatasetPlane &plane, std::uint64_t page);
	/// Adds a key and its text to the dataset's one map annotation (notes of the run: a time point
	/// late or skipped, a pause).
	void addNote(std::string_view key, std::string_view value);
	/// The whole document for the planes added so far.
	std::string document() const;
	/// The document in its pieces, in order, to `piece`: the planes' elements as they are held.
	/// A piece is valid only during its call.
	void write(const std::function<void(std::string_view)> &piece) const;
	/// The document's size in bytes.
	std::size_t size() const;
	/// At least the document's size once every planned plane is added, whatever their values.
	std::size_t plannedSize() const;

	/// The text with XML's special characters escaped, control characters left out and bytes
	/// that are no UTF-8 replaced by U+FFFD, for an attribute or an element. Any thread.
	static std::string escaped(std::string_view text);

private:
	struct PositionElements {
		std::string tiffData;
		std::string planes;
		bool present = false;
	};

	std::string imageHead(int position, int sizeT) const;
	static std::string tiffDataElement(const DatasetPlane &plane, std::uint64_t page);
	static std::string planeElement(const DatasetPlane &plane);

	DatasetLayout layout_;
	std::vector<PositionElements> positions_;
	int timePointsReached_ = 0;
	/// The map annotation's <M> elements.
	std::string notes_;
	std::string creator_;
};

} // namespace KXMediaKit

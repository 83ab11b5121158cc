#pragma once

#include <KXDeviceKit/Export.h>
#include <KXDeviceKit/RZDeviceArea.h>
#include <KXDeviceKit/RZDevicePacket.h>
#include <KXDeviceKit/RZDeviceStatus.h>
#include <KXDeviceKit/RZDeviceValues.h>

#include <KXBase/Data.h>
#include <KXSerial/PacketDescriptor.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace KXDeviceKit {

/// A readable attribute of the zoom microscope (RZDevice::Attribute); a request package of
/// register reads.
class KXDEVICEKIT_EXPORT RZDeviceAttribute
{
public:
	enum Case : std::int32_t {
		serialNumber,
		version,
		status,
		ledLevel,
		position,
		lensType,
		area,
		exposureLevel,
		ledMode,
	};

	/// A decoded value (RZDevice::AttributeValue): text (serialNumber, version), an integer
	/// (ledLevel, position, exposureLevel, ledMode), a status, a lens type or an area.
	using Value = std::variant<std::string, std::int64_t, RZDeviceStatus, RZDeviceLensType, RZDeviceArea>;

	constexpr RZDeviceAttribute(Case value) : case_(value) {}
	constexpr operator Case() const { return case_; }
	static std::optional<RZDeviceAttribute> fromRawValue(std::int64_t rawValue);
	constexpr std::int32_t rawValue() const { return case_; }
	/// The case name: "serialNumber", "version", ...
	std::string_view name() const;
	/// The attribute of a case name, or nothing.
	static std::optional<RZDeviceAttribute> named(std::string_view name);

	/// The reads, in order, all without a value.
	std::span<const RZDevicePacket> packets() const;
	/// Answers: "@", at most two payload bytes, CR. One descriptor shared by every request.
	KXSerial::PacketDescriptorPtr responseDescriptor() const;
	/// The payload of one framed answer, or nothing when it has none.
	std::optional<KXBase::Data> resolve(const KXBase::Data &answer) const;
	/// The value of one completed read from its payloads in request order, or nothing.
	std::optional<Value> value(const std::vector<KXBase::Data> &payloads) const;

private:
	Case case_;
};

} // namespace KXDeviceKit

template<>
struct std::hash<KXDeviceKit::RZDeviceAttribute> {
	std::size_t operator()(KXDeviceKit::RZDeviceAttribute attribute) const noexcept
	{
		return std::hash<std::int32_t>()(attribute.rawValue());
	}
};

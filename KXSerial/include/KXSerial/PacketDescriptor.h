#pragma once

#include <KXSerial/Export.h>

#include <KXBase/Data.h>

#include <any>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace KXSerial {

using KXBase::Data;

/// A framing rule for packets received on a serial port. Each descriptor object is its own
/// key: descriptors compare and hash by identity (hold them as std::shared_ptr).
class KXSERIAL_EXPORT PacketDescriptor
{
public:
	using Evaluator = std::function<bool(const Data &candidate)>;

	/// Packets that start with prefix, end with suffix and are at most maximumLength long.
	static std::shared_ptr<PacketDescriptor> withPrefix(Data prefix, Data suffix, std::size_t maximumLength,
							    std::any userInfo = {});
	/// Packets equal to one exact byte string.
	static std::shared_ptr<PacketDescriptor> withPacketData(Data packet, std::any userInfo = {});
	/// Packets of at most maximumLength bytes that the evaluator accepts.
	static std::shared_ptr<PacketDescriptor> withEvaluator(std::size_t maximumLength, Evaluator evaluator,
							       std::any userInfo = {});

	std::size_t maximumPacketLength() const { return maximumLength_; }
	const std::any &userInfo() const { return userInfo_; }
	/// Whether the candidate, as a whole, is a packet under this rule.
	bool matches(const Data &candidate) const;

	PacketDescriptor(const PacketDescriptor &) = delete;
	PacketDescriptor &operator=(const PacketDescriptor &) = delete;

private:
	friend class PacketMatcher;
	enum class Form {
		PrefixSuffix,
		ExactPacket,
		Evaluator
	};

	PacketDescriptor(Form form, Data prefix, Data suffix, std::size_t maximumLength, Evaluator evaluator,
			 std::any userInfo);
	/// The shortest candidate this rule can accept.
	std::size_t minimumLength() const;
	/// matches() for a window of bytes, without copying them for the fast forms.
	bool matchesWindow(std::span<const std::uint8_t> window) const;

	Form form_;
	/// The prefix; for the exact form, the packet itself.
	Data prefix_;
	Data suffix_;
	std::size_t maximumLength_;
	Evaluator evaluator_;
	std::any userInfo_;
};

using PacketDescriptorPtr = std::shared_ptr<PacketDescriptor>;

} // namespace KXSerial

#include <KXSerial/PacketDescriptor.h>

#include <algorithm>

namespace KXSerial {

namespace {

bool startsWith(std::span<const std::uint8_t> window, const Data &marker)
{
	return window.size() >= marker.size() && std::equal(marker.span().begin(), marker.span().end(), window.begin());
}

bool endsWith(std::span<const std::uint8_t> window, const Data &marker)
{
	return window.size() >= marker.size() &&
	       std::equal(marker.span().begin(), marker.span().end(), window.end() - marker.size());
}

} // namespace

PacketDescriptor::PacketDescriptor(Form form, Data prefix, Data suffix, std::size_t maximumLength,
				   Evaluator evaluator, std::any userInfo)
	: form_(form), prefix_(std::move(prefix)), suffix_(std::move(suffix)), maximumLength_(maximumLength),
	  evaluator_(std::move(evaluator)), userInfo_(std::move(userInfo))
{
}

/// A rule for frames with a start and an end marker. The markers do not overlap: a packet is
/// at least as long as both together (and at least one byte). Any thread.
std::shared_ptr<PacketDescriptor> PacketDescriptor::withPrefix(Data prefix, Data suffix, std::size_t maximumLength,
							       std::any userInfo)
{
	return std::shared_ptr<PacketDescriptor>(new PacketDescriptor(Form::PrefixSuffix, std::move(prefix),
								      std::move(suffix), maximumLength, {},
								      std::move(userInfo)));
}

/// A rule for one fixed byte string; its maximum length is the string's length. An empty
/// string matches nothing. Any thread.
std::shared_ptr<PacketDescriptor> PacketDescriptor::withPacketData(Data packet, std::any userInfo)
{
	const std::size_t length = packet.size();
	return std::shared_ptr<PacketDescriptor>(
		new PacketDescriptor(Form::ExactPacket, std::move(packet), {}, length, {}, std::move(userInfo)));
}

/// A rule decided by a function, offered candidates of 1 to maximumLength bytes. The function
/// runs on the main thread while the port matches received bytes, with the port locked: it
/// must not call the port. Any thread.
std::shared_ptr<PacketDescriptor> PacketDescriptor::withEvaluator(std::size_t maximumLength, Evaluator evaluator,
								  std::any userInfo)
{
	return std::shared_ptr<PacketDescriptor>(new PacketDescriptor(Form::Evaluator, {}, {}, maximumLength,
								      std::move(evaluator), std::move(userInfo)));
}

std::size_t PacketDescriptor::minimumLength() const
{
	switch (form_) {
	case Form::PrefixSuffix:
		return std::max<std::size_t>(1, prefix_.size() + suffix_.size());
	case Form::ExactPacket:
		return std::max<std::size_t>(1, prefix_.size());
	case Form::Evaluator:
		break;
	}
	return 1;
}

bool PacketDescriptor::matchesWindow(std::span<const std::uint8_t> window) const
{
	if (window.size() < minimumLength() || window.size() > maximumLength_)
		return false;
	switch (form_) {
	case Form::PrefixSuffix:
		return startsWith(window, prefix_) && endsWith(window, suffix_);
	case Form::ExactPacket:
		return window.size() == prefix_.size() && startsWith(window, prefix_);
	case Form::Evaluator:
		return evaluator_ && evaluator_(Data(window));
	}
	return false;
}

/// Whether the whole candidate is one packet under this rule. Any thread, except that an
/// evaluator runs on the calling thread.
bool PacketDescriptor::matches(const Data &candidate) const
{
	return matchesWindow(candidate.span());
}

} // namespace KXSerial

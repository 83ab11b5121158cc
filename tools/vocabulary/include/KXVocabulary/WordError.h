#pragma once

#include <stdexcept>
#include <string>

namespace KXVocabulary {

/// Why words were refused, in terms that name no option of a front end: what() is the reason
/// ("65536 is out of range: ..."), subject() the name it is about when a front end puts that
/// name beside its own ("gain" of a control setting), and fault() the part at fault, so that a
/// front end can add its own hint. Each front end words the failure around these.
class WordError : public std::invalid_argument
{
public:
	/// The part of the words at fault.
	enum class Fault {
		malformed,
		name,
		value
	};

	explicit WordError(const std::string &reason, Fault fault = Fault::malformed, std::string subject = {})
		: std::invalid_argument(reason), fault_(fault), subject_(std::move(subject))
	{
	}
	Fault fault() const { return fault_; }
	const std::string &subject() const { return subject_; }

private:
	Fault fault_;
	std::string subject_;
};

} // namespace KXVocabulary

/*
 * Bytes arriving on the pseudo-terminal collect in line_ until a CR completes a request, which is
 * recorded, passed to the script and answered with the reply, if there is one.
 */
#pragma once

#include <KXBase/Data.h>
#include <KXSimulators/PseudoTerminal.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

/// A peer on a pseudo-terminal that answers each CR-terminated request line by a script:
/// an answer (optionally late), or silence.
class ScriptedPeer
{
public:
	struct Reply {
		KXBase::Data bytes;
		std::chrono::microseconds delay{};
	};
	using Script = std::function<std::optional<Reply>(const KXBase::Data &request)>;

	explicit ScriptedPeer(Script script) : script_(std::move(script))
	{
		pty_.setReceiveHandler([this](const KXBase::Data &chunk) {
			for (std::size_t i = 0; i < chunk.size(); ++i) {
				line_.append(chunk[i]);
				if (chunk[i] != '\r')
					continue;
				KXBase::Data request = line_;
				// A chunk "A\rB" yields the request "A\r" and leaves "B" to be continued by the
				// next chunk.
				line_.clear();
				std::optional<Reply> reply;
				{
					std::lock_guard lock(mutex_);
					requests_.push_back(request);
					// The script runs with mutex_ held, so it must not call requests(), which
					// locks the same non-recursive mutex.
					reply = script_(request);
				}
				if (reply)
					pty_.write(reply->bytes, reply->delay);
			}
		});
	}

	const std::filesystem::path &path() const { return pty_.slavePath(); }
	KXSimulators::PseudoTerminal &pty() { return pty_; }
	std::vector<KXBase::Data> requests()
	{
		std::lock_guard lock(mutex_);
		return requests_;
	}

	/// Answers "Q<text>\r" with "@<text>\r" at once.
	static std::optional<Reply> echo(const KXBase::Data &request)
	{
		if (request.empty() || request[0] != 'Q')
			return std::nullopt;
		KXBase::Data answer = KXBase::Data::fromString("@");
		answer.append(request.subdata(1));
		return Reply{ answer, {} };
	}

private:
	std::mutex mutex_;
	Script script_;
	std::vector<KXBase::Data> requests_;
	KXBase::Data line_;
	// Declared last and so destroyed first, while the members its receive handler uses still
	// exist.
	KXSimulators::PseudoTerminal pty_;
};

#pragma once

#include <KXVocabulary/WordError.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace KXVocabulary {

/// What is wrong with one argument word; the parser adds the action around it.
class ArgumentError : public std::runtime_error
{
public:
	using std::runtime_error::runtime_error;
};

/// One action as written in words: its name, the placeholders of its arguments and
/// how the argument words make the library's action (throwing ArgumentError).
template<typename Action>
struct ActionSyntax {
	std::string_view name;
	std::vector<std::string_view> arguments;
	std::function<Action(std::span<const std::string>)> make;
};

/// An action read from the words, with the words it came from.
template<typename Action>
struct ParsedAction {
	Action action;
	std::string name;
	std::vector<std::string> arguments;
};

/// "true" or "false".
bool parseBool(std::string_view word);
/// A decimal or 0x-prefixed hexadecimal integer from minimum to maximum.
std::int64_t parseInteger(std::string_view word, std::int64_t minimum, std::int64_t maximum);
/// The case whose name is the word; names[i] is the name of cases[i].
template<typename E, std::size_t N>
E parseCase(std::string_view word, const std::array<E, N> &cases, const std::array<std::string_view, N> &names)
{
	for (std::size_t i = 0; i < N; ++i)
		if (names[i] == word)
			return cases[i];
	std::string known;
	for (std::string_view name : names)
		known += (known.empty() ? "" : ", ") + std::string(name);
	throw ArgumentError("expected one of " + known + ", got '" + std::string(word) + "'");
}

/// "ACTION [ARG]..." for a usage line and for error messages.
std::string describeSyntax(std::string_view name, std::span<const std::string_view> arguments);
/// The names of a table, for an error message.
std::string joinNames(std::span<const std::string_view> names);

/// Reads a list of actions with their arguments. Every action takes a fixed number of argument
/// words, so the words split without ambiguity. Throws a WordError naming the first unknown
/// action, missing or extra argument, or argument out of range.
template<typename Action>
std::vector<ParsedAction<Action>> parseActions(std::span<const std::string> words,
					       std::span<const ActionSyntax<Action>> table)
{
	std::vector<std::string_view> names;
	for (const auto &syntax : table)
		names.push_back(syntax.name);
	std::vector<ParsedAction<Action>> actions;
	std::size_t index = 0;
	while (index < words.size()) {
		const std::string &word = words[index];
		const ActionSyntax<Action> *syntax = nullptr;
		for (const auto &candidate : table)
			if (candidate.name == word)
				syntax = &candidate;
		if (!syntax) {
			if (actions.empty())
				throw WordError("unknown action '" + word + "' (actions: " + joinNames(names) + ")");
			const auto &last = actions.back();
			throw WordError("unknown action '" + word + "' after " + last.name + " (which takes " +
					std::to_string(last.arguments.size()) + " argument" +
					(last.arguments.size() == 1 ? "" : "s") + "; actions: " + joinNames(names) + ")");
		}
		const std::size_t count = syntax->arguments.size();
		if (words.size() - index - 1 < count)
			throw WordError(describeSyntax(syntax->name, syntax->arguments) + ": " + std::string(syntax->name) + " takes " +
					std::to_string(count) + " argument" + (count == 1 ? "" : "s") + ", got " +
					std::to_string(words.size() - index - 1));
		const auto arguments = words.subspan(index + 1, count);
		try {
			actions.push_back({ syntax->make(arguments), std::string(syntax->name),
					    std::vector<std::string>(arguments.begin(), arguments.end()) });
		} catch (const ArgumentError &error) {
			std::string written(syntax->name);
			for (const std::string &argument : arguments)
				written += " " + argument;
			throw WordError(written + ": " + error.what() + " (usage: " +
					describeSyntax(syntax->name, syntax->arguments) + ")");
		}
		index += 1 + count;
	}
	return actions;
}

} // namespace KXVocabulary

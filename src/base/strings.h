// Small text helpers shared by every module.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace vorna::base {

// s without leading and trailing white space (ASCII and Unicode spaces).
std::string_view trimSpace(std::string_view s);

// Empty after trimming white space.
bool isBlank(std::string_view s);

// The first text that is not blank, returned untrimmed; empty when all are blank.
std::string firstNonBlank(std::initializer_list<std::string_view> texts);

// Every occurrence of `from` in s replaced by `to`; an empty `from` changes nothing.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);

// ASCII-only lower-casing.
std::string asciiLower(std::string_view s);

// Equality ignoring letter case under simple case folding (ASCII, Latin-1, Latin Extended-A,
// Greek, Cyrillic and the few signs that fold into them, such as KELVIN SIGN and LONG S).
bool equalFold(std::string_view a, std::string_view b);

// Whether any entry of list equals value under equalFold.
bool containsFold(const std::vector<std::string>& list, std::string_view value);

// s when it has at most max bytes; otherwise its first max bytes (never cutting a character in
// half) and "… (N more bytes)", so that text from outside stays short in messages.
std::string excerpt(std::string_view s, std::size_t max);

// The bytes as lower-case hexadecimal, two digits each.
std::string hexLower(std::string_view bytes);

bool hasPrefix(std::string_view s, std::string_view prefix);
bool hasSuffix(std::string_view s, std::string_view suffix);

}  // namespace vorna::base

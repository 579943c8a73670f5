// The formatting verbs of the system's texts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorna::base {

// "%q": s in double quotes; printable characters kept, quotes and backslashes escaped, \a \b \f
// \n \r \t \v by name, other control bytes and invalid UTF-8 bytes as \xNN, other non-printable
// characters as \uNNNN or \UNNNNNNNN.
std::string quote(std::string_view s);

// "%v" of a list: its entries separated by single spaces inside square brackets.
std::string formatList(const std::vector<std::string>& items);

// Whether r counts as printable for quoting: letters, marks, numbers, punctuation, symbols and
// the ASCII space. Unassigned code points outside the ranges below count as printable.
bool isPrintRune(char32_t r);

}  // namespace vorna::base

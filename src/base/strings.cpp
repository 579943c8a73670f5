#include "base/strings.h"

#include "base/utf8.h"

namespace vorna::base {

namespace {

bool isSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Size of the white-space rune that ends s, or 0.
std::size_t trailingSpace(std::string_view s) {
  for (std::size_t n = 1; n <= 4 && n <= s.size(); ++n) {
    auto tail = s.substr(s.size() - n);
    auto d = decodeRune(tail);
    if (d.valid && d.size == n) return isSpaceRune(d.rune) ? n : 0;
  }
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    auto d = decodeRune(s);
    if (!d.valid || !isSpaceRune(d.rune)) break;
    s.remove_prefix(d.size);
  }
  while (!s.empty()) {
    std::size_t n = trailingSpace(s);
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

bool isBlank(std::string_view s) {
  return trimSpace(s).empty();
}

std::string firstNonBlank(std::initializer_list<std::string_view> texts) {
  for (auto t : texts) {
    if (!isBlank(t)) return std::string(t);
  }
  return {};
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

namespace {

// One representative of a rune's simple case-folding orbit: the lower-case form for the scripts
// covered, the rune itself elsewhere.
char32_t foldRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 0x20 : r;
  switch (r) {
    case 0x212A:
      return 'k';  // KELVIN SIGN
    case 0x017F:
      return 's';  // LATIN SMALL LETTER LONG S
    case 0x212B:
      return 0xE5;  // ANGSTROM SIGN
    case 0x00B5:
      return 0x3BC;  // MICRO SIGN
    case 0x0178:
      return 0xFF;  // Y WITH DIAERESIS
    case 0x03C2:
      return 0x3C3;  // final sigma
    default:
      break;
  }
  if (r >= 0xC0 && r <= 0xDE && r != 0xD7) return r + 0x20;
  if ((r >= 0x100 && r <= 0x12F) || (r >= 0x132 && r <= 0x137) || (r >= 0x14A && r <= 0x177)) {
    return r | 1;
  }
  if ((r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E)) return (r & 1) ? r + 1 : r;
  if (r >= 0x391 && r <= 0x3A9 && r != 0x3A2) return r + 0x20;
  if (r >= 0x410 && r <= 0x42F) return r + 0x20;
  if (r >= 0x400 && r <= 0x40F) return r + 0x50;
  return r;
}

}  // namespace

bool equalFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    auto da = decodeRune(a);
    auto db = decodeRune(b);
    if (foldRune(da.rune) != foldRune(db.rune)) return false;
    a.remove_prefix(da.size);
    b.remove_prefix(db.size);
  }
  return a.empty() && b.empty();
}

bool containsFold(const std::vector<std::string>& list, std::string_view value) {
  for (const auto& item : list) {
    if (equalFold(item, value)) return true;
  }
  return false;
}

std::string excerpt(std::string_view s, std::size_t max) {
  if (s.size() <= max) return std::string(s);
  std::size_t cut = max;
  // Back to the start of a UTF-8 sequence: continuation bytes are 10xxxxxx.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return std::string(s.substr(0, cut)) + "\u2026 (" + std::to_string(s.size() - cut) +
         " more bytes)";
}

bool hasPrefix(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix);
}
bool hasSuffix(std::string_view s, std::string_view suffix) {
  return s.ends_with(suffix);
}

std::string hexLower(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

}  // namespace vorna::base

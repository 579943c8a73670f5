// Captured values: the raw text of a step, its conversion to a typed value, and the number
// forms shared with conditions.
#include <charconv>
#include <cmath>
#include <limits>

#include "base/format.h"
#include "base/strings.h"
#include "workflow/internal.h"

namespace vorna::workflow {

namespace {

// Outside text in a number parser's message stays short.
constexpr std::size_t kMaxQuoted = 256;

base::Error numberError(std::string_view fn, std::string_view s, std::string_view reason) {
  return base::Error("strconv." + std::string(fn) + ": parsing " +
                     base::quote(base::excerpt(s, kMaxQuoted)) + ": " + std::string(reason));
}

base::Error rangeError(std::string_view fn, std::string_view s) {
  return base::Error::withCause(numberError(fn, s, "value out of range").message(),
                                errOutOfRange());
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool equalsLower(std::string_view s, std::string_view lower) {
  return s.size() == lower.size() && base::asciiLower(s) == lower;
}

// The decimal exponent of the first significant digit of a well-formed decimal number (sign
// removed): positive when its magnitude is at least 1.
long long decimalExponent(std::string_view s) {
  std::size_t e = s.find_first_of("eE");
  std::string_view mant = s.substr(0, e);
  long long exp = 0;
  if (e != std::string_view::npos) {
    std::string_view es = s.substr(e + 1);
    bool neg = !es.empty() && es[0] == '-';
    if (!es.empty() && (es[0] == '-' || es[0] == '+')) es.remove_prefix(1);
    for (char c : es) {
      exp = std::min<long long>(exp * 10 + (c - '0'), 1LL << 40);
    }
    if (neg) exp = -exp;
  }
  std::size_t dot = mant.find('.');
  std::size_t intDigits = dot == std::string_view::npos ? mant.size() : dot;
  std::size_t pos = 0;  // index among the digits of the first non-zero one
  for (char c : mant) {
    if (c == '.') continue;
    if (c != '0') break;
    ++pos;
  }
  return exp + static_cast<long long>(intDigits) - static_cast<long long>(pos) - 1;
}

}  // namespace

const base::Error& errOutOfRange() {
  static const base::Error e = base::Error::sentinel("value out of range");
  return e;
}

base::Result<std::int64_t> parseInt(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::unexpected(numberError("ParseInt", s, "invalid syntax"));
  std::uint64_t mag = 0;
  bool overflow = false;
  for (char c : digits) {
    if (!isDigit(c)) return std::unexpected(numberError("ParseInt", s, "invalid syntax"));
    if (mag > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) overflow = true;
    if (!overflow) mag = mag * 10 + static_cast<std::uint64_t>(c - '0');
  }
  const std::uint64_t limit = neg ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (overflow || mag > limit) {
    return std::unexpected(rangeError("ParseInt", s));
  }
  if (neg)
    return mag == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                           : -static_cast<std::int64_t>(mag);
  return static_cast<std::int64_t>(mag);
}

base::Result<double> parseFloat(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  bool signedText = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    signedText = true;
    body.remove_prefix(1);
  }
  if (equalsLower(body, "inf") || equalsLower(body, "infinity")) {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (!signedText && equalsLower(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // digits [. digits] | . digits, then an optional exponent with at least one digit.
  std::size_t i = 0, mantDigits = 0;
  while (i < body.size() && isDigit(body[i])) ++i, ++mantDigits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && isDigit(body[i])) ++i, ++mantDigits;
  }
  bool ok = mantDigits > 0;
  if (ok && i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t expDigits = 0;
    while (i < body.size() && isDigit(body[i])) ++i, ++expDigits;
    ok = expDigits > 0;
  }
  if (!ok || i != body.size())
    return std::unexpected(numberError("ParseFloat", s, "invalid syntax"));
  double v = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ec == std::errc::result_out_of_range) {
    if (decimalExponent(body) > 0) {
      return std::unexpected(rangeError("ParseFloat", s));
    }
    v = 0;
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return std::unexpected(numberError("ParseFloat", s, "invalid syntax"));
  }
  return neg ? -v : v;
}

std::string formatFloat(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, ec == std::errc() ? static_cast<std::size_t>(end - buf) : 0);
  std::string sign;
  if (!sci.empty() && sci[0] == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  if (exp < -4 || exp >= 6) {
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    int mag = exp < 0 ? -exp : exp;
    if (mag < 10) out += '0';
    return out + std::to_string(mag);
  }
  if (exp < 0) return sign + "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
  auto point = static_cast<std::size_t>(exp) + 1;
  if (digits.size() <= point) return sign + digits + std::string(point - digits.size(), '0');
  return sign + digits.substr(0, point) + "." + digits.substr(point);
}

base::Result<bool> parseBool(std::string_view s) {
  std::string w = base::asciiLower(base::trimSpace(s));
  if (w == "1" || w == "on" || w == "yes" || w == "true") return true;
  if (w == "0" || w == "no" || w == "off" || w == "false") return false;
  return base::fail("not a bool");
}

std::vector<std::string> splitList(std::string_view s) {
  std::string text = base::replaceAll(s, "\r\n", "\n");
  while (!text.empty() && text.back() == '\n') text.pop_back();
  std::vector<std::string> items;
  if (text.empty()) return items;
  std::size_t start = 0;
  for (;;) {
    auto nl = text.find('\n', start);
    if (nl == std::string::npos) {
      items.push_back(text.substr(start));
      return items;
    }
    items.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string captureRaw(std::string_view from, std::string_view stdoutText,
                       std::string_view stderrText, std::int64_t exitCode) {
  if (from == "exit_code") return std::to_string(exitCode);
  return std::string(base::trimSpace(from == "stderr" ? stderrText : stdoutText));
}

base::Result<CaptureValue> parseCaptureValue(std::string_view as, std::string_view raw) {
  if (as == "string") return CaptureValue{std::string(raw), std::string(raw)};
  if (as == "int") {
    auto v = parseInt(base::trimSpace(raw));
    if (!v) return std::unexpected(v.error());
    return CaptureValue{std::to_string(*v), *v};
  }
  if (as == "float") {
    auto v = parseFloat(base::trimSpace(raw));
    if (!v) return std::unexpected(v.error());
    return CaptureValue{formatFloat(*v), *v};
  }
  if (as == "bool") {
    auto v = parseBool(raw);
    if (!v) return std::unexpected(v.error());
    return CaptureValue{*v ? "true" : "false", *v};
  }
  if (as == "list") {
    auto items = splitList(raw);
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) text += '\n';
      text += items[i];
    }
    return CaptureValue{std::move(text), std::move(items)};
  }
  return base::fail("invalid capture as " + base::quote(base::excerpt(as, kMaxQuoted)));
}

}  // namespace vorna::workflow

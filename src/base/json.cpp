#include "base/json.h"

#include <array>
#include <limits>
#include <numeric>
#include <optional>

#include "base/strings.h"
#include "base/utf8.h"

namespace vorna::base {

namespace {

std::string escapeForPeers(std::string s) {
  s = replaceAll(s, "<", "\\u003c");
  s = replaceAll(s, ">", "\\u003e");
  s = replaceAll(s, "&", "\\u0026");
  s = replaceAll(s, "\u2028", "\\u2028");
  s = replaceAll(s, "\u2029", "\\u2029");
  return s;
}

template <class J>
std::string encodeAny(const J& v, JsonStyle style) {
  return escapeForPeers(v.dump(style.indent ? 2 : -1, ' ', /*ensure_ascii=*/false,
                               nlohmann::detail::error_handler_t::replace));
}

// The most of a parse error's text kept: the library quotes the token it stopped at, which may be
// a string of megabytes.
constexpr std::size_t kMaxErrorText = 256;

// The library's messages start with "[json.exception.…] "; ours do not.
std::string cleanMessage(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    auto end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return "json: " + excerpt(what, kMaxErrorText);
}

// The bytes that may stand outside strings in JSON text: structure, white space, numbers and the
// letters of true, false and null.
constexpr std::array<bool, 256> kJsonAlphabet = [] {
  std::array<bool, 256> table{};
  for (unsigned char c : std::string_view("[]{}:,\" \t\r\n-+.0123456789eEtruefalsn")) {
    table[c] = true;
  }
  return table;
}();

// The offset of the bracket that opens a container deeper than kMaxJsonDepth, if the text has one
// before its first value ends or anything that cannot be JSON comes (a byte outside its alphabet,
// a control character in a string). Up to that point the parser's depth is this count; from there
// on the parser is done or fails, and its own error says why. So nothing the parser would build
// deeper gets past this, and text that is not JSON gets the parser's error, not this one.
std::optional<std::size_t> tooDeepAt(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (inString) {
      if (c < 0x20) return std::nullopt;
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (!kJsonAlphabet[c]) return std::nullopt;
    if (depth == 0 && c != '[' && c != '{') {
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
      return std::nullopt;  // a scalar: nothing nests in it
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > kMaxJsonDepth) return i;
        break;
      case ']':
      case '}':
        if (--depth == 0) return std::nullopt;  // the value is complete
        break;
      default:
        break;
    }
  }
  return std::nullopt;
}

MaybeError checkDepth(std::string_view text) {
  if (auto at = tooDeepAt(text)) {
    return Error("json: nested deeper than " + std::to_string(kMaxJsonDepth) + " levels at byte " +
                 std::to_string(*at + 1));
  }
  return std::nullopt;
}

// Builds an ordered document from the parser's events in time linear in the text. The library's
// own builder scans an object's earlier keys for every key, and the vector under an ordered
// object copies its members, subtrees and all, whenever it grows (their keys are const, so they
// cannot be moved). Here an object's members gather in a vector that moves them, and when the
// object closes, repeated keys are found by sorting and the members are moved into place once.
class OrderedBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(number_integer_t v) { return put(v); }
  bool number_unsigned(number_unsigned_t v) { return put(v); }
  bool number_float(number_float_t v, const string_t&) { return put(v); }
  bool string(string_t& v) { return put(std::move(v)); }
  bool binary(binary_t& v) { return put(std::move(v)); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(string_t& k) {
    open_.back().key = std::move(k);
    return true;
  }
  bool end_object() {
    Open& at = open_.back();
    settle(at.members, at.node->get_ref<Json::object_t&>());
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  Json& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  using Members = std::vector<std::pair<std::string, Json>>;

  struct Open {
    Json* node = nullptr;  // the container in the document
    std::string key{};     // an object's key of the next member
    Members members{};     // an object's members so far
  };

  bool put(Json v) {
    place(std::move(v));
    return true;
  }
  bool open(Json container) {
    open_.push_back(Open{.node = place(std::move(container))});
    return true;
  }

  // Places a value where the parser is: the root, the next array element or the next member.
  // Pointers to open containers stay valid: a container only grows while it is the innermost one.
  Json* place(Json v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Open& at = open_.back();
    if (at.node->is_array()) {
      auto& items = at.node->get_ref<Json::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    at.members.emplace_back(std::move(at.key), std::move(v));
    return &at.members.back().second;
  }

  // Moves an object's members into it; a repeated key keeps its first place and its last value.
  static void settle(Members& members, Json::object_t& object) {
    std::vector<bool> dropped(members.size());
    if (members.size() > 1) {
      std::vector<std::size_t> order(members.size());
      std::iota(order.begin(), order.end(), std::size_t{0});
      std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return members[a].first < members[b].first;
      });
      for (std::size_t i = 0; i < order.size();) {
        std::size_t last = i;
        while (last + 1 < order.size() &&
               members[order[last + 1]].first == members[order[i]].first) {
          dropped[order[++last]] = true;
        }
        if (last != i) members[order[i]].second = std::move(members[order[last]].second);
        i = last + 1;
      }
    }
    object.reserve(members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (!dropped[i])
        object.emplace_back(std::move(members[i].first), std::move(members[i].second));
    }
  }

  Json root_;
  std::vector<Open> open_;
  std::string error_;
};

// For the ordered form a lookup scans the object's keys; the decoders read a fixed few keys of
// each object, so that stays linear in the document's size.
template <JsonDocument J>
const J* lookup(const J& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// The decoding error for a value that does not fit where it goes: `into` is "a list", "field
// \"id\" of type string" and the like.
template <JsonDocument J>
Error unmarshalError(const J& v, std::string_view into) {
  return Error("json: cannot unmarshal " + jsonTypeName(v) + " into " + std::string(into));
}

template <JsonDocument J>
Error typeError(const J& v, std::string_view key, std::string_view want) {
  return unmarshalError(v, "field \"" + std::string(key) + "\" of type " + std::string(want));
}

std::string typeName(nlohmann::detail::value_t t) {
  using nlohmann::detail::value_t;
  switch (t) {
    case value_t::null:
      return "null";
    case value_t::boolean:
      return "bool";
    case value_t::string:
      return "string";
    case value_t::array:
      return "array";
    case value_t::object:
      return "object";
    case value_t::binary:
      return "binary";
    default:
      return "number";
  }
}

}  // namespace

std::string encodeJson(const Json& v, JsonStyle style) {
  return encodeAny(v, style);
}
std::string encodeJson(const JsonMap& v, JsonStyle style) {
  return encodeAny(v, style);
}

std::string jsonTypeName(const Json& v) {
  return typeName(v.type());
}
std::string jsonTypeName(const JsonMap& v) {
  return typeName(v.type());
}

Result<JsonMap> parseJson(std::string_view text) {
  if (auto err = checkDepth(text)) return fail(*err);
  try {
    return JsonMap::parse(toValidUtf8(text));
  } catch (const std::exception& e) {
    return fail(cleanMessage(e.what()));
  }
}

namespace {

template <JsonDocument J>
Result<J> objectOnly(Result<J> v) {
  if (!v) return v;
  if (v->is_null()) return J::object();
  if (!v->is_object()) return fail(unmarshalError(*v, "an object"));
  return v;
}

}  // namespace

Result<JsonMap> parseObject(std::string_view text) {
  return objectOnly(parseJson(text));
}

Result<Json> parseOrderedJson(std::string_view text) {
  if (auto err = checkDepth(text)) return fail(*err);
  try {
    OrderedBuilder builder;
    if (!Json::sax_parse(toValidUtf8(text), &builder)) return fail(cleanMessage(builder.error()));
    return std::move(builder.root());
  } catch (const std::exception& e) {
    return fail(cleanMessage(e.what()));
  }
}

Result<Json> parseOrderedObject(std::string_view text) {
  return objectOnly(parseOrderedJson(text));
}

template <JsonDocument J>
MaybeError readField(const J& obj, std::string_view key, std::string& out) {
  const J* v = lookup(obj, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) return typeError(*v, key, "string");
  out = v->template get<std::string>();
  return std::nullopt;
}

template <JsonDocument J>
MaybeError readField(const J& obj, std::string_view key, std::int64_t& out) {
  const J* v = lookup(obj, key);
  if (!v) return std::nullopt;
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->template get<std::int64_t>();
    return std::nullopt;
  }
  if (v->is_number_unsigned() &&
      v->template get<std::uint64_t>() <=
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(v->template get<std::uint64_t>());
    return std::nullopt;
  }
  return typeError(*v, key, "int64");
}

template <JsonDocument J>
MaybeError readField(const J& obj, std::string_view key, bool& out) {
  const J* v = lookup(obj, key);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) return typeError(*v, key, "bool");
  out = v->template get<bool>();
  return std::nullopt;
}

template <JsonDocument J>
MaybeError readField(const J& obj, std::string_view key, std::vector<std::string>& out) {
  const J* v = lookup(obj, key);
  if (!v) return std::nullopt;
  if (!v->is_array()) return typeError(*v, key, "[]string");
  std::vector<std::string> items;
  items.reserve(v->size());
  for (const auto& item : *v) {
    if (item.is_null()) {
      items.emplace_back();
      continue;
    }
    if (!item.is_string()) return typeError(item, key, "string");
    items.push_back(item.template get<std::string>());
  }
  out = std::move(items);
  return std::nullopt;
}

template <JsonDocument J>
MaybeError readField(const J& obj, std::string_view key, std::optional<J>& out) {
  auto member = objectField(obj, key);
  if (!member) return member.error();
  if (*member != nullptr) out = **member;
  return std::nullopt;
}

template <JsonDocument J>
Result<const J*> objectField(const J& obj, std::string_view key) {
  const J* v = lookup(obj, key);
  if (v != nullptr && !v->is_object()) return fail(typeError(*v, key, "object"));
  return v;
}

template <JsonDocument J>
Result<const J*> listField(const J& obj, std::string_view key) {
  const J* v = lookup(obj, key);
  if (v != nullptr && !v->is_array()) return fail(typeError(*v, key, "list"));
  return v;
}

template MaybeError readField(const Json&, std::string_view, std::string&);
template MaybeError readField(const Json&, std::string_view, std::int64_t&);
template MaybeError readField(const Json&, std::string_view, bool&);
template MaybeError readField(const Json&, std::string_view, std::vector<std::string>&);
template MaybeError readField(const JsonMap&, std::string_view, std::string&);
template MaybeError readField(const JsonMap&, std::string_view, std::int64_t&);
template MaybeError readField(const JsonMap&, std::string_view, bool&);
template MaybeError readField(const JsonMap&, std::string_view, std::vector<std::string>&);
template MaybeError readField(const Json&, std::string_view, std::optional<Json>&);
template MaybeError readField(const JsonMap&, std::string_view, std::optional<JsonMap>&);
template Result<const Json*> objectField(const Json&, std::string_view);
template Result<const JsonMap*> objectField(const JsonMap&, std::string_view);
template Result<const Json*> listField(const Json&, std::string_view);
template Result<const JsonMap*> listField(const JsonMap&, std::string_view);

namespace {

// The objects and arrays in a JSON text, counted without building anything. Text that is not
// JSON is left to the parser to report.
std::size_t countContainers(std::string_view text) {
  std::size_t n = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++n;
    }
  }
  return n;
}

// The walk of forEachRow and readRows; List is const where the visitor only reads the rows.
template <class List, class Visit>
MaybeError walkRows(List& list, const RowRules& rules, const Visit& visit) {
  if (list.is_null()) return std::nullopt;
  if (!list.is_array()) return unmarshalError(list, "a list");
  if (list.size() > rules.maxRows) {
    return Error("more than " + std::to_string(rules.maxRows) + " entries");
  }
  for (auto& row : list) {
    if (!row.is_null() && !row.is_object()) return unmarshalError(row, rules.row);
    if (auto err = visit(row)) return err;
  }
  return std::nullopt;
}

}  // namespace

MaybeError forEachRow(const JsonMap& list, const RowRules& rules,
                      const std::function<MaybeError(const JsonMap& row)>& visit) {
  return walkRows(list, rules, visit);
}

MaybeError readRows(std::string_view text, const ListLimits& limits,
                    const std::function<MaybeError(JsonMap& row)>& visit) {
  if (limits.maxContainers != ListLimits{}.maxContainers &&
      countContainers(text) > limits.maxContainers) {
    return Error("more than " + std::to_string(limits.maxContainers) + " objects and arrays");
  }
  auto doc = parseJson(text);
  if (!doc) return doc.error();
  return walkRows(*doc, RowRules{.maxRows = limits.maxRows}, visit);
}

}  // namespace vorna::base

#include "base/json.h"

#include <limits>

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
std::string encodeAny(const J& v, bool indent) {
  return escapeForPeers(
      v.dump(indent ? 2 : -1, ' ', false, nlohmann::detail::error_handler_t::replace));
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

Error typeError(const Json& v, std::string_view key, std::string_view want) {
  return Error("json: cannot unmarshal " + jsonTypeName(v) + " into field \"" + std::string(key) +
               "\" of type " + std::string(want));
}

const Json* lookup(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

std::string encodeJson(const Json& v, bool indent) {
  return encodeAny(v, indent);
}
std::string encodeJson(const JsonMap& v, bool indent) {
  return encodeAny(v, indent);
}

std::string jsonTypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::binary:
      return "binary";
    default:
      return "number";
  }
}

Result<Json> parseJson(std::string_view text) {
  try {
    return Json::parse(toValidUtf8(text));
  } catch (const std::exception& e) {
    return fail(cleanMessage(e.what()));
  }
}

Result<Json> parseObject(std::string_view text) {
  auto v = parseJson(text);
  if (!v) return v;
  if (v->is_null()) return Json::object();
  if (!v->is_object())
    return fail("json: cannot unmarshal " + jsonTypeName(*v) + " into an object");
  return v;
}

MaybeError readField(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = lookup(obj, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) return typeError(*v, key, "string");
  out = v->get<std::string>();
  return std::nullopt;
}

MaybeError readField(const Json& obj, std::string_view key, std::int64_t& out) {
  const Json* v = lookup(obj, key);
  if (!v) return std::nullopt;
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<std::int64_t>();
    return std::nullopt;
  }
  if (v->is_number_unsigned() &&
      v->get<std::uint64_t>() <=
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(v->get<std::uint64_t>());
    return std::nullopt;
  }
  return typeError(*v, key, "int64");
}

MaybeError readField(const Json& obj, std::string_view key, bool& out) {
  const Json* v = lookup(obj, key);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) return typeError(*v, key, "bool");
  out = v->get<bool>();
  return std::nullopt;
}

MaybeError readField(const Json& obj, std::string_view key, std::vector<std::string>& out) {
  const Json* v = lookup(obj, key);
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
    items.push_back(item.get<std::string>());
  }
  out = std::move(items);
  return std::nullopt;
}

}  // namespace vorna::base

// The JSON codec: one place that reads and writes JSON the way the middleware expects.
//
// Documents the agent writes are built as `Json`: keys stay in the order they were set, which is
// the record's declared order. Documents read from outside decode into `JsonMap` (keys sorted, a
// lookup costs a logarithm, never a scan of the earlier keys) and from there into records; maps
// the agent writes are `JsonMap` too. Decoding is linear in the size of the text: a document
// nested deeper than kMaxJsonDepth is refused before anything is built, and parse errors quote the
// text only as a short excerpt. `parseOrderedJson` is for the few documents that are passed on as
// they came and whose key order a reader sees.
//
// Encoding escapes "<", ">" and "&" as \u003c, \u003e, \u0026 (and U+2028, U+2029 likewise) and
// writes invalid UTF-8 as U+FFFD. Exceptions of the underlying library never leave this module.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vorna::base {

using Json = nlohmann::ordered_json;
using JsonMap = nlohmann::json;

template <class J>
concept JsonDocument = std::same_as<J, Json> || std::same_as<J, JsonMap>;

// The deepest nesting of arrays and objects a decoded document may have. The agent's own
// documents stay below 10 levels; a peer that sends more is broken or hostile.
inline constexpr int kMaxJsonDepth = 128;

// How a document is written: compact unless indent asks for two-space indentation.
struct JsonStyle {
  bool indent = false;
};

std::string encodeJson(const Json& v, JsonStyle style = {});
std::string encodeJson(const JsonMap& v, JsonStyle style = {});

// Parses one JSON value. Invalid UTF-8 inside strings reads as U+FFFD; trailing data and nesting
// deeper than kMaxJsonDepth are errors.
Result<JsonMap> parseJson(std::string_view text);

// Parses a document that must be an object (or null, which reads as an empty object).
Result<JsonMap> parseObject(std::string_view text);

// parseJson and parseObject keeping each object's keys in the order of the text (a repeated key
// keeps its first place and its last value), also in time linear in the text. Lookups in the
// result scan an object's keys: read a few named keys from it, never one lookup per key of
// another document.
Result<Json> parseOrderedJson(std::string_view text);
Result<Json> parseOrderedObject(std::string_view text);

// Field readers for decoding records: an absent key or null leaves `out` unchanged; a value of
// the wrong type is an error naming the key.
template <JsonDocument J>
MaybeError readField(const J& obj, std::string_view key, std::string& out);
template <JsonDocument J>
MaybeError readField(const J& obj, std::string_view key, std::int64_t& out);
template <JsonDocument J>
MaybeError readField(const J& obj, std::string_view key, bool& out);
template <JsonDocument J>
MaybeError readField(const J& obj, std::string_view key, std::vector<std::string>& out);
// A member kept whole as an object.
template <JsonDocument J>
MaybeError readField(const J& obj, std::string_view key, std::optional<J>& out);

// Members that hold an object or a list of their own: absent or null gives nullptr, a value of
// another type is an error naming the key ("json: cannot unmarshal array into field \"update\"
// of type object", "… of type list").
template <JsonDocument J>
Result<const J*> objectField(const J& obj, std::string_view key);
template <JsonDocument J>
Result<const J*> listField(const J& obj, std::string_view key);

// Decodes an object member into out through decode(member, T&), which returns a MaybeError.
// Absent or null leaves out unset, and so does any error.
template <JsonDocument J, class T, class Decode>
MaybeError readObject(const J& obj, std::string_view key, std::optional<T>& out, Decode&& decode) {
  auto member = objectField(obj, key);
  if (!member) return member.error();
  if (*member == nullptr) return std::nullopt;
  T value{};
  if (auto err = std::forward<Decode>(decode)(**member, value)) return err;
  out = std::move(value);
  return std::nullopt;
}

// What the rows of a list may be: objects or null, at most maxRows of them. `row` names a row in
// the error for one of another type ("json: cannot unmarshal number into a row").
struct RowRules {
  std::string_view row = "a row";
  std::size_t maxRows = std::numeric_limits<std::size_t>::max();
};

// Walks the rows of a list: an array (null reads as no rows) whose rows follow rules. visit gets
// each row in order and its first error ends the walk. A list of another type is the error
// "json: cannot unmarshal <type> into a list"; more rows than rules.maxRows is "more than <n>
// entries", before any row is visited.
MaybeError forEachRow(const JsonMap& list, const RowRules& rules,
                      const std::function<MaybeError(const JsonMap& row)>& visit);

// What a list document read from outside may hold; the defaults hold anything.
struct ListLimits {
  // Objects and arrays in the whole text, counted before anything is built: "more than <n>
  // objects and arrays".
  std::size_t maxContainers = std::numeric_limits<std::size_t>::max();
  std::size_t maxRows = std::numeric_limits<std::size_t>::max();
};

// Parses a list document and walks its rows as forEachRow does (a row is "a row"). The document
// is the walk's own, so visit may take a row's contents.
MaybeError readRows(std::string_view text, const ListLimits& limits,
                    const std::function<MaybeError(JsonMap& row)>& visit);

// The JSON type name used in decoding errors ("string", "number", "object"…).
std::string jsonTypeName(const Json& v);
std::string jsonTypeName(const JsonMap& v);

}  // namespace vorna::base

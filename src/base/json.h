// The JSON codec: one place that reads and writes JSON the way the middleware expects.
//
// Records are built as `Json` (keys stay in the order they were set, which is the record's
// declared order); generic objects are `JsonMap` (keys sorted). Encoding escapes "<", ">" and "&"
// as \u003c, \u003e, \u0026 (and U+2028, U+2029 likewise) and writes invalid UTF-8 as U+FFFD.
// Exceptions of the underlying library never leave this module.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorna::base {

using Json = nlohmann::ordered_json;
using JsonMap = nlohmann::json;

// Compact encoding, or two-space indentation when indent is true.
std::string encodeJson(const Json& v, bool indent = false);
std::string encodeJson(const JsonMap& v, bool indent = false);

// Parses one JSON value. Invalid UTF-8 inside strings reads as U+FFFD; trailing data is an error.
Result<Json> parseJson(std::string_view text);

// Parses a document that must be an object (or null, which reads as an empty object).
Result<Json> parseObject(std::string_view text);

// Field readers for decoding records: an absent key or null leaves `out` unchanged; a value of
// the wrong type is an error naming the key.
MaybeError readField(const Json& obj, std::string_view key, std::string& out);
MaybeError readField(const Json& obj, std::string_view key, std::int64_t& out);
MaybeError readField(const Json& obj, std::string_view key, bool& out);
MaybeError readField(const Json& obj, std::string_view key, std::vector<std::string>& out);

// The JSON type name used in decoding errors ("string", "number", "object"…).
std::string jsonTypeName(const Json& v);

}  // namespace vorna::base

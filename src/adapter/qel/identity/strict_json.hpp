#pragma once
// A strict JSON reader for the small state and membership files, and helpers to decode struct-like
// records from it.
//
// `parse_strict_json` accepts exactly one JSON value surrounded by optional whitespace (space, tab,
// line feed, carriage return): trailing bytes, comments, a repeated key in any object, and nesting
// deeper than 128 levels are refused. Every value remembers the offset just past where it was read,
// so decoding errors can name a position ("... at line 3 column 12").
//
// Struct records are read either as an object with the record's keys or as an array of the values
// in key order; unknown keys, missing required keys and values of the wrong type are refused with
// texts in the style "unknown field `x`, expected one of `a`, `b`", "missing field `a`",
// "invalid type: string \"x\", expected u32". Pure functions, thread-safe.

#include "wire/src/result.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::identity::json {

struct Member;

struct Value {
  enum class Type { Null, Bool, Signed, Unsigned, Float, String, Array, Object };

  Type type = Type::Null;
  bool boolean = false;
  int64_t signed_number = 0;
  uint64_t unsigned_number = 0;
  double float_number = 0;
  std::string string;
  std::vector<Value> items;
  std::vector<Member> members;  // in document order
  std::size_t offset = 0;      // just past a scalar, or just past the opening bracket
  std::size_t end_offset = 0;  // containers: just past the closing bracket
};

struct Member {
  std::string key;
  std::size_t key_offset = 0;  // just past the key
  Value value;
};

// An error with its offset in the text when it has one.
struct DecodeError {
  std::string message;
  std::optional<std::size_t> offset;

  // The message, followed by " at line {} column {}" (1-based) when there is an offset.
  std::string detail(std::string_view text) const;
};

Result<Value, DecodeError> parse_strict_json(std::string_view text);

// "string \"x\"", "integer `5`", "floating point `1.5`", "boolean `true`", "null", "sequence", "map".
std::string describe(const Value& v);

DecodeError invalid_type(const Value& v, std::string_view expected);

Result<uint32_t, DecodeError> read_u32(const Value& v);
Result<uint64_t, DecodeError> read_u64(const Value& v);
Result<std::string_view, DecodeError> read_string(const Value& v);

// The values of a struct record in field order (nullptr for an absent optional field). The first
// `required` fields are required; in array form the remaining ones may be left out from the end.
Result<std::vector<const Value*>, DecodeError> struct_fields(const Value& v, std::string_view struct_name,
                                                             std::span<const std::string_view> fields,
                                                             std::size_t required);

}  // namespace qel::identity::json

#pragma once
// The project's one strict JSON reader, and helpers to decode struct-like records from it.
//
// `parse_strict_json` accepts exactly one JSON value surrounded by optional whitespace (space, tab,
// line feed, carriage return): trailing bytes, comments, a byte-order mark, a raw NUL byte
// anywhere, text that is not UTF-8 and nesting deeper than 128 levels are refused. A repeated key
// in any object is refused too, unless the caller keeps repeated keys (`DuplicateKeys::Keep`, for
// formats where a map's later entry wins); `struct_fields` refuses a repeated record field either
// way. Every value remembers the offset just past where it was read, so decoding errors can name a
// position ("... at line 3 column 12").
//
// Struct records are read either as an object with the record's keys (in any order) or as an array
// of the values in key order (the positional form); missing required keys and values of the wrong
// type are refused, and unknown keys are refused or skipped as the caller asks. The texts are in
// the style "unknown field `x`, expected one of `a`, `b`", "missing field `a`", "duplicate field
// `a`", "invalid type: string \"x\", expected u32". Pure functions, thread-safe.
//
// The matching writer is `json/writer.hpp`.

#include "wire/src/result.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::json {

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

enum class DuplicateKeys { Refuse, Keep };

// Repeated keys stay in `members` in document order when kept.
Result<Value, DecodeError> parse_strict_json(std::string_view text, DuplicateKeys duplicates = DuplicateKeys::Refuse);

// "string \"x\"", "integer `5`", "floating point `1.5`", "boolean `true`", "null", "sequence", "map".
std::string describe(const Value& v);

DecodeError invalid_type(const Value& v, std::string_view expected);

// Non-negative integers that fit the width; "invalid value: integer `-1`, expected u8" otherwise.
// A number too large for 64 bits is read by the parser as floating point and refused as a type.
Result<uint8_t, DecodeError> read_u8(const Value& v);
Result<uint32_t, DecodeError> read_u32(const Value& v);
Result<uint64_t, DecodeError> read_u64(const Value& v);
Result<std::string_view, DecodeError> read_string(const Value& v);

// An array of exactly `out.size()` integers 0 to 255 into `out` ("invalid length 15, expected an
// array of length 16" for another length). `out` may be partly written on an error.
Status<DecodeError> read_byte_array(const Value& v, std::span<uint8_t> out);

enum class UnknownFields { Refuse, Skip };

// The values of a struct record in field order (nullptr for an absent optional field). The first
// `required` fields are required; in array form the remaining ones may be left out from the end.
Result<std::vector<const Value*>, DecodeError> struct_fields(const Value& v, std::string_view struct_name,
                                                             std::span<const std::string_view> fields,
                                                             std::size_t required,
                                                             UnknownFields unknown = UnknownFields::Refuse);

}  // namespace qel::json

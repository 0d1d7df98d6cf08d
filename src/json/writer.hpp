#pragma once
// The project's canonical JSON writer: compact text (no whitespace anywhere), members in the order
// the caller writes them, and one fixed string escaping, so that two writers of the same record give
// the same bytes. Text that is signed or compared is written with it.
//
// Strings: a quotation mark and a backslash are escaped with a backslash; the bytes 0x08, 0x09,
// 0x0A, 0x0C and 0x0D become \b, \t, \n, \f and \r; every other byte below 0x20 becomes \u00 and
// two lowercase hex digits. Every other byte (the solidus, DEL, all of UTF-8 beyond ASCII) is
// written as it is. The writer does not check UTF-8: callers hand it text that is.
//
// Numbers are unsigned decimal integers. Omitting a member is the caller's choice: it simply does
// not write it.
//
// Writing cannot fail. Calls out of place (a key outside an object, a close without an open,
// nesting deeper than 64) are broken invariants. Not thread-safe per object.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qel::json {

// Appends `s` between quotation marks with the escaping above.
void append_string(std::string& out, std::string_view s);

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();

  // The member's key; its value is the next thing written.
  void key(std::string_view k);

  void string(std::string_view s);
  void number(uint64_t n);
  void null();
  // A string of lowercase hex digits, two per byte.
  void hex(std::span<const uint8_t> bytes);
  // An array of decimal integers, one per byte.
  void byte_array(std::span<const uint8_t> bytes);

  // True once a top-level value is written and every opened container is closed.
  bool complete() const { return top_written_ && depth_ == 0; }

 private:
  void before_value();
  void open(char bracket, bool object);
  void close(char bracket, bool object);

  std::string& out_;
  unsigned depth_ = 0;
  uint64_t objects_ = 0;   // bit d: the container at depth d is an object
  uint64_t non_empty_ = 0;  // bit d: the container at depth d holds a value
  bool after_key_ = false;
  bool top_written_ = false;
};

}  // namespace qel::json

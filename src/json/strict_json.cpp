/*
 * Parses JSON text into a tree of Value nodes, then decodes nodes of that tree into integers,
 * strings, byte arrays and struct records. parse_strict_json runs the library's SAX parser over a
 * CountingIterator that bumps a shared counter. On each event, TreeBuilder reads that counter to
 * stamp offsets, builds containers on a stack of frames and hands each finished value to its
 * parent. Every failure is a DecodeError with a message and usually an offset, which detail turns
 * into a line and column. The read_ helpers and struct_fields only inspect a tree that is already
 * built, and they report errors at the offset of the offending node.
 */
#include "src/json/strict_json.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <iterator>
#include <limits>
#include <set>

namespace qel::json {
namespace {

// open refuses a container once 128 frames are already on the stack, so the 129th nested bracket
// is the first one refused.
constexpr std::size_t kMaxDepth = 128;

// Walks the text and counts every character the JSON lexer takes, so each SAX event knows how far
// the reader has got.
struct CountingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  // Every copy of the iterator shares this counter with the TreeBuilder, so advancing any copy
  // updates the one count.
  std::size_t* consumed = nullptr;

  reference operator*() const { return *p; }
  // Each step forward counts one character, so the counter equals the distance from the start of
  // the text to the lexer's position.
  CountingIterator& operator++() {
    ++p;
    ++*consumed;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  // Only the position is compared, because both ends of the range point at the same counter.
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) { return a.p == b.p; }
};

// Receives the parser's SAX events and assembles the Value tree; a false return from any handler
// stops the parse.
class TreeBuilder {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  // The counter is only read here, so it must outlive the builder, as the local in
  // parse_strict_json does.
  TreeBuilder(const std::size_t* consumed, DuplicateKeys duplicates)
      : consumed_(consumed), refuse_duplicates_(duplicates == DuplicateKeys::Refuse) {}

  bool null() { return scalar(Value{}); }
  bool boolean(bool b) {
    Value v;
    v.type = Value::Type::Bool;
    v.boolean = b;
    return scalar(std::move(v));
  }
  bool number_integer(number_integer_t n) {
    Value v;
    v.type = Value::Type::Signed;
    v.signed_number = n;
    return scalar(std::move(v));
  }
  bool number_unsigned(number_unsigned_t n) {
    Value v;
    v.type = Value::Type::Unsigned;
    v.unsigned_number = n;
    return scalar(std::move(v));
  }
  // The number's source text is ignored; only the parsed double is kept.
  bool number_float(number_float_t f, const string_t&) {
    Value v;
    v.type = Value::Type::Float;
    v.float_number = f;
    return scalar(std::move(v));
  }
  bool string(string_t& s) {
    Value v;
    v.type = Value::Type::String;
    v.string = std::move(s);
    return scalar(std::move(v));
  }
  bool binary(binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) { return open(Value::Type::Object); }
  // A key only arrives inside an open object, so stack_ is not empty here. With Refuse, the
  // frame's key set rejects the second `a` in {"a":1,"a":2}; with Keep, both members are stored in
  // document order.
  bool key(string_t& k) {
    Frame& f = stack_.back();
    if (refuse_duplicates_ && !f.keys.insert(k).second) return fail(fmt::format("duplicate field `{}`", k));
    f.pending_key = std::move(k);
    // The offset is taken after the key is read and before its value, and it ends up as
    // Member::key_offset.
    f.pending_key_offset = *consumed_;
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::Type::Array); }
  bool end_array() { return close(); }

  // The library calls this on a syntax error; its own position is used instead of consumed_.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..." -> the
    // part after the library's own position prefix.
    std::string message = ex.what();
    // A message without the expected prefix is kept whole.
    if (const auto at = message.find("parse error"); at != std::string::npos) {
      if (const auto colon = message.find(": ", at); colon != std::string::npos) message = message.substr(colon + 2);
    }
    error_ = DecodeError{std::move(message), position};
    return false;
  }

  std::optional<DecodeError>& error() { return error_; }
  std::optional<Value>& root() { return root_; }

 private:
  // One open container: the Value being filled, the keys seen so far (filled only when duplicates
  // are refused), and the key still waiting for its value.
  struct Frame {
    Value value;
    std::set<std::string> keys;
    std::string pending_key;
    std::size_t pending_key_offset = 0;
  };

  // Records the message at the current count and returns false, so the parser stops at this event.
  bool fail(std::string message) {
    error_ = DecodeError{std::move(message), *consumed_};
    return false;
  }

  bool open(Value::Type type) {
    if (stack_.size() >= kMaxDepth) return fail("recursion limit exceeded");
    Frame f;
    f.value.type = type;
    f.value.offset = *consumed_;
    stack_.push_back(std::move(f));
    return true;
  }

  // The frame is popped before place, so the finished container goes to the frame below it, or
  // becomes the root once the stack is empty.
  bool close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    f.value.end_offset = *consumed_;
    return place(std::move(f.value));
  }

  bool scalar(Value v) {
    v.offset = *consumed_;
    return place(std::move(v));
  }

  // An array parent appends the value. An object parent pairs it with the pending key, which is
  // moved out, and with that key's offset.
  bool place(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& parent = stack_.back();
    if (parent.value.type == Value::Type::Array) {
      parent.value.items.push_back(std::move(v));
    } else {
      parent.value.members.push_back(Member{std::move(parent.pending_key), parent.pending_key_offset, std::move(v)});
    }
    return true;
  }

  const std::size_t* consumed_;
  bool refuse_duplicates_;
  std::vector<Frame> stack_;
  std::optional<Value> root_;
  std::optional<DecodeError> error_;
};

// Builds the list for error messages: no fields gives "there are no fields", {a} gives `a`, and
// {a, b} gives one of `a`, `b`.
std::string expected_fields(std::span<const std::string_view> fields) {
  if (fields.empty()) return "there are no fields";
  if (fields.size() == 1) return fmt::format("`{}`", fields[0]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", fields[i]);
  }
  return out;
}

std::string quote_string(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

std::string DecodeError::detail(std::string_view text) const {
  if (!offset) return message;
  // Clamping still yields a position when the offset lies past the end of the text.
  const std::size_t end = std::min(*offset, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format("{} at line {} column {}", message, line, end - line_start);
}

Result<Value, DecodeError> parse_strict_json(std::string_view text, DuplicateKeys duplicates) {
  // The JSON library would skip a byte-order mark silently; these files never carry one.
  if (text.starts_with("\xEF\xBB\xBF")) return DecodeError{"expected value", 1};
  // The library's lexer takes a NUL for the end of the input and would never look past it; JSON
  // text has no place for a raw one (inside a string it must be escaped).
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    // nul + 1 keeps the convention that an offset points just past the offending character.
    return DecodeError{"NUL byte in JSON text", nul + 1};
  }
  // Both iterators and the builder use this counter, so it must live for the whole parse.
  std::size_t consumed = 0;
  TreeBuilder builder(&consumed, duplicates);
  CountingIterator first{text.data(), &consumed};
  CountingIterator last{text.data() + text.size(), &consumed};
  // With strict set, anything after the first value is an error; comments are not skipped, so they
  // fail as syntax.
  const bool ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json,
                                            /*strict=*/true, /*ignore_comments=*/false);
  // A parse that succeeds with no root, or fails with no recorded message, falls back to a generic
  // error at the last count.
  if (!ok || !builder.root()) {
    if (builder.error()) return std::move(*builder.error());
    return DecodeError{"invalid JSON", consumed};
  }
  return std::move(*builder.root());
}

// Gives the text for invalid_type messages; Signed and Unsigned both read as integer.
std::string describe(const Value& v) {
  switch (v.type) {
    case Value::Type::Null: return "null";
    case Value::Type::Bool: return fmt::format("boolean `{}`", v.boolean);
    case Value::Type::Signed: return fmt::format("integer `{}`", v.signed_number);
    case Value::Type::Unsigned: return fmt::format("integer `{}`", v.unsigned_number);
    case Value::Type::Float: return fmt::format("floating point `{}`", v.float_number);
    case Value::Type::String: return "string " + quote_string(v.string);
    case Value::Type::Array: return "sequence";
    case Value::Type::Object: return "map";
  }
  return "value";
}

// The error points at the offending value's own offset.
DecodeError invalid_type(const Value& v, std::string_view expected) {
  return DecodeError{fmt::format("invalid type: {}, expected {}", describe(v), expected), v.offset};
}

namespace {

// The library reads non-negative integers as Unsigned and negative ones as Signed, so a Signed
// value always fails here. Example: 300 with max 255 gives "invalid value: integer `300`, expected
// u8". Floats and every other type get an invalid type error.
Result<uint64_t, DecodeError> read_unsigned(const Value& v, uint64_t max, std::string_view name) {
  if (v.type == Value::Type::Unsigned) {
    if (v.unsigned_number > max) {
      return DecodeError{fmt::format("invalid value: integer `{}`, expected {}", v.unsigned_number, name), v.offset};
    }
    return v.unsigned_number;
  }
  if (v.type == Value::Type::Signed) {
    return DecodeError{fmt::format("invalid value: integer `{}`, expected {}", v.signed_number, name), v.offset};
  }
  return invalid_type(v, name);
}

}  // namespace

Result<uint8_t, DecodeError> read_u8(const Value& v) {
  auto n = read_unsigned(v, std::numeric_limits<uint8_t>::max(), "u8");
  if (!n) return n.error();
  // The cast keeps every bit because read_unsigned has already checked the value against 255.
  return static_cast<uint8_t>(*n);
}

Result<uint32_t, DecodeError> read_u32(const Value& v) {
  auto n = read_unsigned(v, std::numeric_limits<uint32_t>::max(), "u32");
  if (!n) return n.error();
  return static_cast<uint32_t>(*n);
}

// With the 64-bit maximum, only the type and sign checks can fail.
Result<uint64_t, DecodeError> read_u64(const Value& v) {
  return read_unsigned(v, std::numeric_limits<uint64_t>::max(), "u64");
}

Result<std::string_view, DecodeError> read_string(const Value& v) {
  if (v.type != Value::Type::String) return invalid_type(v, "a string");
  // The view points into v.string, so it is valid only as long as the tree.
  return std::string_view(v.string);
}

Status<DecodeError> read_byte_array(const Value& v, std::span<uint8_t> out) {
  if (v.type != Value::Type::Array) return invalid_type(v, fmt::format("an array of length {}", out.size()));
  if (v.items.size() != out.size()) {
    // A wrong length is reported just past the closing bracket, before any element is read.
    return DecodeError{fmt::format("invalid length {}, expected an array of length {}", v.items.size(), out.size()),
                       v.end_offset};
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    // An element error carries that element's offset; the bytes before it are already in out.
    auto b = read_u8(v.items[i]);
    if (!b) return b.error();
    out[i] = *b;
  }
  return Unit{};
}

// Array form maps positions to fields. Example: with fields a, b, c and required 2, [1] is too
// short, [1,2] gives {&1, &2, nullptr} and [1,2,3,4] is too long. Object form matches keys in any
// order.
Result<std::vector<const Value*>, DecodeError> struct_fields(const Value& v, std::string_view struct_name,
                                                             std::span<const std::string_view> fields,
                                                             std::size_t required, UnknownFields unknown) {
  std::vector<const Value*> out(fields.size(), nullptr);
  if (v.type == Value::Type::Array) {
    if (v.items.size() < required) {
      return DecodeError{fmt::format("invalid length {}, expected struct {} with {} elements", v.items.size(),
                                     struct_name, fields.size()),
                         v.end_offset};
    }
    if (v.items.size() > fields.size()) {
      return DecodeError{fmt::format("invalid length {}, expected fewer elements in array", v.items.size()),
                         v.end_offset};
    }
    for (std::size_t i = 0; i < v.items.size(); ++i) out[i] = &v.items[i];
    return out;
  }
  if (v.type != Value::Type::Object) return invalid_type(v, fmt::format("struct {}", struct_name));
  // Each key is found by a linear search over fields; with Skip, an unknown member is passed over.
  for (std::size_t m = 0; m < v.members.size(); ++m) {
    const std::string& key = v.members[m].key;
    std::size_t i = 0;
    while (i < fields.size() && fields[i] != key) ++i;
    if (i == fields.size()) {
      if (unknown == UnknownFields::Skip) continue;
      return DecodeError{fmt::format("unknown field `{}`, expected {}", key, expected_fields(fields)),
                         v.members[m].key_offset};
    }
    // A repeated field is refused here even when the parser kept duplicate keys.
    if (out[i] != nullptr) return DecodeError{fmt::format("duplicate field `{}`", key), v.members[m].key_offset};
    out[i] = &v.members[m].value;
  }
  // Required fields are checked only after every member is read, and the error points just past
  // the closing brace.
  for (std::size_t i = 0; i < required; ++i) {
    if (out[i] == nullptr) return DecodeError{fmt::format("missing field `{}`", fields[i]), v.end_offset};
  }
  return out;
}

}  // namespace qel::json

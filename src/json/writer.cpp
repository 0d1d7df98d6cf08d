/*
 * Emits compact JSON into a string the caller owns, while Writer tracks its place so separators
 * are right and misuse is caught. Each open container has one bit in objects_ (object or array)
 * and one in non_empty_ (whether a comma is due), at index depth minus one, so nesting stops at
 * 64. before_value runs ahead of every value: it consumes a pending key, writes a comma, or allows
 * exactly one top-level value. key writes its own comma and sets after_key_, so the value after it
 * writes none.
 */
#include "src/json/writer.hpp"

#include "wire/src/bug.hpp"
#include "wire/src/hex.hpp"

namespace qel::json {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr unsigned kMaxWriteDepth = 64;

}  // namespace

// Unescaped stretches are copied in one append each, with run marking the start of the current
// stretch; a byte that needs escaping first flushes the stretch before it.
void append_string(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    out.push_back('\\');
    switch (c) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case 0x08: out.push_back('b'); break;
      case 0x09: out.push_back('t'); break;
      case 0x0A: out.push_back('n'); break;
      case 0x0C: out.push_back('f'); break;
      case 0x0D: out.push_back('r'); break;
      default:
        out.append("u00");
        out.push_back(kHexDigits[c >> 4]);
        out.push_back(kHexDigits[c & 0xF]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (depth_ == 0) {
    if (top_written_) bug("json::Writer: a second top-level value");
    top_written_ = true;
    return;
  }
  // A container at depth_ owns bit depth_ - 1, so the outermost container uses bit 0.
  const uint64_t bit = uint64_t{1} << (depth_ - 1);
  if (objects_ & bit) bug("json::Writer: a value in an object without a key");
  // The first value only sets the bit; each later value writes a comma first.
  if (non_empty_ & bit) out_.push_back(',');
  non_empty_ |= bit;
}

void Writer::open(char bracket, bool object) {
  before_value();
  // Depth 64 would need bit 64, which lies beyond the 64-bit masks.
  if (depth_ == kMaxWriteDepth) bug("json::Writer: nesting deeper than {}", kMaxWriteDepth);
  const uint64_t bit = uint64_t{1} << depth_;
  ++depth_;
  if (object) {
    objects_ |= bit;
  } else {
    objects_ &= ~bit;
  }
  // The bit may hold state from an earlier container closed at the same depth, so it is cleared.
  non_empty_ &= ~bit;
  out_.push_back(bracket);
}

void Writer::close(char bracket, bool object) {
  if (depth_ == 0 || after_key_) bug("json::Writer: close without an open container");
  const uint64_t bit = uint64_t{1} << (depth_ - 1);
  if (((objects_ & bit) != 0) != object) bug("json::Writer: close of the wrong container");
  --depth_;
  out_.push_back(bracket);
}

void Writer::begin_object() { open('{', true); }
void Writer::end_object() { close('}', true); }
void Writer::begin_array() { open('[', false); }
void Writer::end_array() { close(']', false); }

void Writer::key(std::string_view k) {
  if (depth_ == 0 || after_key_) bug("json::Writer: a key outside an object");
  const uint64_t bit = uint64_t{1} << (depth_ - 1);
  if ((objects_ & bit) == 0) bug("json::Writer: a key inside an array");
  if (non_empty_ & bit) out_.push_back(',');
  non_empty_ |= bit;
  append_string(out_, k);
  out_.push_back(':');
  after_key_ = true;
}

void Writer::string(std::string_view s) {
  before_value();
  append_string(out_, s);
}

void Writer::number(uint64_t n) {
  before_value();
  // Twenty digits hold 2^64 - 1. Digits come out least significant first and are written in
  // reverse, and the do loop makes 0 a single 0.
  char buf[20];
  std::size_t len = 0;
  do {
    buf[len++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  while (len > 0) out_.push_back(buf[--len]);
}

void Writer::null() {
  before_value();
  out_.append("null");
}

void Writer::hex(std::span<const uint8_t> bytes) {
  before_value();
  out_.push_back('"');
  out_.append(wire::hex_encode(bytes));
  out_.push_back('"');
}

void Writer::byte_array(std::span<const uint8_t> bytes) {
  begin_array();
  for (const uint8_t b : bytes) number(b);
  end_array();
}

}  // namespace qel::json

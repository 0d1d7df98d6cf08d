// Key decoder: any bytes from the terminal decode without a fault; the keys do not depend on
// how the reads cut the stream; a character key is never a control character; the decoder never
// holds more than one sequence's worth of bytes; a paste cut off leaves nothing open or held.
#include "drox/src/term/key_decoder.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

inline namespace QEL_TEST_LOCAL {

using qel::drox::term::Key;
using qel::drox::term::KeyCode;
using qel::drox::term::KeyDecoder;

void check_key(const Key& k) {
  if (k.code == KeyCode::Char) {
    const uint32_t c = k.ch;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) __builtin_trap();
  }
  if (k.code == KeyCode::F && (k.f < 1 || k.f > 20)) __builtin_trap();
  if (k.mods > 0x0F) __builtin_trap();
}

}  // namespace QEL_TEST_LOCAL

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  KeyDecoder whole;
  std::vector<Key> at_once;
  whole.feed(input, at_once);
  whole.flush(at_once);
  if (whole.pending()) __builtin_trap();

  // The same bytes in pieces of 1 to 8 bytes, the lengths taken from the bytes themselves.
  KeyDecoder pieces;
  std::vector<Key> in_pieces;
  size_t pos = 0;
  while (pos < size) {
    const size_t len = 1 + (data[pos] % 8);
    pieces.feed(input.substr(pos, len), in_pieces);
    pos += len;
  }
  pieces.flush(in_pieces);

  if (at_once != in_pieces) __builtin_trap();
  if (whole.in_paste() != pieces.in_paste()) __builtin_trap();
  whole.end_paste(at_once);
  if (whole.in_paste() || whole.pending()) __builtin_trap();
  for (const Key& k : at_once) check_key(k);
  return 0;
}

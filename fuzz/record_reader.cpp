// Drives the record reader with a script taken from the input: the first byte picks the reads,
// the rest is the record. Every read must return a value or an error, never crash or allocate
// beyond the input.

#include "wire/src/codec/record.hpp"
#include "wire/src/hex.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const uint8_t script = data[0];
  qel::wire::RecordReader r(std::span<const uint8_t>(data + 1, size - 1));
  for (unsigned step = 0; step < 64 && !r.at_end(); ++step) {
    const std::size_t before = r.offset();
    bool ok = true;
    switch ((script + step * 7) % 9) {
      case 0: ok = r.read_u8().ok(); break;
      case 1: ok = r.read_bool().ok(); break;
      case 2: ok = r.read_varint().ok(); break;
      case 3: ok = r.read_varint_u16().ok(); break;
      case 4: ok = r.read_varint_u32().ok(); break;
      case 5: ok = r.read_bytes().ok(); break;
      case 6: ok = r.read_string().ok(); break;
      case 7: ok = r.read_length(8).ok(); break;
      case 8: ok = r.read_raw(script % 33).ok(); break;
    }
    if (!ok && r.offset() != before) __builtin_trap();  // a refused item is never consumed
    if (!ok) break;
  }
  (void)r.finish();
  // Hex decoding of the same bytes as text.
  (void)qel::wire::hex_decode(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}

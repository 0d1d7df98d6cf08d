// The requester's reading of a blob-transfer stream from a hostile holder: headers and chunks in
// any order, with any sequence numbers. A transfer yields at most one outcome; a blob it accepts
// is exactly the announced length and hashes to the name asked for; it never holds more than the
// reorder window of packets; a header that decodes encodes back to itself.
//
// Input: the 32-byte hash asked for, then packets: u16 sequence, u8 event count, then each event
// as a u16-length piece.

#include "fuzz/support/fuzz_input.hpp"
#include "src/adapter/qel/dataforts/blob/transfer_assembly.hpp"
#include "src/adapter/qel/dataforts/blob/transfer_header.hpp"
#include "wire/src/crypto/blake3.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace qel;
  fuzzing::FuzzInput in(data, size);
  const auto expected = in.bytes<32>();
  dataforts::TransferAssembly transfer(expected, 7);
  int outcomes = 0;
  while (!in.empty()) {
    const uint64_t sequence = in.le<uint16_t>();
    const uint8_t count = in.u8();
    std::vector<wire::SharedBytes> events;
    for (uint8_t i = 0; i < count && !in.empty(); ++i) {
      const auto piece = in.piece();
      if (const auto header = dataforts::TransferHeader::decode(piece)) {
        const auto again = dataforts::TransferHeader::decode(header->encode());
        if (!again || !(*again == *header)) __builtin_trap();
      }
      events.push_back(wire::SharedBytes::copy_of(piece));
    }
    const auto outcome = transfer.on_packet(sequence, events);
    if (transfer.held_packets() > dataforts::kTransferReorderWindow) __builtin_trap();
    if (!outcome) continue;
    if (++outcomes > 1) __builtin_trap();
    if (*outcome) {
      if (!transfer.total_len() || (*outcome)->size() != *transfer.total_len()) __builtin_trap();
      if (wire::blake3((*outcome)->span()) != expected) __builtin_trap();
    }
  }
  return 0;
}

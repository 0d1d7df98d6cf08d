/*
 * Tests the transfer header's byte encoding and TransferAssembly, which rebuilds a blob from a
 * holder's numbered packets. Packet 0 carries a header saying either not found or found with a
 * total length. Each later packet carries one chunk of the blob. Assembly rejects a length over
 * the cap and bytes beyond the stated length, and checks the final hash against the requested
 * name. A reorder window holds packets that arrive early, and once an outcome is given, later
 * packets are ignored.
 */
#include "src/adapter/qel/dataforts/blob/transfer_assembly.hpp"
#include "src/adapter/qel/dataforts/blob/transfer_header.hpp"

#include "wire/src/crypto/blake3.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel::dataforts {
inline namespace QEL_TEST_LOCAL {

using Bytes = std::vector<uint8_t>;

wire::SharedBytes shared(const Bytes& b) { return wire::SharedBytes::copy_of(b); }

Bytes blob_of(size_t n) {
  Bytes b(n);
  // `i * 7 + 1` wraps modulo 256, so the bytes vary and are never all zero.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
  return b;
}

// The holder's packets for `blob`: the header, then one chunk a packet.
std::vector<std::vector<wire::SharedBytes>> packets_for(const Bytes& blob) {
  std::vector<std::vector<wire::SharedBytes>> out;
  // Packet 0 is the found header carrying the blob's length; `transfer_chunks` supplies one packet
  // per chunk after it.
  out.push_back({shared(TransferHeader::found(blob.size()).encode())});
  for (const auto& c : transfer_chunks(shared(blob))) out.push_back({c});
  return out;
}

// Feeds the packets in order; the outcome.
std::optional<TransferAssembly::Outcome> feed(TransferAssembly& t, const std::vector<std::vector<wire::SharedBytes>>& packets) {
  std::optional<TransferAssembly::Outcome> out;
  // Each packet's index is its sequence number. Feeding stops at the first outcome, and the result
  // stays empty if none arrives.
  for (size_t i = 0; i < packets.size() && !out; ++i) out = t.on_packet(i, packets[i]);
  return out;
}

TEST(TransferHeader, Bytes) {
  EXPECT_EQ(TransferHeader::not_found().encode(), (Bytes{1}));
  EXPECT_EQ(TransferHeader::found(0).encode(), (Bytes{0, 0}));
  // After the found tag 0, the length is a little-endian base-128 varint: 300 has low seven bits
  // 0x2C, sent with the continuation bit as 0xAC, then 300 >> 7 = 2.
  EXPECT_EQ(TransferHeader::found(300).encode(), (Bytes{0, 0xAC, 0x02}));
  EXPECT_EQ(*TransferHeader::decode(Bytes{0, 0xAC, 0x02}), TransferHeader::found(300));
  EXPECT_EQ(*TransferHeader::decode(Bytes{1}), TransferHeader::not_found());
  EXPECT_EQ(TransferHeader::decode(Bytes{}).error(), "record truncated at offset 0: 1 more bytes needed");
  EXPECT_EQ(TransferHeader::decode(Bytes{2}).error(), "unknown header variant 2");
}

TEST(TransferAssembly, RequesterTable) {
  struct Case {
    const char* what;
    size_t size;
    size_t chunks;
  };
  // Chunks hold 8000 bytes: 8001 bytes need 2, and 20,000 bytes need 3 (8000 + 8000 + 4000). A
  // zero-length blob completes on its header alone.
  const Case sizes[] = {{"0 bytes", 0, 0}, {"8,000 bytes", 8000, 1}, {"8,001 bytes", 8001, 2}, {"20,000 bytes", 20000, 3}};
  for (const auto& c : sizes) {
    SCOPED_TRACE(c.what);
    const Bytes blob = blob_of(c.size);
    const auto packets = packets_for(blob);
    EXPECT_EQ(packets.size(), 1 + c.chunks);
    TransferAssembly t(wire::blake3(blob), 9);
    const auto out = feed(t, packets);
    ASSERT_TRUE(out.has_value());
    ASSERT_TRUE(out->ok());
    EXPECT_EQ(Bytes((*out)->span().begin(), (*out)->span().end()), blob);
  }

  struct Failure {
    const char* what;
    std::vector<std::vector<wire::SharedBytes>> packets;
    std::string text;
  };
  const Bytes blob = blob_of(100);
  // Each failure comes from the first packet, except the overrun, where 5 chunk bytes exceed a
  // stated length of 4.
  const Failure failures[] = {
      {"an empty header", {{shared({})}}, "blob backend error: transfer: bad header: record truncated at offset 0: 1 more bytes needed"},
      {"not found", {{shared(TransferHeader::not_found().encode())}}, "blob not found: transfer: holder NotFound"},
      {"16 MiB + 1", {{shared(TransferHeader::found(16'777'217).encode())}},
       "blob backend error: transfer: total_len 16777217 exceeds cap"},
      {"more than total_len", {{shared(TransferHeader::found(4).encode())}, {shared(blob_of(5))}},
       "blob backend error: transfer: holder sent more than total_len"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.what);
    TransferAssembly t(wire::blake3(blob), 9);
    const auto out = feed(t, f.packets);
    ASSERT_TRUE(out.has_value());
    ASSERT_FALSE(out->ok());
    EXPECT_EQ(out->error().text(), f.text);
  }

  // 16 MiB is accepted (the header alone says so: the transfer waits for the bytes).
  TransferAssembly big(wire::blake3(blob), 9);
  // A header of exactly 16 MiB gives no outcome yet and records `total_len`; the assembly then
  // waits for the chunks.
  EXPECT_FALSE(big.on_packet(0, std::vector{shared(TransferHeader::found(16'777'216).encode())}).has_value());
  EXPECT_EQ(big.total_len(), 16'777'216u);

  // Bytes that do not hash to the name.
  TransferAssembly wrong(wire::blake3(blob_of(3)), 9);
  const auto mismatch = feed(wrong, packets_for(blob));
  ASSERT_TRUE(mismatch.has_value());
  // The mismatch names the requested hash first and the hash of the received bytes second.
  EXPECT_EQ(mismatch->error(), BlobError::hash_mismatch(wire::blake3(blob_of(3)), wire::blake3(blob)));
}

TEST(TransferAssembly, ReorderWindowAndDuplicates) {
  const Bytes blob = blob_of(3 * 8000);
  const auto packets = packets_for(blob);  // sequences 0 .. 3
  TransferAssembly t(wire::blake3(blob), 9);
  // The next expected sequence is 0, so 1023 ahead is inside the window and 1024 ahead is not.
  EXPECT_FALSE(t.on_packet(1023, packets[1]).has_value());  // 1,023 ahead: held
  EXPECT_EQ(t.held_packets(), 1u);
  EXPECT_FALSE(t.on_packet(1024, packets[1]).has_value());  // 1,024 ahead: dropped
  EXPECT_EQ(t.held_packets(), 1u);

  TransferAssembly r(wire::blake3(blob), 9);
  EXPECT_FALSE(r.on_packet(2, packets[2]).has_value());
  // A second packet with an already-held sequence is dropped, and the first one kept is what gets
  // assembled.
  EXPECT_FALSE(r.on_packet(2, packets[1]).has_value());  // the sequence is already held: dropped
  EXPECT_FALSE(r.on_packet(0, packets[0]).has_value());
  EXPECT_FALSE(r.on_packet(0, packets[0]).has_value());  // below the next expected: dropped
  EXPECT_FALSE(r.on_packet(1, packets[1]).has_value());
  const auto out = r.on_packet(3, packets[3]);
  ASSERT_TRUE(out.has_value());
  ASSERT_TRUE(out->ok());
  EXPECT_EQ(Bytes((*out)->span().begin(), (*out)->span().end()), blob);
  // Once the outcome is returned, further packets produce nothing.
  EXPECT_FALSE(r.on_packet(4, packets[3]).has_value());  // after the outcome nothing more
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::dataforts

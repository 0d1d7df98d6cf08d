#pragma once
// The sealed session packet: its 68-byte header, the parser for received datagrams, the
// associated data and nonce of the seal, and `open_packet`.
//
//   header (68) | payload (payload_len bytes of u32-length-prefixed events, encrypted) | tag (16)
//
// All integers little-endian. The associated data is header bytes 0..11 and 24..67 (56 bytes),
// byte 6 taken as zero; session_fold and counter stay outside it, the counter is bound through
// the nonce (the session's 32-bit prefix, then the counter as u64). Building packets is in
// packet_builder.hpp; the receive checks that need a session are in packet_receive.hpp.
//
// Nothing here allocates except `open_packet` on a payload it does not hold alone (it copies).

#include "wire/src/codec/fixed.hpp"
#include "wire/src/crypto/crypto_error.hpp"
#include "wire/src/peer_addr.hpp"
#include "wire/src/result.hpp"
#include "wire/src/shared_bytes.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace qel::wire {

inline constexpr std::size_t kHeaderLen = 68;
inline constexpr std::size_t kPacketTagLen = 16;
inline constexpr std::size_t kAadLen = 56;
inline constexpr std::size_t kPacketNonceLen = 12;
inline constexpr std::size_t kMaxPayloadLen = 8108;
inline constexpr std::size_t kMaxPacketLen = kHeaderLen + kMaxPayloadLen + kPacketTagLen;  // 8192
inline constexpr std::size_t MAX_EVENTS_PER_PACKET = 2027;  // 8108 / 4
inline constexpr std::size_t kHeartbeatLen = kHeaderLen + kPacketTagLen;      // 84
inline constexpr uint16_t kPacketMagic = 0x4E45;                              // "EN"
inline constexpr uint8_t kPacketVersion = 1;
inline constexpr uint64_t kNoStream = UINT64_MAX;

inline constexpr uint8_t FLAG_RELIABLE = 0x01;
inline constexpr uint8_t FLAG_HANDSHAKE = 0x10;
inline constexpr uint8_t FLAG_HEARTBEAT = 0x20;
inline constexpr uint8_t FLAG_RELIABLE_START = 0x40;
inline constexpr uint8_t FLAG_STREAM_OPTION = 0x80;

// The header's fields, shared by its encoder, its decoder and the parser.
namespace packet_field {
inline constexpr FixedInt<uint16_t> magic{0};
inline constexpr FixedInt<uint8_t> version{2};
inline constexpr FixedInt<uint8_t> flags{3};
inline constexpr FixedBytes<3> reserved{4};  // zero; its last byte enters the AAD as zero whatever it holds
inline constexpr FixedInt<uint8_t> fragment_flags{7};
inline constexpr FixedInt<uint16_t> subprotocol{8};
inline constexpr FixedInt<uint16_t> delivery_key{10};
inline constexpr FixedInt<uint32_t> session_fold{12};
inline constexpr FixedInt<uint64_t> counter{16};
inline constexpr FixedInt<uint64_t> session_id{24};
inline constexpr FixedInt<uint64_t> stream_id{32};
inline constexpr FixedInt<uint64_t> sequence{40};
inline constexpr FixedInt<uint64_t> sender_tag{48};
inline constexpr FixedBytes<4> reserved_tail{56};  // zero
inline constexpr FixedInt<uint16_t> fragment_id{60};
inline constexpr FixedInt<uint16_t> fragment_offset{62};
inline constexpr FixedInt<uint16_t> payload_len{64};
inline constexpr FixedInt<uint16_t> event_count{66};
static_assert(event_count.end() == kHeaderLen);
}  // namespace packet_field

using HeaderBytes = std::array<uint8_t, kHeaderLen>;
using PacketAad = std::array<uint8_t, kAadLen>;
using PacketNonce = std::array<uint8_t, kPacketNonceLen>;

// Low 32 bits of the session id XOR its high 32 bits: the header's session_fold and the
// session's nonce prefix.
constexpr uint32_t session_fold(uint64_t session_id) {
  return static_cast<uint32_t>(session_id) ^ static_cast<uint32_t>(session_id >> 32);
}

struct ParsedPacket;

struct PacketHeader {
  uint8_t flags = 0;
  uint8_t fragment_flags = 0;
  uint16_t subprotocol = 0;
  uint16_t delivery_key = 0;
  uint32_t session_fold = 0;
  uint64_t counter = 0;
  uint64_t session_id = 0;
  uint64_t stream_id = 0;
  uint64_t sequence = 0;
  uint64_t sender_tag = 0;
  uint16_t fragment_id = 0;
  uint16_t fragment_offset = 0;
  uint16_t payload_len = 0;
  uint16_t event_count = 0;

  // Magic, version 1 and zero reserved bytes included.
  void encode(std::span<uint8_t, kHeaderLen> out) const;
  HeaderBytes encode() const;
  // Reads the fields; does not check magic or version (see `parse`).
  static PacketHeader decode(std::span<const uint8_t, kHeaderLen> bytes);

  // Recognises a received datagram. Refuses (and releases the datagram) when it is shorter than
  // 68 bytes, the magic is not "EN", the version not 1, payload_len above 8108 or event_count
  // above 2027. The payload shares the datagram's buffer. Does not compare the length with
  // payload_len: that is the receive rule's job.
  static std::optional<ParsedPacket> parse(SharedBytes datagram, const PeerAddr& source);
  // Whether `parse` would take these bytes (the same checks, nothing kept).
  static bool recognises(std::span<const uint8_t> datagram) noexcept;

  friend bool operator==(const PacketHeader&, const PacketHeader&) = default;
};

struct ParsedPacket {
  SharedBytes payload;  // every byte after the header, tag included; empty for a 68-byte datagram
  HeaderBytes header_bytes{};
  PeerAddr source;

  PacketHeader header() const { return PacketHeader::decode(header_bytes); }
  uint8_t flags() const { return packet_field::flags.load(header_bytes.data()); }
};

// A data packet once opened: its header as received, where it came from, and the plaintext
// (payload_len bytes of length-prefixed events). Packets held for in-order delivery wait in this
// form.
struct DecryptedPacket {
  PacketHeader header;
  PeerAddr source;
  SharedBytes payload;
};

// The associated data of a sealed packet from its header bytes, byte 6 taken as zero.
PacketAad packet_aad(std::span<const uint8_t, kHeaderLen> header);
PacketNonce packet_nonce(uint32_t nonce_prefix, uint64_t counter);

// Opens a sealed payload (ciphertext then the 16-byte tag) in place when `sealed` is its block's
// only holder, else on a copy. Returns the plaintext (the tag cut off) sharing that buffer, or
// `CryptoError` Decryption: "buffer too small" (under 16 bytes) or "decryption failed" (the tag,
// compared in constant time, does not verify; no plaintext is released).
Result<SharedBytes, CryptoError> open_packet(std::span<const uint8_t, 32> receive_key, uint32_t nonce_prefix,
                                             uint64_t counter, std::span<const uint8_t, kAadLen> aad,
                                             SharedBytes sealed);

// The same over bytes the caller may write (a receive slot no view covers yet): true when the tag
// verified, and the ciphertext before it is then the plaintext. Under 16 bytes, or a tag that does
// not verify, leaves every byte as it was and returns false.
bool open_packet_in_place(std::span<const uint8_t, 32> receive_key, uint32_t nonce_prefix, uint64_t counter,
                          std::span<const uint8_t, kAadLen> aad, std::span<uint8_t> sealed);

}  // namespace qel::wire

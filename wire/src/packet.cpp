/*
 * Encodes and decodes the 68-byte header field by field through the shared packet_field layout,
 * and recognises received datagrams by size, magic, version and bounds before splitting them into
 * a copied header and a payload view on the same buffer. The seal's associated data and nonce come
 * from the header bytes and the session's prefix and counter. Opening verifies the trailing
 * 16-byte tag against them.
 */
#include "wire/src/packet.hpp"

#include "wire/src/crypto/aead.hpp"

#include <cstring>

namespace qel::wire {

namespace {
namespace f = packet_field;
}  // namespace

void PacketHeader::encode(std::span<uint8_t, kHeaderLen> out) const {
  uint8_t* p = out.data();
  // Zeroing first leaves both reserved ranges (bytes 4..6 and 56..59) zero, since no field store
  // touches them.
  std::memset(p, 0, kHeaderLen);
  f::magic.store(p, kPacketMagic);
  f::version.store(p, kPacketVersion);
  f::flags.store(p, flags);
  f::fragment_flags.store(p, fragment_flags);
  f::subprotocol.store(p, subprotocol);
  f::delivery_key.store(p, delivery_key);
  f::session_fold.store(p, session_fold);
  f::counter.store(p, counter);
  f::session_id.store(p, session_id);
  f::stream_id.store(p, stream_id);
  f::sequence.store(p, sequence);
  f::sender_tag.store(p, sender_tag);
  f::fragment_id.store(p, fragment_id);
  f::fragment_offset.store(p, fragment_offset);
  f::payload_len.store(p, payload_len);
  f::event_count.store(p, event_count);
}

HeaderBytes PacketHeader::encode() const {
  HeaderBytes out;
  encode(out);
  return out;
}

// Magic, version and reserved bytes are not read back, so any 68 bytes decode; encoding the result
// writes the constants and zeros instead.
PacketHeader PacketHeader::decode(std::span<const uint8_t, kHeaderLen> bytes) {
  const uint8_t* p = bytes.data();
  PacketHeader h;
  h.flags = f::flags.load(p);
  h.fragment_flags = f::fragment_flags.load(p);
  h.subprotocol = f::subprotocol.load(p);
  h.delivery_key = f::delivery_key.load(p);
  h.session_fold = f::session_fold.load(p);
  h.counter = f::counter.load(p);
  h.session_id = f::session_id.load(p);
  h.stream_id = f::stream_id.load(p);
  h.sequence = f::sequence.load(p);
  h.sender_tag = f::sender_tag.load(p);
  h.fragment_id = f::fragment_id.load(p);
  h.fragment_offset = f::fragment_offset.load(p);
  h.payload_len = f::payload_len.load(p);
  h.event_count = f::event_count.load(p);
  return h;
}

bool PacketHeader::recognises(std::span<const uint8_t> datagram) noexcept {
  // Checked first because every field load reads at a fixed offset up to byte 67.
  if (datagram.size() < kHeaderLen) return false;
  const uint8_t* p = datagram.data();
  if (f::magic.load(p) != kPacketMagic || f::version.load(p) != kPacketVersion) return false;
  return f::payload_len.load(p) <= kMaxPayloadLen && f::event_count.load(p) <= MAX_EVENTS_PER_PACKET;
}

std::optional<ParsedPacket> PacketHeader::parse(SharedBytes datagram, const PeerAddr& source) {
  if (!recognises(datagram.span())) return std::nullopt;
  ParsedPacket parsed{SharedBytes(), HeaderBytes{}, source};
  std::memcpy(parsed.header_bytes.data(), datagram.data(), kHeaderLen);
  parsed.payload = datagram.slice(kHeaderLen, datagram.size() - kHeaderLen);
  // Dropping this reference lets `open_packet` find the payload unique and decrypt it without
  // copying.
  datagram.reset();  // a datagram held alone leaves its payload held alone
  return parsed;
}

// Everything but session_fold and counter, which the nonce binds instead.
PacketAad packet_aad(std::span<const uint8_t, kHeaderLen> header) {
  // With session_fold at 12 and session_id at 24, the AAD is bytes 0..11 (12) then 24..67 (44): 56
  // bytes.
  constexpr std::size_t kHeadLen = f::session_fold.offset;
  constexpr std::size_t kTailAt = f::session_id.offset;
  static_assert(kHeadLen + (kHeaderLen - kTailAt) == kAadLen);
  PacketAad aad;
  std::memcpy(aad.data(), header.data(), kHeadLen);
  // reserved ends at 7, so this zeroes AAD byte 6, which the head copy placed at the same index.
  aad[f::reserved.end() - 1] = 0;
  std::memcpy(aad.data() + kHeadLen, header.data() + kTailAt, kHeaderLen - kTailAt);
  return aad;
}

// Prefix at bytes 0..3, counter at 4..11: 12 bytes, as the static_assert checks.
PacketNonce packet_nonce(uint32_t nonce_prefix, uint64_t counter) {
  constexpr FixedInt<uint32_t> prefix_field{0};
  constexpr FixedInt<uint64_t> counter_field{prefix_field.end()};
  static_assert(counter_field.end() == kPacketNonceLen);
  PacketNonce nonce;
  prefix_field.store(nonce.data(), nonce_prefix);
  counter_field.store(nonce.data(), counter);
  return nonce;
}

Result<SharedBytes, CryptoError> open_packet(std::span<const uint8_t, 32> receive_key, uint32_t nonce_prefix,
                                             uint64_t counter, std::span<const uint8_t, kAadLen> aad,
                                             SharedBytes sealed) {
  if (sealed.size() < kPacketTagLen) return CryptoError::decryption("buffer too small");
  // A buffer with other holders is copied first, since decrypting in place would change bytes they
  // still see.
  if (!sealed.unique()) sealed = SharedBytes::copy_of(sealed.span());
  if (!open_packet_in_place(receive_key, nonce_prefix, counter, aad, sealed.mutable_span())) {
    return CryptoError::decryption("decryption failed");
  }
  // Cuts the tag: a 116-byte sealed payload yields 100 bytes of plaintext in the same buffer.
  sealed.truncate(sealed.size() - kPacketTagLen);
  return sealed;
}

bool open_packet_in_place(std::span<const uint8_t, 32> receive_key, uint32_t nonce_prefix, uint64_t counter,
                          std::span<const uint8_t, kAadLen> aad, std::span<uint8_t> sealed) {
  if (sealed.size() < kPacketTagLen) return false;
  // Only the body before the last 16 bytes is passed as ciphertext, so just those bytes can
  // change.
  const std::size_t body = sealed.size() - kPacketTagLen;
  std::array<uint8_t, kPacketTagLen> tag;
  std::memcpy(tag.data(), sealed.data() + body, kPacketTagLen);
  // Built from the prefix and header counter, so a counter altered in transit makes the tag fail.
  const PacketNonce nonce = packet_nonce(nonce_prefix, counter);
  // The tag is checked before any byte is decrypted, so a failure releases no plaintext.
  return chacha20poly1305_open(receive_key, nonce, aad, sealed.first(body), tag).ok();
}

}  // namespace qel::wire

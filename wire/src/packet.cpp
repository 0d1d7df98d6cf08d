#include "wire/src/packet.hpp"

#include "wire/src/crypto/aead.hpp"
#include "wire/src/codec/fixed.hpp"

#include <cstring>

namespace qel::wire {

void PacketHeader::encode(std::span<uint8_t, kHeaderLen> out) const {
  uint8_t* p = out.data();
  std::memset(p, 0, kHeaderLen);
  store_le<uint16_t>(p + 0, kPacketMagic);
  p[2] = kPacketVersion;
  p[3] = flags;
  p[7] = fragment_flags;
  store_le<uint16_t>(p + 8, subprotocol);
  store_le<uint16_t>(p + 10, delivery_key);
  store_le<uint32_t>(p + 12, session_fold);
  store_le<uint64_t>(p + 16, counter);
  store_le<uint64_t>(p + 24, session_id);
  store_le<uint64_t>(p + 32, stream_id);
  store_le<uint64_t>(p + 40, sequence);
  store_le<uint64_t>(p + 48, sender_tag);
  store_le<uint16_t>(p + 60, fragment_id);
  store_le<uint16_t>(p + 62, fragment_offset);
  store_le<uint16_t>(p + 64, payload_len);
  store_le<uint16_t>(p + 66, event_count);
}

HeaderBytes PacketHeader::encode() const {
  HeaderBytes out;
  encode(out);
  return out;
}

PacketHeader PacketHeader::decode(std::span<const uint8_t, kHeaderLen> bytes) {
  const uint8_t* p = bytes.data();
  PacketHeader h;
  h.flags = p[3];
  h.fragment_flags = p[7];
  h.subprotocol = load_le<uint16_t>(p + 8);
  h.delivery_key = load_le<uint16_t>(p + 10);
  h.session_fold = load_le<uint32_t>(p + 12);
  h.counter = load_le<uint64_t>(p + 16);
  h.session_id = load_le<uint64_t>(p + 24);
  h.stream_id = load_le<uint64_t>(p + 32);
  h.sequence = load_le<uint64_t>(p + 40);
  h.sender_tag = load_le<uint64_t>(p + 48);
  h.fragment_id = load_le<uint16_t>(p + 60);
  h.fragment_offset = load_le<uint16_t>(p + 62);
  h.payload_len = load_le<uint16_t>(p + 64);
  h.event_count = load_le<uint16_t>(p + 66);
  return h;
}

std::optional<ParsedPacket> PacketHeader::parse(SharedBytes datagram, const PeerAddr& source) {
  if (datagram.size() < kHeaderLen) return std::nullopt;
  const uint8_t* p = datagram.data();
  if (load_le<uint16_t>(p) != kPacketMagic || p[2] != kPacketVersion) return std::nullopt;
  if (load_le<uint16_t>(p + 64) > kMaxPayloadLen || load_le<uint16_t>(p + 66) > MAX_EVENTS_PER_PACKET) return std::nullopt;
  ParsedPacket parsed{SharedBytes(), HeaderBytes{}, source};
  std::memcpy(parsed.header_bytes.data(), p, kHeaderLen);
  parsed.payload = datagram.slice(kHeaderLen, datagram.size() - kHeaderLen);
  datagram.reset();  // a datagram held alone leaves its payload held alone
  return parsed;
}

PacketAad packet_aad(std::span<const uint8_t, kHeaderLen> header) {
  PacketAad aad;
  std::memcpy(aad.data(), header.data(), 12);
  aad[6] = 0;
  std::memcpy(aad.data() + 12, header.data() + 24, kHeaderLen - 24);
  return aad;
}

PacketNonce packet_nonce(uint32_t nonce_prefix, uint64_t counter) {
  PacketNonce nonce;
  store_le<uint32_t>(nonce.data(), nonce_prefix);
  store_le<uint64_t>(nonce.data() + 4, counter);
  return nonce;
}

Result<SharedBytes, CryptoError> open_packet(std::span<const uint8_t, 32> receive_key, uint32_t nonce_prefix,
                                             uint64_t counter, std::span<const uint8_t, kAadLen> aad,
                                             SharedBytes sealed) {
  if (sealed.size() < kPacketTagLen) return CryptoError::decryption("buffer too small");
  if (!sealed.unique()) sealed = SharedBytes::copy_of(sealed.span());
  const std::size_t body = sealed.size() - kPacketTagLen;
  std::span<uint8_t> bytes = sealed.mutable_span();
  std::array<uint8_t, kPacketTagLen> tag;
  std::memcpy(tag.data(), bytes.data() + body, kPacketTagLen);
  const PacketNonce nonce = packet_nonce(nonce_prefix, counter);
  // The tag is checked before any byte is decrypted, so a failure releases no plaintext.
  auto opened = chacha20poly1305_open(receive_key, nonce, aad, bytes.first(body), tag);
  if (!opened) return CryptoError::decryption("decryption failed");
  sealed.truncate(body);
  return sealed;
}

}  // namespace qel::wire

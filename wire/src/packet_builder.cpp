/*
 * Writes session datagrams straight into the builder's shared buffer: `reserve` hands out a
 * writable region, `frame` fills the header and takes the next counter, the payload is written or
 * sealed behind it, and `cut` returns the bytes as a slice while moving the fill mark past them.
 * Data packets and heartbeats are sealed with the send key under the builder's prefix and that
 * counter, the header as associated data. Handshake datagrams carry only a header and the message
 * and take no counter.
 */
#include "wire/src/packet_builder.hpp"

#include "wire/src/bug.hpp"
#include "wire/src/codec/fixed.hpp"
#include "wire/src/crypto/aead.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace qel::wire {

namespace {

// A writable region of `need` bytes in the builder's buffer, not seen by any datagram handed out.
std::span<uint8_t> reserve(BuilderState& s, std::size_t need, std::size_t& start) {
  // No datagram still shares the block, so every byte is writable again from the start.
  if (s.datagram.unique()) {
    s.used = 0;  // every datagram cut from this block is gone
  } else if (s.datagram.capacity() - s.used < need) {
    // Every byte gets written; a full datagram's block comes back for reuse once its packets are gone.
    s.datagram = need <= SharedBytes::kReusableCapacity ? SharedBytes::reusable(SharedBytes::kReusableCapacity)
                                                        : SharedBytes::allocate(std::max(kDatagramBufferLen, need));
    s.used = 0;
  }
  // `used` moves only in `cut`, so a reserved region that is never cut is overwritten by the next
  // reserve.
  start = s.used;
  return s.datagram.producer_tail(start).first(need);
}

SharedBytes cut(BuilderState& s, std::size_t start, std::size_t length) {
  // The next reserve starts after this datagram, e.g. start 0 and an 84-byte heartbeat leave used
  // at 84.
  s.used = start + length;
  return s.datagram.slice(start, length);
}

void seal_in_place(const BuilderState& s, uint64_t counter, std::span<uint8_t> packet, std::size_t payload_len) {
  // The header must already be encoded: the AAD is read from these bytes.
  const auto header = packet.first<kHeaderLen>();
  const PacketAad aad = packet_aad(header);
  const PacketNonce nonce = packet_nonce(s.nonce_prefix, counter);
  // Encrypts the payload at bytes 68.. in place and writes the tag right after it; for payload_len
  // 100 the tag is bytes 168..183.
  chacha20poly1305_seal(s.send_key->span(), nonce, aad, packet.subspan(kHeaderLen, payload_len),
                        packet.subspan(kHeaderLen + payload_len).first<kPacketTagLen>());
}

[[noreturn]] void too_many_events(bool subprotocol_form, std::size_t n) {
  if (subprotocol_form) {
    panic(fmt::format("PacketBuilder::build_subprotocol called with {} events; MAX_EVENTS_PER_PACKET is {}", n,
                      MAX_EVENTS_PER_PACKET));
  }
  panic(fmt::format("PacketBuilder::build called with {} events; MAX_EVENTS_PER_PACKET is {}. The batching "
                    "layer must split before calling build().",
                    n, MAX_EVENTS_PER_PACKET));
}

// Reserves the packet, writes its header (taking the one-shot values and the next counter) and
// returns the packet's bytes with its counter; the caller fills the payload and seals.
struct Framed {
  // Header, payload and tag: 68 + payload_len + 16 bytes.
  std::span<uint8_t> packet;
  std::size_t start = 0;
  uint64_t counter = 0;
};

Framed frame(BuilderState& s, const char* name, uint64_t stream_id, uint64_t sequence, std::size_t payload_len,
             std::size_t event_count, uint8_t flags, uint16_t subprotocol) {
  // Checked before reserving or taking a counter; the u16 casts below rely on it and on the
  // callers' event-count check.
  if (payload_len > kMaxPayloadLen) {
    bug("{} called with a {}-byte payload; the largest payload is {} bytes", name, payload_len, kMaxPayloadLen);
  }
  if (s.placeholder) bug("{} called on a handshake-only builder (placeholder key)", name);
  Framed f;
  f.packet = reserve(s, kHeaderLen + payload_len + kPacketTagLen, f.start);

  PacketHeader h;
  h.flags = flags;
  h.fragment_flags = s.fragment_flags;
  h.fragment_id = s.fragment_id;
  h.fragment_offset = s.fragment_offset;
  // Cleared once copied, so the next build carries zeros unless they are set again.
  s.fragment_flags = 0;
  s.fragment_id = s.fragment_offset = 0;
  h.subprotocol = subprotocol;
  h.delivery_key = s.delivery_key;
  h.session_fold = s.nonce_prefix;
  h.session_id = s.session_id;
  h.stream_id = stream_id;
  h.sequence = sequence;
  h.sender_tag = s.sender_tag;
  h.payload_len = static_cast<uint16_t>(payload_len);
  h.event_count = static_cast<uint16_t>(event_count);
  // Taken after every check; the same value goes into the nonce through f.counter.
  h.counter = s.counter->take(s.session_id);
  h.encode(f.packet.first<kHeaderLen>());
  f.counter = h.counter;
  return f;
}

SharedBytes seal_events(PooledBuilder& builder, const char* name, uint64_t stream_id, uint64_t sequence,
                        EventList events, uint8_t flags, uint16_t subprotocol, bool subprotocol_form) {
  BuilderState& s = builder.state();
  if (events.size() > MAX_EVENTS_PER_PACKET) too_many_events(subprotocol_form, events.size());
  // Example: events of 10, 0 and 20 bytes make 4+10 + 4 + 4+20 = 42 bytes.
  const std::size_t payload_len = encoded_events_len(events);
  Framed f = frame(s, name, stream_id, sequence, payload_len, events.size(), flags, subprotocol);
  encode_events(events, f.packet.subspan(kHeaderLen, payload_len));
  seal_in_place(s, f.counter, f.packet, payload_len);
  return cut(s, f.start, f.packet.size());
}

}  // namespace

SharedBytes PacketBuilder::build(PooledBuilder& builder, uint64_t stream_id, uint64_t sequence, EventList events,
                                 uint8_t flags) {
  return seal_events(builder, "PacketBuilder::build", stream_id, sequence, events, flags, 0, false);
}

SharedBytes PacketBuilder::build_subprotocol(PooledBuilder& builder, uint64_t stream_id, uint64_t sequence,
                                             EventList events, uint8_t flags, uint16_t subprotocol) {
  return seal_events(builder, "PacketBuilder::build_subprotocol", stream_id, sequence, events, flags, subprotocol,
                     true);
}

SharedBytes PacketBuilder::build_encoded(PooledBuilder& builder, uint64_t stream_id, uint64_t sequence,
                                         std::span<const uint8_t> payload, uint16_t event_count, uint8_t flags,
                                         uint16_t subprotocol) {
  BuilderState& s = builder.state();
  // The message is chosen by subprotocol, so a subprotocol-0 call reports itself as `build`.
  if (event_count > MAX_EVENTS_PER_PACKET) too_many_events(subprotocol != 0, event_count);
  Framed f = frame(s, "PacketBuilder::build_encoded", stream_id, sequence, payload.size(), event_count, flags,
                   subprotocol);
  const std::span<uint8_t> body = f.packet.subspan(kHeaderLen, payload.size());
  const PacketAad aad = packet_aad(f.packet.first<kHeaderLen>());
  const PacketNonce nonce = packet_nonce(s.nonce_prefix, f.counter);
  // Encrypts from the caller's payload into the datagram body, leaving the source as plaintext,
  // which `rebuild` relies on.
  chacha20poly1305_seal_to(s.send_key->span(), nonce, aad, payload, body,
                           f.packet.subspan(kHeaderLen + payload.size()).first<kPacketTagLen>());
  return cut(s, f.start, f.packet.size());
}

std::size_t encoded_events_len(EventList events) {
  std::size_t len = 0;
  for (const auto& event : events) {
    // Checked per event before adding, so every length fits the u32 prefix encode_events writes.
    if (event.size() > UINT32_MAX) panic("event length exceeds u32::MAX — cannot encode in 4-byte length prefix");
    len += 4 + event.size();
  }
  return len;
}

void encode_events(EventList events, std::span<uint8_t> out) {
  if (out.size() != encoded_events_len(events)) {
    bug("encode_events given {} bytes for a {}-byte payload", out.size(), encoded_events_len(events));
  }
  uint8_t* p = out.data();
  for (const auto& event : events) {
    const auto len = static_cast<uint32_t>(event.size());
    store_le<uint32_t>(p, len);
    // An empty event gets only its zero prefix; skipping memcpy avoids passing a data pointer that
    // may be null.
    if (len != 0) std::memcpy(p + 4, event.data(), len);
    p += 4 + len;
  }
}

SharedBytes PacketBuilder::heartbeat(PooledBuilder& builder) {
  BuilderState& s = builder.state();
  if (s.placeholder) bug("PacketPool::build_heartbeat called on a handshake-only builder (placeholder key)");
  // Heartbeats carry no fragment values, but pending ones are cleared so they do not reach the
  // next built packet.
  s.fragment_flags = 0;
  s.fragment_id = s.fragment_offset = 0;
  std::size_t start = 0;
  std::span<uint8_t> packet = reserve(s, kHeartbeatLen, start);
  PacketHeader h;
  h.flags = FLAG_HEARTBEAT;
  h.session_fold = s.nonce_prefix;
  h.session_id = s.session_id;
  h.counter = s.counter->take(s.session_id);
  h.encode(packet.first<kHeaderLen>());
  // payload_len 0: the tag fills bytes 68..83, making the 84-byte datagram.
  seal_in_place(s, h.counter, packet, 0);
  return cut(s, start, kHeartbeatLen);
}

namespace {

void check_handshake_message(std::size_t len) {
  if (len > kMaxPayloadLen) {
    bug("build_handshake_packet called with a {}-byte message; the largest is {} bytes", len, kMaxPayloadLen);
  }
}

void encode_handshake(std::span<uint8_t> packet, std::span<const uint8_t> noise_message) {
  PacketHeader h;
  h.flags = FLAG_HANDSHAKE;
  h.payload_len = static_cast<uint16_t>(noise_message.size());
  h.encode(packet.first<kHeaderLen>());
  // Session fields and counter stay zero and no tag follows: this header is not sealed.
  if (!noise_message.empty()) std::memcpy(packet.data() + kHeaderLen, noise_message.data(), noise_message.size());
}

}  // namespace

SharedBytes build_handshake_packet(PooledBuilder& builder, std::span<const uint8_t> noise_message) {
  BuilderState& s = builder.state();
  // No placeholder check and no counter taken, so this works on the handshake-only builder and
  // leaves the nonce sequence untouched.
  check_handshake_message(noise_message.size());
  std::size_t start = 0;
  const std::size_t total = kHeaderLen + noise_message.size();
  std::span<uint8_t> packet = reserve(s, total, start);
  encode_handshake(packet.first(total), noise_message);
  return cut(s, start, total);
}

void write_handshake_packet(std::span<uint8_t> out, std::span<const uint8_t> noise_message) {
  check_handshake_message(noise_message.size());
  // The size must be exact: 68 + n bytes, e.g. 100 for a 32-byte message.
  if (out.size() != kHeaderLen + noise_message.size()) {
    bug("write_handshake_packet given {} bytes for a {}-byte message", out.size(), noise_message.size());
  }
  encode_handshake(out, noise_message);
}

}  // namespace qel::wire

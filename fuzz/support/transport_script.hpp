#pragma once
// A script of datagrams received on one session, for the targets that reach the transport with
// working keys (the packet target with fixed keys, the Noise target with the keys of a handshake
// it completed).
//
// `receiver` is one end of a session and `send_key` the other end's packet send key; `builder`,
// when given, is that other end's session, whose pool builds packets and heartbeats (when absent,
// they are sealed by hand in the same layout). Up to 32 steps, each a byte that picks one of:
//   0 raw datagram bytes (a piece);
//   1 a packet of fuzz-chosen events, stream, sequence, flags, subprotocol and fragment values;
//   2 a packet sealed by hand under the send key with fuzz-chosen header fields, counter and
//     plaintext (the plaintext need not be well-formed events);
//   3 a heartbeat;
//   4 one of the datagrams sent before, again (a replay);
//   5 one of those with a fuzz-chosen byte changed.
//
// A session made for one input leaves its pool's builder states in the thread's cache until a later
// prune, which the fuzzer's leak check would take for a leak on every input: so a target that
// builds through a pool keeps that session for the whole run, and the receiver (whose pool is
// never used) is made fresh for each input.
//
// Checked on every step: an accepted packet's counter is one the replay window may accept (a
// model of the window: never twice, never older than 1024 below the highest), and an authentic
// packet (1 to 4) is accepted exactly when the model and the length rule say so. An accepted
// packet yields the plaintext that was sealed; its events are split as the format says, and a
// built packet splits back into exactly its events.

#include "fuzz/support/fuzz_input.hpp"
#include "wire/src/crypto/aead.hpp"
#include "wire/src/packet.hpp"
#include "wire/src/packet_builder.hpp"
#include "wire/src/packet_receive.hpp"
#include "wire/src/peer_session.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <vector>

namespace qel::fuzzing {

// The replay window as its contract states it.
class ReplayModel {
 public:
  bool would_accept(uint64_t counter) const {
    if (counter == UINT64_MAX || next_ == UINT64_MAX) return false;
    if (counter >= next_) return true;
    if (next_ - 1 - counter >= wire::ReplayWindow::kWindowBits) return false;
    return !accepted_.contains(counter);
  }
  void accept(uint64_t counter) {
    accepted_.insert(counter);
    if (counter >= next_) next_ = counter + 1;
  }

 private:
  std::set<uint64_t> accepted_;
  uint64_t next_ = 0;
};

// The events of a plaintext: u32 little-endian lengths, each followed by that many bytes. Nothing
// when a length runs past the end. This is the receive side's reading of a data packet's payload.
inline std::optional<std::vector<std::span<const uint8_t>>> split_events(std::span<const uint8_t> plain) {
  std::vector<std::span<const uint8_t>> events;
  std::size_t at = 0;
  while (at < plain.size()) {
    if (plain.size() - at < 4) return std::nullopt;
    uint32_t len = 0;
    std::memcpy(&len, plain.data() + at, 4);
    at += 4;
    if (len > plain.size() - at) return std::nullopt;
    events.push_back(plain.subspan(at, len));
    at += len;
  }
  return events;
}

class TransportScript {
 public:
  TransportScript(wire::PeerSession* builder, wire::PeerSession& receiver, const wire::SessionKey& send_key)
      : builder_(builder), receiver_(receiver), send_key_(send_key) {}

  void run(FuzzInput& in) {
    for (int step = 0; step < 32 && !in.empty(); ++step) one(in);
  }

 private:
  struct Sent {
    std::vector<uint8_t> datagram;
    std::vector<uint8_t> plaintext;
    bool heartbeat = false;
  };

  void one(FuzzInput& in) {
    const uint8_t kind = in.u8() % 6;
    std::vector<uint8_t> datagram;
    std::optional<std::vector<uint8_t>> plaintext;  // set for authentic packets
    std::vector<std::vector<uint8_t>> events;       // set for built packets
    bool heartbeat = false;
    switch (kind) {
      case 0: {
        const auto raw = in.piece();
        datagram.assign(raw.begin(), raw.end());
        break;
      }
      case 1: {
        const int count = in.u8() % 4;
        for (int i = 0; i < count; ++i) {
          const auto e = in.piece();
          events.emplace_back(e.begin(), e.end());
        }
        std::vector<std::span<const uint8_t>> spans(events.begin(), events.end());
        std::size_t total = 0;
        for (const auto& e : events) total += 4 + e.size();
        if (total > wire::kMaxPayloadLen) return;
        const uint64_t stream = in.le<uint64_t>();
        const uint64_t sequence = in.le<uint64_t>();
        const uint8_t flags = in.u8() & ~(wire::FLAG_HANDSHAKE | wire::FLAG_HEARTBEAT);
        const uint16_t subprotocol = in.le<uint16_t>();
        const bool fragment = (in.u8() & 1) != 0;
        const uint16_t fragment_id = fragment ? in.le<uint16_t>() : 0;
        const uint16_t fragment_offset = fragment ? in.le<uint16_t>() : 0;
        const uint8_t fragment_flags = fragment ? in.u8() : 0;
        plaintext.emplace();
        for (const auto& e : events) {
          const uint32_t len = static_cast<uint32_t>(e.size());
          const auto* l = reinterpret_cast<const uint8_t*>(&len);
          plaintext->insert(plaintext->end(), l, l + 4);
          plaintext->insert(plaintext->end(), e.begin(), e.end());
        }
        if (builder_ != nullptr) {
          auto b = builder_->pool().acquire();
          if (fragment) b.set_fragment(fragment_id, fragment_offset, fragment_flags);
          const auto built = wire::PacketBuilder::build_subprotocol(b, stream, sequence, spans, flags, subprotocol);
          datagram.assign(built.span().begin(), built.span().end());
        } else {
          wire::PacketHeader h;
          h.flags = flags;
          h.fragment_flags = fragment_flags;
          h.subprotocol = subprotocol;
          h.stream_id = stream;
          h.sequence = sequence;
          h.fragment_id = fragment_id;
          h.fragment_offset = fragment_offset;
          h.event_count = static_cast<uint16_t>(events.size());
          datagram = seal(h, *plaintext);
        }
        break;
      }
      case 2: {
        wire::PacketHeader h;
        h.flags = in.u8();
        h.fragment_flags = in.u8();
        h.subprotocol = in.le<uint16_t>();
        h.delivery_key = in.le<uint16_t>();
        h.counter = (in.u8() & 1) ? in.le<uint64_t>() : counter_ + in.le<uint16_t>() % 2048 - 1024;
        h.stream_id = in.le<uint64_t>();
        h.sequence = in.le<uint64_t>();
        h.sender_tag = in.le<uint64_t>();
        h.fragment_id = in.le<uint16_t>();
        h.fragment_offset = in.le<uint16_t>();
        h.event_count = in.le<uint16_t>();
        const auto plain = in.piece();
        const uint16_t claimed = in.le<uint16_t>();
        h.payload_len = (claimed & 1) ? static_cast<uint16_t>(claimed >> 1) : static_cast<uint16_t>(plain.size());
        counter_ = h.counter;
        plaintext.emplace(plain.begin(), plain.end());
        datagram = seal(h, *plaintext, false);
        break;
      }
      case 3: {
        plaintext.emplace();
        if (builder_ != nullptr) {
          const auto hb = builder_->pool().build_heartbeat();
          datagram.assign(hb.span().begin(), hb.span().end());
        } else {
          wire::PacketHeader h;
          h.flags = wire::FLAG_HEARTBEAT;
          datagram = seal(h, *plaintext);
        }
        heartbeat = true;
        break;
      }
      default: {
        if (sent_.empty()) return;
        const Sent& earlier = sent_[in.u8() % sent_.size()];
        datagram = earlier.datagram;
        plaintext = earlier.plaintext;
        heartbeat = earlier.heartbeat;
        if (kind == 5) {
          const std::size_t at = in.le<uint16_t>() % datagram.size();
          const uint8_t mask = in.u8();
          datagram[at] ^= mask;
          if (mask != 0) plaintext.reset();
        }
        break;
      }
    }
    receive(datagram, plaintext, kind == 1 ? &events : nullptr, heartbeat);
    if (plaintext && sent_.size() < 16) sent_.push_back(Sent{datagram, *plaintext, heartbeat});
  }

  // The datagram of `h` with `plaintext` sealed under the send key: the session fields filled in,
  // and the next counter and the plaintext's length too when `fill` (else they stay as given).
  std::vector<uint8_t> seal(wire::PacketHeader h, const std::vector<uint8_t>& plaintext, bool fill = true) {
    h.session_id = receiver_.session_id();
    h.session_fold = wire::session_fold(h.session_id);
    if (fill) {
      h.counter = ++counter_;
      h.payload_len = static_cast<uint16_t>(plaintext.size());
    }
    std::vector<uint8_t> datagram(wire::kHeaderLen + plaintext.size() + wire::kPacketTagLen);
    h.encode(std::span<uint8_t, wire::kHeaderLen>(datagram.data(), wire::kHeaderLen));
    std::copy(plaintext.begin(), plaintext.end(), datagram.begin() + wire::kHeaderLen);
    const auto aad = wire::packet_aad(std::span<const uint8_t, wire::kHeaderLen>(datagram.data(), wire::kHeaderLen));
    const auto nonce = wire::packet_nonce(wire::session_fold(h.session_id), h.counter);
    wire::chacha20poly1305_seal(
        send_key_.span(), nonce, aad, std::span<uint8_t>(datagram.data() + wire::kHeaderLen, plaintext.size()),
        std::span<uint8_t, wire::kPacketTagLen>(datagram.data() + wire::kHeaderLen + plaintext.size(),
                                                wire::kPacketTagLen));
    return datagram;
  }

  void receive(const std::vector<uint8_t>& datagram, const std::optional<std::vector<uint8_t>>& plaintext,
               const std::vector<std::vector<uint8_t>>* built_events, bool heartbeat) {
    const auto from = receiver_.peer_addr();
    auto parsed = wire::PacketHeader::parse(wire::SharedBytes::copy_of(datagram), from);
    if (!parsed) {
      if (plaintext && datagram.size() >= wire::kHeaderLen) {
        const auto h = wire::PacketHeader::decode(std::span<const uint8_t, wire::kHeaderLen>(datagram.data(), wire::kHeaderLen));
        // Authentic packets fail to parse only for their header's limits.
        if (h.payload_len <= wire::kMaxPayloadLen && h.event_count <= wire::MAX_EVENTS_PER_PACKET) __builtin_trap();
      }
      return;
    }
    const wire::PacketHeader h = parsed->header();
    const bool would = model_.would_accept(h.counter);
    if (heartbeat) {
      const bool accepted = wire::accept_heartbeat(receiver_, *parsed, ++now_);
      if ((accepted && !would) || (plaintext && accepted != would)) __builtin_trap();
      if (accepted) model_.accept(h.counter);
      return;
    }
    const bool length_ok = (h.flags & (wire::FLAG_HANDSHAKE | wire::FLAG_HEARTBEAT)) != 0 ||
                           parsed->payload.size() == static_cast<std::size_t>(h.payload_len) + wire::kPacketTagLen;
    auto plain = wire::accept_data_packet(receiver_, std::move(*parsed), ++now_);
    if (!plain) {
      if (plaintext && would && length_ok) __builtin_trap();
      return;
    }
    if (!would) __builtin_trap();  // the window took a counter it must refuse
    model_.accept(h.counter);
    if (receiver_.last_receive_ns() != now_) __builtin_trap();
    if (plaintext && !std::equal(plain->span().begin(), plain->span().end(), plaintext->begin(), plaintext->end())) {
      __builtin_trap();
    }
    const auto split = split_events(plain->span());
    if (built_events) {
      const auto& events = *built_events;
      if (!split || split->size() != events.size() || h.event_count != events.size()) __builtin_trap();
      for (std::size_t i = 0; i < events.size(); ++i) {
        if (!std::equal((*split)[i].begin(), (*split)[i].end(), events[i].begin(), events[i].end())) __builtin_trap();
      }
    }
  }

  wire::PeerSession* builder_;
  wire::PeerSession& receiver_;
  const wire::SessionKey& send_key_;
  ReplayModel model_;
  std::vector<Sent> sent_;
  uint64_t counter_ = 1024;
  uint64_t now_ = 1;
};

}  // namespace qel::fuzzing

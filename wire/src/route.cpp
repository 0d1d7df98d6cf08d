/*
 * Builds and checks the route header and route-hop frames. A frame is written field by field, with
 * its route header encoded in place and its payload copied after it, and is then tagged over those
 * written bytes. Verification follows the same layout: it checks length and magic, parses the
 * header, recomputes the tag over the frame's own bytes and compares it with the frame's last 16
 * bytes. Only then does it record the sequence in the session's replay window, whose 128-bit
 * record is shifted as higher sequences arrive.
 */
#include "wire/src/route.hpp"

#include "wire/src/bug.hpp"
#include "wire/src/crypto/blake2s.hpp"
#include "wire/src/labels.hpp"

#include <cstring>

namespace qel::wire {

namespace {

namespace rf = route_field;
namespace hf = route_hop_field;

// Received flags keep only these bits, so 0xA7 parses as 0x07; encode writes flags as given.
constexpr uint8_t kRouteFlagsKept = 0x0F;

}  // namespace

void RouteHeader::encode(std::span<uint8_t, kRouteHeaderLen> out) const {
  uint8_t* p = out.data();
  rf::magic.store(p, kRouteMagic);
  rf::ttl.store(p, ttl);
  rf::hop_count.store(p, hop_count);
  rf::flags.store(p, flags);
  rf::reserved.store(p, reserved);
  rf::source.store(p, source);
  rf::destination.store(p, destination);
}

std::array<uint8_t, kRouteHeaderLen> RouteHeader::encode() const {
  std::array<uint8_t, kRouteHeaderLen> out;
  encode(out);
  return out;
}

std::optional<RouteHeader> RouteHeader::parse(std::span<const uint8_t> bytes) {
  // The size test comes first so the magic is never read past a short buffer.
  if (bytes.size() < kRouteHeaderLen || rf::magic.load(bytes.data()) != kRouteMagic) return std::nullopt;
  const uint8_t* p = bytes.data();
  RouteHeader h;
  h.ttl = rf::ttl.load(p);
  h.hop_count = rf::hop_count.load(p);
  h.flags = rf::flags.load(p) & kRouteFlagsKept;
  h.reserved = rf::reserved.load(p);
  h.source = rf::source.load(p);
  h.destination = rf::destination.load(p);
  return h;
}

RouteHopTag route_hop_tag(std::span<const uint8_t, 32> key, uint64_t session_id, uint64_t sequence,
                          std::span<const uint8_t, kRouteHeaderLen> route_header, std::span<const uint8_t> payload) {
  // The two ids are laid out as 16 bytes: the session id at offset 0 and the sequence at offset 8.
  constexpr FixedInt<uint64_t> session_field{0};
  constexpr FixedInt<uint64_t> sequence_field{session_field.end()};
  uint8_t ids[sequence_field.end()];
  session_field.store(ids, session_id);
  sequence_field.store(ids, sequence);
  Blake2s hasher(key);
  // Sender and receiver must hash the same parts in this order; the label comes first.
  hasher.update(labels::bytes(labels::kRouteHopTag)).update(ids).update(route_header).update(payload);
  const Blake2sDigest digest = hasher.finalize();
  RouteHopTag tag;
  // The 32-byte digest is cut to its first 16 bytes.
  std::memcpy(tag.data(), digest.data(), kRouteHopTagLen);
  return tag;
}

std::optional<std::size_t> encode_route_hop_frame(std::span<const uint8_t, 32> send_key, uint64_t session_id,
                                                  uint64_t sequence, const RouteHeader& header,
                                                  std::span<const uint8_t> payload, std::span<uint8_t> out) {
  // An oversized payload returns before anything is written; the largest frame is 52 + 8140 = 8192
  // bytes.
  if (payload.size() > kRouteHopMaxPayload) return std::nullopt;
  const std::size_t len = kRouteHopOverhead + payload.size();
  if (out.size() < len) bug("route-hop frame of {} bytes given a {}-byte buffer", len, out.size());
  uint8_t* p = out.data();
  hf::magic.store(p, kRouteHopMagic);
  hf::session_id.store(p, session_id);
  hf::sequence.store(p, sequence);
  // The header is encoded straight into the frame, so the tag covers exactly the bytes sent.
  const auto route_header = hf::route_header.view(p);
  header.encode(route_header);
  if (!payload.empty()) std::memcpy(p + hf::kPayloadAt, payload.data(), payload.size());
  const RouteHopTag tag = route_hop_tag(send_key, session_id, sequence, route_header, payload);
  std::memcpy(p + hf::kPayloadAt + payload.size(), tag.data(), kRouteHopTagLen);
  return len;
}

// --- RouteHopWindow ----------------------------------------------------------------------------

bool RouteHopWindow::try_take() noexcept {
  uint8_t expected = 0;
  return busy_.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed);
}

void RouteHopWindow::release() noexcept { busy_.store(0, std::memory_order_release); }

bool RouteHopWindow::record(uint64_t s) noexcept {
  if (!initialised_) {
    highest_ = s;
    initialised_ = 1;
    return true;
  }
  // Age 0 is the highest itself, a repeat. For highest 200, sequence 72 (age 128) is checked in
  // bit 63 of older_, and 71 is refused.
  if (s <= highest_) {
    const uint64_t age = highest_ - s;
    if (age == 0 || age > 128) return false;
    // Ages 1..64 map to bit age - 1 of recent_, and ages 65..128 to bit age - 65 of older_.
    uint64_t& word = age <= 64 ? recent_ : older_;
    const uint64_t bit = uint64_t{1} << ((age - 1) % 64);
    if (word & bit) return false;
    word |= bit;
    return true;
  }
  const uint64_t d = s - highest_;
  // Shift the 128-bit record (older:recent) up by d, then mark the old highest at age d.
  if (d >= 129) {
    recent_ = older_ = 0;
  } else {
    // A jump of 128 clears both words; the old highest then lands in bit 63 of older_.
    if (d >= 128) {
      older_ = recent_ = 0;
    } else if (d >= 64) {
      // For d of 64..127, recent_ bit k - 1 moves to older_ bit k - 1 + d - 64; the old older_
      // bits fall out.
      older_ = d == 64 ? recent_ : recent_ << (d - 64);
      recent_ = 0;
    } else {
      // Here d is 1..63, so both shift counts stay below 64; the top d bits of recent_ carry into
      // older_.
      older_ = (older_ << d) | (recent_ >> (64 - d));
      recent_ <<= d;
    }
    // The old highest now sits at age d. From 10, a jump to 13 sets recent_ bit 2.
    if (d <= 64) {
      recent_ |= uint64_t{1} << (d - 1);
    } else {
      older_ |= uint64_t{1} << (d - 65);
    }
  }
  highest_ = s;
  return true;
}

RouteHopWindow::Verdict RouteHopWindow::check_and_update(uint64_t sequence) {
  // A busy window drops the frame without recording its sequence.
  if (!try_take()) return Verdict::Busy;
  const bool ok = record(sequence);
  release();
  return ok ? Verdict::Accepted : Verdict::Replayed;
}

// --- Verification ------------------------------------------------------------------------------

std::optional<uint64_t> route_hop_session_id(std::span<const uint8_t> frame) {
  // The session id is read without checking the tag; it only selects the session.
  if (frame.size() < kRouteHopOverhead || hf::magic.load(frame.data()) != kRouteHopMagic) return std::nullopt;
  return hf::session_id.load(frame.data());
}

RouteHopCheck verify_route_hop_frame(std::span<const uint8_t, 32> receive_key, RouteHopWindow& window,
                                     std::span<const uint8_t> frame) {
  RouteHopCheck check;
  if (frame.size() < kRouteHopOverhead || hf::magic.load(frame.data()) != kRouteHopMagic) {
    check.outcome = RouteHopCheck::Outcome::NotRouteHop;
    return check;
  }
  const uint8_t* p = frame.data();
  const auto header_bytes = hf::route_header.view(p);
  auto header = RouteHeader::parse(header_bytes);
  if (!header) {
    check.outcome = RouteHopCheck::Outcome::BadRouteMagic;
    return check;
  }
  const uint64_t session_id = hf::session_id.load(p);
  const uint64_t sequence = hf::sequence.load(p);
  // The payload lies between the header and the tag and is frame.size() - 52 bytes long.
  const auto payload = frame.subspan(hf::kPayloadAt, frame.size() - kRouteHopOverhead);
  const RouteHopTag expected = route_hop_tag(receive_key, session_id, sequence, header_bytes, payload);
  if (!ct_equal(expected, frame.last(kRouteHopTagLen))) {
    check.outcome = RouteHopCheck::Outcome::BadTag;
    return check;
  }
  // The window is touched only after the tag matched, so a frame with a bad tag marks no sequence.
  switch (window.check_and_update(sequence)) {
    case RouteHopWindow::Verdict::Busy: check.outcome = RouteHopCheck::Outcome::WindowBusy; return check;
    case RouteHopWindow::Verdict::Replayed: check.outcome = RouteHopCheck::Outcome::Replayed; return check;
    case RouteHopWindow::Verdict::Accepted: break;
  }
  check.outcome = RouteHopCheck::Outcome::Accepted;
  check.payload = payload;
  check.session_id = session_id;
  check.sequence = sequence;
  check.header = *header;
  return check;
}

}  // namespace qel::wire

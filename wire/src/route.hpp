#pragma once
// The route header of routed datagrams, and route-hop frames between two nodes that share a
// session.
//
// RouteHeader (18 bytes, little-endian): u16 magic 0x5452 ("RT"), ttl, hop count, route flags
// (receivers keep the low 4 bits), a reserved byte carried unchanged, u32 source (low 32 bits of
// the sender's node id), u64 destination node id.
//
// RouteHopFrame (52 + n bytes): u16 magic 0x5248 ("HR"), u64 session id, u64 frame sequence, the
// route header, n payload bytes (n <= 8140), then a 16-byte tag: the first 16 bytes of BLAKE2s-256
// keyed with the session's route-hop key over (label || session id || sequence || route header ||
// payload). Each session keeps a 128-entry replay window for received frames; one verifier at a
// time may update it (it takes the window's busy byte) and any other gives up with outcome 4.
//
// Nothing here allocates. The verifier hands the payload out as a view into the frame.

#include "wire/src/codec/fixed.hpp"
#include "wire/src/crypto/secure_memory.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace qel::wire {

inline constexpr std::size_t kRouteHeaderLen = 18;
inline constexpr uint16_t kRouteMagic = 0x5452;  // "RT"
inline constexpr uint8_t kHandshakeTtl = 16;
inline constexpr std::size_t kRouteHopOverhead = 52;
inline constexpr std::size_t kRouteHopMaxPayload = 8140;
inline constexpr uint16_t kRouteHopMagic = 0x5248;  // "HR"
inline constexpr std::size_t kRouteHopTagLen = 16;

namespace route_field {
inline constexpr FixedInt<uint16_t> magic{0};
inline constexpr FixedInt<uint8_t> ttl{2};
inline constexpr FixedInt<uint8_t> hop_count{3};
inline constexpr FixedInt<uint8_t> flags{4};
inline constexpr FixedInt<uint8_t> reserved{5};
inline constexpr FixedInt<uint32_t> source{6};
inline constexpr FixedInt<uint64_t> destination{10};
static_assert(destination.end() == kRouteHeaderLen);
}  // namespace route_field

// The fixed head of a route-hop frame; the payload follows it and the tag ends the frame.
namespace route_hop_field {
inline constexpr FixedInt<uint16_t> magic{0};
inline constexpr FixedInt<uint64_t> session_id{2};
inline constexpr FixedInt<uint64_t> sequence{10};
inline constexpr FixedBytes<kRouteHeaderLen> route_header{18};
inline constexpr std::size_t kPayloadAt = route_header.end();
static_assert(kPayloadAt + kRouteHopTagLen == kRouteHopOverhead);
}  // namespace route_hop_field

struct RouteHeader {
  uint8_t ttl = 0;
  uint8_t hop_count = 0;
  uint8_t flags = 0;
  uint8_t reserved = 0;
  uint32_t source = 0;
  uint64_t destination = 0;

  void encode(std::span<uint8_t, kRouteHeaderLen> out) const;
  std::array<uint8_t, kRouteHeaderLen> encode() const;
  // The first 18 bytes of `bytes`, when they are there and start with the magic; the route flags
  // masked to their low 4 bits.
  static std::optional<RouteHeader> parse(std::span<const uint8_t> bytes);

  friend bool operator==(const RouteHeader&, const RouteHeader&) = default;
};

using RouteHopTag = std::array<uint8_t, kRouteHopTagLen>;

RouteHopTag route_hop_tag(std::span<const uint8_t, 32> key, uint64_t session_id, uint64_t sequence,
                          std::span<const uint8_t, kRouteHeaderLen> route_header, std::span<const uint8_t> payload);

// Lays a tagged frame out in `out` and returns its length (52 + payload size). Payloads over 8140
// bytes are not framed (nothing is written; nullopt). `out` must hold the frame (fatal otherwise).
std::optional<std::size_t> encode_route_hop_frame(std::span<const uint8_t, 32> send_key, uint64_t session_id,
                                                  uint64_t sequence, const RouteHeader& header,
                                                  std::span<const uint8_t> payload, std::span<uint8_t> out);

// The receive-side replay window of one session's route-hop frames: the highest sequence accepted
// and a 128-bit record of the ones below it.
class RouteHopWindow {
 public:
  enum class Verdict { Accepted, Replayed, Busy };

  // Takes the busy byte, checks and records `sequence`, releases the byte.
  Verdict check_and_update(uint64_t sequence);

  // The busy byte: `try_take` is the compare-and-swap 0 -> 1 a verifier does; `release` gives it
  // back. Exposed for tests that hold the window while another frame arrives.
  bool try_take() noexcept;
  void release() noexcept;

  uint64_t highest() const noexcept { return highest_; }

 private:
  bool record(uint64_t sequence) noexcept;

  uint64_t highest_ = 0;
  uint64_t recent_ = 0;  // bit k - 1: sequence highest - k accepted, k = 1..64
  uint64_t older_ = 0;   // bit k - 65: sequence highest - k accepted, k = 65..128
  std::atomic<uint8_t> busy_{0};
  uint8_t initialised_ = 0;
};

struct RouteHopCheck {
  enum class Outcome : uint8_t {
    NotRouteHop = 0,     // shorter than 52 bytes or not "HR"
    BadRouteMagic = 1,   // the embedded route header is not "RT"
    BadTag = 2,
    Replayed = 3,        // replayed or too old
    WindowBusy = 4,      // another verifier holds the window; the frame is dropped
    Accepted = 5,
  };

  Outcome outcome = Outcome::NotRouteHop;
  // Set when accepted:
  std::span<const uint8_t> payload;  // a view into the frame
  uint64_t session_id = 0;
  uint64_t sequence = 0;
  RouteHeader header;

  bool accepted() const noexcept { return outcome == Outcome::Accepted; }
  uint8_t code() const noexcept { return static_cast<uint8_t>(outcome); }
};

// The frame's session id as written at offset 2, when the frame is long enough and says "HR";
// the receive path finds the session by it before verifying.
std::optional<uint64_t> route_hop_session_id(std::span<const uint8_t> frame);

RouteHopCheck verify_route_hop_frame(std::span<const uint8_t, 32> receive_key, RouteHopWindow& window,
                                     std::span<const uint8_t> frame);

}  // namespace qel::wire

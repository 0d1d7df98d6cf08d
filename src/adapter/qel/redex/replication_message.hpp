#pragma once
// The messages of channel replication as the store produces and consumes them: a member's
// heartbeat, a follower's request, the leader's batch of consecutive events, and the leader's
// refusal. Plain values; their bytes are replication_codec.hpp's.

#include "wire/src/channel/channel_id.hpp"
#include "wire/src/shared_bytes.hpp"

#include <algorithm>
#include <optional>
#include <cstdint>
#include <string>
#include <vector>

namespace qel::redex {

// Traffic class 1: a request that may use only the background share of the budget.
inline constexpr uint8_t kBackgroundClass = 1;

// A member's presence: the end of its log and its role for the channel (0 leader, 1 follower,
// 2 candidate, 3 stopped).
struct Heartbeat {
  wire::ChannelId channel;
  uint64_t next_seq = 0;       // one past the sender's last event
  uint64_t wall_clock_ms = 0;  // informational; receivers ignore it
  uint8_t role = 0;

  friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
};

// A follower's request. The checked form (type 36, sent only to a leader that announces the
// checked-replication tag) also carries the digest of the follower's events in
// [digest_from, since_seq) (prefix_digest.hpp): the leader serves it only when its own events there
// give the same digest, and otherwise answers `Diverged`. The plain form (type 32) is what every
// node speaks; a leader serves it unchecked.
struct SyncRequest {
  wire::ChannelId channel;
  uint64_t since_seq = 0;   // first sequence wanted
  uint64_t request_id = 0;  // echoed in the answer
  uint32_t max_bytes = 0;   // byte budget of the batch; 0 means the largest
  uint8_t traffic_class = 0;  // 1 background, 2 priority, anything else normal
  bool checked = false;       // the checked form, with the two fields below (0 otherwise)
  uint64_t digest_from = 0;
  uint64_t digest = 0;

  friend bool operator==(const SyncRequest&, const SyncRequest&) = default;
};

struct SyncEntry {
  uint64_t seq = 0;
  wire::SharedBytes payload;

  // Equal sequence and equal payload bytes.
  friend bool operator==(const SyncEntry& a, const SyncEntry& b) {
    return a.seq == b.seq && std::ranges::equal(a.payload.span(), b.payload.span());
  }
};

struct SyncResponse {
  std::vector<SyncEntry> entries;  // consecutive sequence numbers
  wire::ChannelId channel;
  uint64_t start_seq = 0;       // the first entry's sequence, or the request's since_seq
  uint64_t first_retained = 0;  // the oldest event the leader holds, 0 when none
  uint64_t request_id = 0;

  friend bool operator==(const SyncResponse&, const SyncResponse&) = default;
};

// Reasons 1 to 4 are every node's; the others answer only a checked request.
enum class RefusalReason : uint8_t {
  NotLeader = 1,
  // The follower asked for events this leader does not hold; `first_retained` is its first. In
  // answer to a checked request whose digest range starts before the leader's unbroken run of
  // events, it names where that run starts: the follower compares from there.
  OutOfRange = 2,
  Throttled = 3,
  ChannelMismatch = 4,
  // The first event asked for failed its checksum on the leader: retrying the same request will
  // not help until the leader's copy is repaired.
  Corrupt = 5,
  // (6 is not used.)
  // The follower's log differs from the leader's: `first_retained` carries the sequence at or
  // before which they differ (the leader's end when the follower asked from past it, else the
  // follower's event just before `since_seq`).
  Diverged = 7,
  // The first event asked for is larger than any response may carry: `first_retained` carries its
  // sequence. The follower counts it and stops asking this leader for a while.
  TooLarge = 8,
};

// The highest reason every node speaks.
inline constexpr uint8_t kPlainRefusalReasonLimit = 4;

struct SyncRefusal {
  std::string text;
  wire::ChannelId channel;
  uint64_t since_seq = 0;
  uint64_t first_retained = 0;
  uint64_t request_id = 0;
  RefusalReason reason = RefusalReason::OutOfRange;

  friend bool operator==(const SyncRefusal&, const SyncRefusal&) = default;
};

}  // namespace qel::redex

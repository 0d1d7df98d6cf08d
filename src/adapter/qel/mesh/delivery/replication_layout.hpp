#pragma once
// The byte layout of the four event-log replication messages (subprotocol 0x0E00), one table for
// the node's receive checks and the store's encoder and decoder. Every message starts with the
// same 35-byte head: the subprotocol word, the type byte and the channel id. Integers are
// little-endian.
//
//   offset  Heartbeat (34)   SyncRequest (32)   SyncResponse (33)   SyncRefusal (35)
//   35      next_seq u64     since_seq u64      start_seq u64       since_seq u64
//   43      role u8          max_bytes u32      first_retained u64  reason u8
//   44      wall_ms u64                                             first_retained u64
//   47                       request_id u64
//   51                                          request_id u64
//   52                                                              request_id u64
//   55                       class u8
//   59                                          entry count u32
//   60                                                              text length u16
//   62                                                              text
//   63                                          entries: seq u64, length u32, payload
// Lengths: heartbeat 52, request 56 (55 without the class byte), response 63 + entries, refusal
// 62 + text.
//
// Two later messages, sent only between nodes that announce the checked-replication tag (a
// response part also to any node, where one message cannot carry the response). A checked request
// (36) is a request (its first 56 bytes as above) that also carries the digest of the follower's
// events in [digest_from, since_seq), so the leader serves only a follower whose log agrees with
// its own over that whole range. A response part (37) carries one slice of a response too large
// for one mesh frame; the follower joins the slices of one request in order and reads the whole as
// a response (33).
//
//   offset  CheckedRequest (36), 72 bytes        ResponsePart (37), 55 + slice
//   35      since_seq u64                         request_id u64
//   43      max_bytes u32                         total length u32 (the whole response)
//   47      request_id u64                        slice offset u32
//   51                                            slice length u32
//   55      class u8                              slice
//   56      digest_from u64
//   64      digest u64 (redex/prefix_digest.hpp; 0 when the range is empty)

#include "wire/src/codec/fixed.hpp"

#include <cstddef>
#include <cstdint>

namespace qel::mesh {

enum class ReplicationType : uint8_t {
  SyncRequest = 32,
  SyncResponse = 33,
  Heartbeat = 34,
  SyncRefusal = 35,
  CheckedRequest = 36,
  ResponsePart = 37,
};

namespace replication_field {
inline constexpr wire::FixedInt<uint16_t> subprotocol{0};
inline constexpr wire::FixedInt<uint8_t> type{2};
inline constexpr wire::FixedBytes<32> channel{3};
inline constexpr wire::FixedInt<uint64_t> seq{35};  // next_seq, since_seq or start_seq

inline constexpr wire::FixedInt<uint8_t> heartbeat_role{43};
inline constexpr wire::FixedInt<uint64_t> heartbeat_wall_ms{44};

inline constexpr wire::FixedInt<uint32_t> request_max_bytes{43};
inline constexpr wire::FixedInt<uint64_t> request_id{47};
inline constexpr wire::FixedInt<uint8_t> request_class{55};

inline constexpr wire::FixedInt<uint64_t> response_first_retained{43};
inline constexpr wire::FixedInt<uint64_t> response_request_id{51};
inline constexpr wire::FixedInt<uint32_t> response_count{59};

inline constexpr wire::FixedInt<uint8_t> refusal_reason{43};
inline constexpr wire::FixedInt<uint64_t> refusal_first_retained{44};
inline constexpr wire::FixedInt<uint64_t> refusal_request_id{52};
inline constexpr wire::FixedInt<uint16_t> refusal_text_len{60};

inline constexpr wire::FixedInt<uint64_t> request_digest_from{56};
inline constexpr wire::FixedInt<uint64_t> request_digest{64};

inline constexpr wire::FixedInt<uint64_t> part_request_id{35};
inline constexpr wire::FixedInt<uint32_t> part_total{43};
inline constexpr wire::FixedInt<uint32_t> part_offset{47};
inline constexpr wire::FixedInt<uint32_t> part_len{51};

// A response entry, at the entry's own offset.
inline constexpr wire::FixedInt<uint64_t> entry_seq{0};
inline constexpr wire::FixedInt<uint32_t> entry_len{8};

static_assert(channel.end() == 35);
static_assert(heartbeat_wall_ms.end() == 52);
static_assert(request_class.end() == 56);
static_assert(response_count.end() == 63);
static_assert(refusal_text_len.end() == 62);
static_assert(entry_len.end() == 12);
static_assert(request_digest.end() == 72);
static_assert(part_len.end() == 55);
}  // namespace replication_field

inline constexpr std::size_t kReplicationHeadLen = 35;
inline constexpr std::size_t kHeartbeatLen = 52;
inline constexpr std::size_t kSyncRequestMinLen = 55;  // without the class byte
inline constexpr std::size_t kSyncRequestLen = 56;
inline constexpr std::size_t kSyncResponseHeadLen = 63;
inline constexpr std::size_t kSyncEntryHeadLen = 12;
inline constexpr std::size_t kSyncRefusalHeadLen = 62;
inline constexpr std::size_t kCheckedRequestLen = 72;
inline constexpr std::size_t kResponsePartHeadLen = 55;
inline constexpr uint8_t kReplicationRoleLimit = 4;  // roles 0 to 3
// Refusal reasons 1 to 8: not leader, out of range, throttled, channel mismatch (the four every node
// speaks), then corrupt entry, 6 (unused), diverged, event too large, which only answer a checked
// request.
inline constexpr uint8_t kMinRefusalReason = 1;
inline constexpr uint8_t kMaxRefusalReason = 8;

}  // namespace qel::mesh

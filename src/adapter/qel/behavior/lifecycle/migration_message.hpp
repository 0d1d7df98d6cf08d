#pragma once
// The messages of daemon migration (subprotocol 0x0500): one message per event. Byte 0 is the
// type; integers are little-endian; offsets from the start of the event.
//
//   type  message           layout                                                        length
//   0     TakeSnapshot      1 daemon_origin, 9 target_node                                 17
//   1     SnapshotReady     1 daemon_origin, 9 seq_through, 17 chunk_index (u32),          29 + L
//                           21 total_chunks (u32), 25 chunk length L (u32), 29 chunk
//   2     RestoreComplete   1 daemon_origin, 9 seq_through                                 17
//   3     ReplayComplete    1 daemon_origin, 9 replayed_through, 17 head_link (32)         49
//   4     CutoverNotify     1 daemon_origin, 9 target_node                                 17
//   5     CleanupComplete   1 daemon_origin                                                9
//   6     MigrationFailed   1 daemon_origin, 9 reason code (u16), 11 reason payload        11 + payload
//   7     BufferedEvents    1 daemon_origin, 9 event count N (u32), 13 N events            13 + events
//   8     ActivateTarget    1 daemon_origin                                                9
//   9     ActivateAck       1 daemon_origin, 9 replayed_through                            17
//   10    SnapshotSource    1 daemon_origin, 9 seq_through, 17 created_at_ns, 25 source    33
//   11    SourceSettled     1 daemon_origin, 9 seq_through, 17 created_at_ns, 25 outcome   26
//                           (u8: 0 kept, 1 retired)
//   12    SettledAck        1 daemon_origin, 9 seq_through, 17 created_at_ns               25
//
// Types 10 to 12 go only to a node that announces `kMigrationSettleFeatureTag`: a snapshot's
// source node as the orchestrator names it to the target, the source's word on what became of the
// daemon (kept here, or retired for the target), and the target's acknowledgement of that word.
// Each names the snapshot by its `through_seq` and the source's stamp `created_at_ns`. Such a node
// is also the only one a CutoverNotify or ActivateTarget goes to again (grivix/migration_handler.hpp).
//
// Reason payload: codes 3 (StateFailed) and 5 (IdentityTransportFailed) a wire string (u16
// length, UTF-8 bytes); code 6 (NotReadyTimeout) one byte of attempts; the others nothing.
// A buffered event: its causal link (32), payload length P (u32), P bytes, timestamp_ns (u64).
//
// Decoding checks lengths and limits before it copies or reserves anything: a chunk is at most
// 7000 bytes of at most 700000 chunks, a BufferedEvents holds at most 1,000,000 events and never
// more than its bytes can hold at 44 bytes each, an event payload is at most 7000 bytes. Bytes
// after a complete message are ignored. Every failure is `MigrationError::StateFailed` with a
// text naming it. Pure, thread-safe.

#include "src/adapter/qel/behavior/lifecycle/causal_link.hpp"
#include "src/adapter/qel/behavior/lifecycle/migration_error.hpp"
#include "wire/src/result.hpp"
#include "wire/src/shared_bytes.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qel::lifecycle {

inline constexpr uint8_t kMigrationMessageTypes = 13;
inline constexpr uint32_t kMaxSnapshotChunkSize = 7'000;
inline constexpr uint32_t kMaxTotalChunks = 700'000;
inline constexpr uint32_t kMaxBufferedEvents = 1'000'000;
inline constexpr std::size_t kMinBufferedEventSize = 44;
inline constexpr uint32_t kMaxBufferedEventPayload = 7'000;

// Why a migration failed, as `MigrationFailed` carries it.
struct MigrationFailureReason {
  enum class Code : uint16_t {
    NotAccepting = 0,
    NoFactory = 1,
    Unsupported = 2,  // the receiving node has no migration handler
    StateFailed = 3,  // message
    ReservedCode = 4,
    IdentityTransportFailed = 5,  // message
    NotReadyTimeout = 6,          // attempts
  };

  Code code = Code::NotAccepting;
  std::string message;   // StateFailed, IdentityTransportFailed
  uint8_t attempts = 0;  // NotReadyTimeout

  static MigrationFailureReason of(Code code) { return MigrationFailureReason{code, {}, 0}; }
  static MigrationFailureReason state_failed(std::string text) {
    return MigrationFailureReason{Code::StateFailed, std::move(text), 0};
  }
  static MigrationFailureReason identity_transport_failed(std::string text) {
    return MigrationFailureReason{Code::IdentityTransportFailed, std::move(text), 0};
  }
  static MigrationFailureReason not_ready_timeout(uint8_t attempts) {
    return MigrationFailureReason{Code::NotReadyTimeout, {}, attempts};
  }

  friend bool operator==(const MigrationFailureReason&, const MigrationFailureReason&) = default;
};

// One snapshot of a daemon: its `through_seq` and the source's wall clock when it took it.
struct SnapshotMark {
  uint64_t seq_through = 0;
  uint64_t created_at_ns = 0;
  friend bool operator==(const SnapshotMark&, const SnapshotMark&) = default;
};

// What the source did with a daemon it was asked to hand over.
enum class SettleOutcome : uint8_t { Kept = 0, Retired = 1 };

// One event of a daemon's chain. Equal when payload bytes, link and stamp are.
struct CausalEvent {
  wire::SharedBytes payload;
  CausalLink link;
  uint64_t timestamp_ns = 0;  // wall clock, nanoseconds since the Unix epoch

  friend bool operator==(const CausalEvent& x, const CausalEvent& y);
};

struct MigrationMessage {
  struct TakeSnapshot {
    uint64_t daemon_origin = 0;
    uint64_t target_node = 0;
    friend bool operator==(const TakeSnapshot&, const TakeSnapshot&) = default;
  };
  struct SnapshotReady {
    uint64_t daemon_origin = 0;
    uint64_t seq_through = 0;
    uint32_t chunk_index = 0;
    uint32_t total_chunks = 0;
    std::vector<uint8_t> snapshot_bytes;  // this chunk
    friend bool operator==(const SnapshotReady&, const SnapshotReady&) = default;
  };
  struct RestoreComplete {
    uint64_t daemon_origin = 0;
    uint64_t seq_through = 0;
    friend bool operator==(const RestoreComplete&, const RestoreComplete&) = default;
  };
  struct ReplayComplete {
    uint64_t daemon_origin = 0;
    uint64_t replayed_through = 0;
    CausalLink head_link;
    friend bool operator==(const ReplayComplete&, const ReplayComplete&) = default;
  };
  struct CutoverNotify {
    uint64_t daemon_origin = 0;
    uint64_t target_node = 0;
    friend bool operator==(const CutoverNotify&, const CutoverNotify&) = default;
  };
  struct CleanupComplete {
    uint64_t daemon_origin = 0;
    friend bool operator==(const CleanupComplete&, const CleanupComplete&) = default;
  };
  struct MigrationFailed {
    uint64_t daemon_origin = 0;
    MigrationFailureReason reason;
    friend bool operator==(const MigrationFailed&, const MigrationFailed&) = default;
  };
  struct BufferedEvents {
    uint64_t daemon_origin = 0;
    std::vector<CausalEvent> events;
    friend bool operator==(const BufferedEvents&, const BufferedEvents&) = default;
  };
  struct ActivateTarget {
    uint64_t daemon_origin = 0;
    friend bool operator==(const ActivateTarget&, const ActivateTarget&) = default;
  };
  struct ActivateAck {
    uint64_t daemon_origin = 0;
    uint64_t replayed_through = 0;
    friend bool operator==(const ActivateAck&, const ActivateAck&) = default;
  };
  struct SnapshotSource {
    uint64_t daemon_origin = 0;
    SnapshotMark snapshot;
    uint64_t source_node = 0;
    friend bool operator==(const SnapshotSource&, const SnapshotSource&) = default;
  };
  struct SourceSettled {
    uint64_t daemon_origin = 0;
    SnapshotMark snapshot;
    SettleOutcome outcome = SettleOutcome::Kept;
    friend bool operator==(const SourceSettled&, const SourceSettled&) = default;
  };
  struct SettledAck {
    uint64_t daemon_origin = 0;
    SnapshotMark snapshot;
    friend bool operator==(const SettledAck&, const SettledAck&) = default;
  };

  // In type order.
  using Body = std::variant<TakeSnapshot, SnapshotReady, RestoreComplete, ReplayComplete, CutoverNotify,
                            CleanupComplete, MigrationFailed, BufferedEvents, ActivateTarget, ActivateAck,
                            SnapshotSource, SourceSettled, SettledAck>;
  Body body;

  uint8_t type() const { return static_cast<uint8_t>(body.index()); }
  uint64_t daemon_origin() const;

  // One event's bytes in; the message or StateFailed with the first failed check's text.
  static Result<MigrationMessage, MigrationError> decode(std::span<const uint8_t> bytes);
  // The message's bytes, or StateFailed when a length does not fit its field.
  Result<std::vector<uint8_t>, MigrationError> encode() const;

  friend bool operator==(const MigrationMessage&, const MigrationMessage&) = default;
};

// One encoded message and the node it goes to: what the migration roles hand the packet path.
struct OutboundMessage {
  std::vector<uint8_t> bytes;
  uint64_t destination = 0;
  friend bool operator==(const OutboundMessage&, const OutboundMessage&) = default;
};

// A read position in a message being decoded.
struct MessageCursor {
  std::span<const uint8_t> bytes;
  std::size_t pos = 0;
  std::size_t left() const { return bytes.size() - pos; }
};

// Reads a wire string at `at` (advancing past it) for the field named `field`: "truncated {field}
// length prefix", "truncated {field} body", "{field} is not valid UTF-8: {what}".
Result<std::string, MigrationError> decode_wire_string(MessageCursor& at, std::string_view field);

}  // namespace qel::lifecycle

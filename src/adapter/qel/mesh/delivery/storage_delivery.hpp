#pragma once
// The storage and pluggable subprotocols on the receiving side: event-log replication (0x0E00),
// the first pluggable handler (0x0F00) and the fold records of 0x1000, which go to the node's fold
// registry with the sender's entity. A packet without events, without a receiver or from an
// unknown sender (node id 0) is dropped whole; a 0x1000 packet also needs an entity bound to the
// sender. Receivers' results are ignored. The replication and first pluggable handlers run under
// their slots' read locks, for the packet's events in order.
//
// Replication events are checked before they reach the handler (anything else is skipped):
//   - shorter than 3 bytes: skipped; byte 2 is the type;
//   - 32, sync request: subprotocol word 0x0E00, at least 55 bytes; the class byte at 55 is kept
//     when it is 1 or 2 and read as 0 otherwise (also when the event ends before it);
//   - 36, checked sync request: subprotocol word, at least 72 bytes; the class byte as for 32;
//   - 37, response part: the part check (`check_response_part`);
//   - 33, sync response: the response check (`check_sync_response`);
//   - 34, heartbeat: subprotocol word 0x0E00, at least 52 bytes, role byte (43) below 4;
//   - 35, sync refusal: the refusal check (`check_sync_refusal`);
//   - any other type: skipped.
// The handler gets the 32-byte channel id (bytes 3..34) and the message: its type, the sender, the
// class byte of a request and the whole event, a slice of the packet.

#include "src/adapter/qel/mesh/delivery/delivery_refs.hpp"
#include "src/adapter/qel/mesh/delivery/replication_layout.hpp"
#include "src/adapter/qel/mesh/core/subprotocol_ids.hpp"
#include "wire/src/packet.hpp"
#include "wire/src/shared_bytes.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace qel::mesh {

struct ReplicationMessage {
  ReplicationType type = ReplicationType::SyncRequest;
  uint64_t sender = 0;
  uint8_t request_class = 0;  // SyncRequest only: 1, 2, or 0 for every other value
  wire::SharedBytes event;    // the whole event, head included
};

using ReplicationChannelId = std::array<uint8_t, 32>;

class ReplicationHandler {
 public:
  virtual ~ReplicationHandler() = default;
  virtual void handle(const ReplicationChannelId& channel, const ReplicationMessage& message) = 0;
};

// What the first pluggable subprotocol (0x0F00) hands on.
class PluggableHandler {
 public:
  virtual ~PluggableHandler() = default;
  virtual void handle(uint64_t sender, std::span<const uint8_t> event) = 0;
};

// Why a sync response or refusal fails its check.
struct ReplicationParseError {
  enum class Kind : uint8_t {
    Truncated,         // "replication message truncated: {needed} bytes needed, {actual} present"
    WrongSubprotocol,  // "replication message of subprotocol {:#06x}"
    WrongType,         // "replication message of type {found}, expected {expected}"
    BadReason,         // "replication refusal reason {reason} is not 1 to 8"
    BadUtf8,           // "replication refusal text is not UTF-8"
    BadSlice,          // "replication response part ends at {end}, past its total of {total} bytes (or is empty)"
  };
  Kind kind = Kind::Truncated;
  uint64_t first = 0;   // Truncated: needed; WrongSubprotocol: the word; WrongType: found; BadReason: reason;
                        // BadSlice: the slice's end
  uint64_t second = 0;  // Truncated: actual; WrongType: expected; BadSlice: the total

  std::string text() const;
  friend bool operator==(const ReplicationParseError&, const ReplicationParseError&) = default;
};

// The layout checks of a sync response: the subprotocol word, type 33, at least 63 bytes, and every
// counted entry (u64 sequence, u32 length, the payload) inside the event. Bytes after the last
// entry are allowed.
Status<ReplicationParseError> check_sync_response(std::span<const uint8_t> event);
// The same for a sync refusal: word, type 35, at least 62 bytes, reason 1 to 8, the text (length
// u16 at 60) inside the event and UTF-8.
Status<ReplicationParseError> check_sync_refusal(std::span<const uint8_t> event);
// The same for a response part: word, type 37, at least 55 bytes, the slice inside the event, not
// empty, and ending within the total length.
Status<ReplicationParseError> check_response_part(std::span<const uint8_t> event);

// The message an event carries, or none when it is skipped (see above).
std::optional<ReplicationMessage> accept_replication_event(const wire::SharedBytes& event, uint64_t sender);

void deliver_replication(std::span<const wire::SharedBytes> events, uint64_t sender, const DeliveryRefs& ctx);
void deliver_pluggable(std::span<const wire::SharedBytes> events, uint64_t sender, const DeliveryRefs& ctx);
void deliver_fold_records(std::span<const wire::SharedBytes> events, uint64_t sender, const DeliveryRefs& ctx);

}  // namespace qel::mesh

/*
 * Validates incoming storage-subprotocol events and passes them to the node's replication,
 * pluggable and fold-record receivers. `deliver_replication` runs each event through
 * `accept_replication_event`. That function dispatches on the type byte to the shared head check
 * and the per-type layout checks, then hands each accepted message, with its channel id, to the
 * handler in the replication slot. The check functions report failures as `ReplicationParseError`
 * values, which `text` renders. The pluggable path forwards events unchecked, and the fold path
 * needs an entity bound to the sender.
 */
#include "src/adapter/qel/mesh/delivery/storage_delivery.hpp"

#include "src/adapter/qel/mesh/delivery/fold_registry.hpp"
#include "wire/src/codec/fixed.hpp"
#include "wire/src/saturating.hpp"
#include "wire/src/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string_view>

namespace qel::mesh {

namespace {

using wire::saturating_add;

// Enough for the subprotocol word (bytes 0..1) and the type byte (byte 2), the only fields
// `check_head` reads.
constexpr size_t kHeadLen = 3;

using F = ReplicationParseError;

// Shared start of every layout check. A failure carries either the needed and present byte counts,
// the found word, or the found and expected type in the error's two numbers.
Status<ReplicationParseError> check_head(std::span<const uint8_t> event, ReplicationType expected) {
  namespace f = replication_field;
  if (event.size() < kHeadLen) return Err{F{F::Kind::Truncated, kHeadLen, event.size()}};
  const uint16_t word = f::subprotocol.load(event.data());
  if (word != kReplicationSubprotocol) return Err{F{F::Kind::WrongSubprotocol, word, 0}};
  const uint8_t type = f::type.load(event.data());
  if (type != static_cast<uint8_t>(expected)) {
    return Err{F{F::Kind::WrongType, type, static_cast<uint64_t>(expected)}};
  }
  return Unit{};
}

// Reads bytes 0..1 without a size check, because every caller has already required at least 3
// bytes.
bool word_is_replication(std::span<const uint8_t> event) {
  return replication_field::subprotocol.load(event.data()) == kReplicationSubprotocol;
}

}  // namespace

std::string ReplicationParseError::text() const {
  switch (kind) {
    case Kind::Truncated:
      return fmt::format("replication message truncated: {} bytes needed, {} present", first, second);
    case Kind::WrongSubprotocol:
      return fmt::format("replication message of subprotocol {:#06x}", first);
    case Kind::WrongType:
      return fmt::format("replication message of type {}, expected {}", first, second);
    case Kind::BadReason:
      return fmt::format("replication refusal reason {} is not {} to {}", first, kMinRefusalReason, kMaxRefusalReason);
    case Kind::BadUtf8:
      return "replication refusal text is not UTF-8";
    case Kind::BadSlice:
      return fmt::format("replication response part ends at {}, past its total of {} bytes (or is empty)", first,
                         second);
  }
  // Reached only for a `kind` outside the enumerators.
  return "replication message malformed";
}

Status<ReplicationParseError> check_sync_response(std::span<const uint8_t> event) {
  if (auto head = check_head(event, ReplicationType::SyncResponse); !head) return head;
  if (event.size() < kSyncResponseHeadLen) return Err{F{F::Kind::Truncated, kSyncResponseHeadLen, event.size()}};
  const uint32_t count = replication_field::response_count.load(event.data());
  // `at` walks from the first entry: each step reads a 12-byte entry head and skips its payload.
  // Example: an 80-byte event with count 1 and a first length of 5 leaves 17 bytes, 5 ≤ 5, `at`
  // ends at 80 and the check passes. With count 2, the next `left` is 0, below 12, giving
  // Truncated with 92 needed and 80 present.
  size_t at = kSyncResponseHeadLen;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t left = event.size() - at;
    if (left < kSyncEntryHeadLen) return Err{F{F::Kind::Truncated, at + kSyncEntryHeadLen, event.size()}};
    const uint32_t len = wire::load_le<uint32_t>(event.data() + at + 8);
    // The length is compared against what is left rather than computed as `at + 12 + len`, so a
    // huge length cannot wrap. The reported need saturates for the same reason.
    if (len > left - kSyncEntryHeadLen) {
      return Err{F{F::Kind::Truncated, saturating_add(at + kSyncEntryHeadLen, len), event.size()}};
    }
    at += kSyncEntryHeadLen + len;
  }
  return Unit{};
}

Status<ReplicationParseError> check_response_part(std::span<const uint8_t> event) {
  namespace f = replication_field;
  if (auto head = check_head(event, ReplicationType::ResponsePart); !head) return head;
  if (event.size() < kResponsePartHeadLen) return Err{F{F::Kind::Truncated, kResponsePartHeadLen, event.size()}};
  // All three are u32 fields widened to u64, so `offset + len` below cannot overflow.
  const uint64_t total = f::part_total.load(event.data());
  const uint64_t offset = f::part_offset.load(event.data());
  const uint64_t len = f::part_len.load(event.data());
  if (len > event.size() - kResponsePartHeadLen) {
    return Err{F{F::Kind::Truncated, kResponsePartHeadLen + len, event.size()}};
  }
  // Example: total 100, offset 90 and length 20 end at 110, past 100, so the result is
  // BadSlice(110, 100). Bytes after the slice are allowed.
  if (len == 0 || offset + len > total) return Err{F{F::Kind::BadSlice, offset + len, total}};
  return Unit{};
}

Status<ReplicationParseError> check_sync_refusal(std::span<const uint8_t> event) {
  namespace f = replication_field;
  if (auto head = check_head(event, ReplicationType::SyncRefusal); !head) return head;
  if (event.size() < kSyncRefusalHeadLen) return Err{F{F::Kind::Truncated, kSyncRefusalHeadLen, event.size()}};
  const uint8_t reason = f::refusal_reason.load(event.data());
  if (reason < kMinRefusalReason || reason > kMaxRefusalReason) return Err{F{F::Kind::BadReason, reason, 0}};
  // The text starts right after the 62-byte head, and bytes past its end are allowed.
  const size_t n = f::refusal_text_len.load(event.data());
  if (n > event.size() - kSyncRefusalHeadLen) return Err{F{F::Kind::Truncated, n + kSyncRefusalHeadLen, event.size()}};
  const std::string_view text(reinterpret_cast<const char*>(event.data() + kSyncRefusalHeadLen), n);
  if (!wire::is_valid_utf8(text)) return Err{F{F::Kind::BadUtf8, 0, 0}};
  return Unit{};
}

std::optional<ReplicationMessage> accept_replication_event(const wire::SharedBytes& event, uint64_t sender) {
  namespace f = replication_field;
  const std::span<const uint8_t> bytes = event.span();
  if (bytes.size() < kHeadLen) return std::nullopt;
  ReplicationMessage message{ReplicationType::SyncRequest, sender, 0, event};
  // Types 32, 36 and 34 check the subprotocol word here. Types 37, 33 and 35 get that check from
  // `check_head` inside their check functions.
  switch (f::type.load(bytes.data())) {
    case static_cast<uint8_t>(ReplicationType::SyncRequest): {
      if (!word_is_replication(bytes) || bytes.size() < kSyncRequestMinLen) return std::nullopt;
      // A 55-byte request has no class byte and keeps class 0.
      if (bytes.size() > kSyncRequestMinLen) {
        const uint8_t c = f::request_class.load(bytes.data());
        message.request_class = (c == 1 || c == 2) ? c : 0;
      }
      return message;
    }
    case static_cast<uint8_t>(ReplicationType::CheckedRequest): {
      if (!word_is_replication(bytes) || bytes.size() < kCheckedRequestLen) return std::nullopt;
      const uint8_t c = f::request_class.load(bytes.data());
      message.type = ReplicationType::CheckedRequest;
      message.request_class = (c == 1 || c == 2) ? c : 0;
      return message;
    }
    case static_cast<uint8_t>(ReplicationType::ResponsePart):
      if (!check_response_part(bytes)) return std::nullopt;
      message.type = ReplicationType::ResponsePart;
      return message;
    case static_cast<uint8_t>(ReplicationType::SyncResponse):
      if (!check_sync_response(bytes)) return std::nullopt;
      message.type = ReplicationType::SyncResponse;
      return message;
    case static_cast<uint8_t>(ReplicationType::Heartbeat):
      if (!word_is_replication(bytes) || bytes.size() < kHeartbeatLen) return std::nullopt;
      if (f::heartbeat_role.load(bytes.data()) >= kReplicationRoleLimit) return std::nullopt;
      message.type = ReplicationType::Heartbeat;
      return message;
    case static_cast<uint8_t>(ReplicationType::SyncRefusal):
      if (!check_sync_refusal(bytes)) return std::nullopt;
      message.type = ReplicationType::SyncRefusal;
      return message;
    default:
      return std::nullopt;
  }
}

void deliver_replication(std::span<const wire::SharedBytes> events, uint64_t sender, const DeliveryRefs& ctx) {
  if (events.empty() || sender == 0) return;
  // `with` hands the callback the slot's current handler, and an empty slot drops the whole
  // packet.
  ctx.delivery.replication->with([&](const std::shared_ptr<ReplicationHandler>& handler) {
    if (!handler) return;
    for (const wire::SharedBytes& event : events) {
      const auto message = accept_replication_event(event, sender);
      if (!message) continue;
      // Every accepted type needs at least 52 bytes, so the channel id at bytes 3..34 always lies
      // inside the event.
      handler->handle(replication_field::channel.load(event.data()), *message);
    }
  });
}

void deliver_pluggable(std::span<const wire::SharedBytes> events, uint64_t sender, const DeliveryRefs& ctx) {
  if (events.empty() || sender == 0) return;
  ctx.delivery.pluggable->with([&](const std::shared_ptr<PluggableHandler>& handler) {
    if (!handler) return;
    // No layout checks are made: each event reaches the handler as it is, with the sender.
    for (const wire::SharedBytes& event : events) handler->handle(sender, event);
  });
}

void deliver_fold_records(std::span<const wire::SharedBytes> events, uint64_t sender, const DeliveryRefs& ctx) {
  if (events.empty() || sender == 0 || !ctx.fold_registry) return;
  // A sender with no bound entity has the whole packet dropped, and the results of `dispatch` are
  // discarded.
  const auto entity = ctx.identity.bindings->entity_of(sender);
  if (!entity) return;
  for (const wire::SharedBytes& event : events) (void)ctx.fold_registry->dispatch(event, *entity);
}

}  // namespace qel::mesh

#include "src/adapter/qel/mesh/delivery/migration_delivery.hpp"

#include "wire/src/codec/fixed.hpp"

#include <array>
#include <deque>
#include <utility>

namespace qel::mesh {

namespace {

constexpr uint8_t kTakeSnapshot = 0;
constexpr uint8_t kSnapshotReady = 1;
constexpr uint8_t kMigrationFailed = 6;
constexpr uint8_t kMessageTypes = 10;

// The fixed part of each message type, in type order.
constexpr std::array<size_t, kMessageTypes> kFixedLength = {17, 29, 17, 49, 17, 9, 11, 13, 9, 17};

constexpr uint32_t kMaxTotalChunks = 700'000;
constexpr uint32_t kMaxChunkSize = 7'000;

namespace migration_field {
inline constexpr wire::FixedInt<uint8_t> type{0};
inline constexpr wire::FixedInt<uint64_t> daemon_origin{1};
inline constexpr wire::FixedInt<uint32_t> chunk_index{17};   // SnapshotReady
inline constexpr wire::FixedInt<uint32_t> total_chunks{21};  // SnapshotReady
inline constexpr wire::FixedInt<uint32_t> chunk_len{25};     // SnapshotReady
inline constexpr wire::FixedInt<uint16_t> reason{9};         // MigrationFailed
static_assert(chunk_len.end() == 29 && reason.end() == 11);
}  // namespace migration_field

// Whether a SnapshotReady's chunk fields are those of a message that decodes.
bool snapshot_ready_decodes(std::span<const uint8_t> m) {
  namespace f = migration_field;
  const uint32_t total = f::total_chunks.load(m.data());
  const uint32_t len = f::chunk_len.load(m.data());
  return total != 0 && total <= kMaxTotalChunks && f::chunk_index.load(m.data()) < total && len <= kMaxChunkSize &&
         m.size() - kFixedLength[kSnapshotReady] >= len;
}

// The session and address a message for `node` goes out on, unless the node has no session or
// its address is blocked.
std::optional<SessionTableEntry> destination(uint64_t node, const DeliveryRefs& ctx) {
  auto entry = ctx.sessions.table->get(node);
  if (!entry || ctx.addresses.blocked->contains(entry->route.addr)) return std::nullopt;
  return entry;
}

void send_to(uint64_t node, std::vector<uint8_t> message, const DeliveryRefs& ctx, MigrationOutlet& outlet) {
  if (auto entry = destination(node, ctx)) outlet.send(entry->session, entry->route.addr, std::move(message));
}

void handle_one(MigrationHandler& handler, std::span<const uint8_t> event, uint64_t sender, const DeliveryRefs& ctx,
                MigrationOutlet& outlet) {
  auto answered = handler.handle_migration_message(event, sender);
  if (!answered) return;
  std::deque<OutgoingMigration> queue(std::make_move_iterator(answered->begin()),
                                      std::make_move_iterator(answered->end()));
  size_t local = 0;
  while (!queue.empty()) {
    OutgoingMigration next = std::move(queue.front());
    queue.pop_front();
    if (next.destination != ctx.node_id) {
      send_to(next.destination, std::move(next.bytes), ctx, outlet);
      continue;
    }
    if (++local > kMigrationLocalReentryLimit) return;  // this one and the rest of the queue
    auto more = handler.handle_migration_message(next.bytes, ctx.node_id);
    if (!more) continue;
    for (OutgoingMigration& m : *more) queue.push_back(std::move(m));
  }
}

}  // namespace

std::optional<std::vector<uint8_t>> unsupported_migration_answer(std::span<const uint8_t> message) {
  namespace f = migration_field;
  if (message.empty()) return std::nullopt;
  const uint8_t type = f::type.load(message.data());
  if (type != kTakeSnapshot && type != kSnapshotReady) return std::nullopt;
  if (message.size() < kFixedLength[type]) return std::nullopt;
  if (type == kSnapshotReady && !snapshot_ready_decodes(message)) return std::nullopt;

  std::vector<uint8_t> failed(kFixedLength[kMigrationFailed]);
  f::type.store(failed.data(), kMigrationFailed);
  f::daemon_origin.store(failed.data(), f::daemon_origin.load(message.data()));
  f::reason.store(failed.data(), kMigrationUnsupportedReason);
  return failed;
}

void deliver_migration(std::span<const wire::SharedBytes> events, uint64_t sender, const DeliveryRefs& ctx,
                       MigrationOutlet& outlet) {
  if (events.empty()) return;
  if (const std::shared_ptr<MigrationHandler> handler = ctx.delivery.migration->load()) {
    for (const wire::SharedBytes& event : events) handle_one(*handler, event, sender, ctx, outlet);
    return;
  }
  for (const wire::SharedBytes& event : events) {
    if (auto answer = unsupported_migration_answer(event)) send_to(sender, std::move(*answer), ctx, outlet);
  }
}

}  // namespace qel::mesh

#pragma once
// A plain source, as far as the migration tests need one: a node that speaks only the base
// migration messages, announces no "qel.migration.settle@1" (the tests build it so), and answers a
// CutoverNotify for a daemon it holds no outgoing entry for with CleanupComplete to its sender,
// whether or not the daemon runs there; every other message it handles as this build's handler
// does (the two agree on them).
//
// `MigrationSlotStandIn` stands in a node's migration slot in front of its handler: it counts what
// reaches the node by message type, drops the types it is told to drop (as if lost on the way),
// answers as a plain source when told to, and hands everything else to the handler.
// The handler's upkeep task ends once the slot holds the stand-in (it runs only for the handler
// the slot holds), so a node with it sends nothing of its own accord. Header only; thread-safe.
#include "src/adapter/qel/grivix/migration_handler.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <variant>
#include <vector>

namespace qel::testing {

// What a plain source answers to `message` from `sender` where that differs from what `handler`
// would: CleanupComplete to a CutoverNotify for a daemon without an outgoing entry.
inline std::optional<lifecycle::OutboundMessage> plain_source_answer(grivix::MigrationHandler& handler,
                                                                     std::span<const uint8_t> message,
                                                                     uint64_t sender) {
  const auto decoded = lifecycle::MigrationMessage::decode(message);
  if (!decoded) return std::nullopt;
  const auto* notice = std::get_if<lifecycle::MigrationMessage::CutoverNotify>(&decoded->body);
  if (notice == nullptr || handler.source().table().get(notice->daemon_origin)) return std::nullopt;
  auto answer = grivix::migration_answer(sender, lifecycle::MigrationMessage::CleanupComplete{notice->daemon_origin});
  if (!answer) return std::nullopt;
  return std::move(*answer);
}

class MigrationSlotStandIn final : public mesh::MigrationHandler {
 public:
  // `drop`: the message types that never reach the handler; `plain`: it answers as a plain source.
  MigrationSlotStandIn(std::shared_ptr<grivix::MigrationHandler> handler, std::set<uint8_t> drop, bool plain)
      : handler_(std::move(handler)), drop_(std::move(drop)), plain_(plain) {}

  Result<std::vector<lifecycle::OutboundMessage>, lifecycle::MigrationError> handle_migration_message(
      std::span<const uint8_t> message, uint64_t sender) override {
    if (message.empty()) return handler_->handle_migration_message(message, sender);
    const uint8_t type = message[0];
    if (type < seen_.size()) seen_[type].fetch_add(1, std::memory_order_relaxed);
    if (drop_.count(type) != 0) return std::vector<lifecycle::OutboundMessage>{};
    if (plain_) {
      if (auto answer = plain_source_answer(*handler_, message, sender)) {
        return std::vector<lifecycle::OutboundMessage>{std::move(*answer)};
      }
    }
    return handler_->handle_migration_message(message, sender);
  }

  // Messages of `type` that reached the node (dropped ones included).
  uint64_t seen(uint8_t type) const { return type < seen_.size() ? seen_[type].load() : 0; }

 private:
  const std::shared_ptr<grivix::MigrationHandler> handler_;
  const std::set<uint8_t> drop_;
  const bool plain_;
  std::array<std::atomic<uint64_t>, 16> seen_{};
};

}  // namespace qel::testing

/*
 * Delivers received migration events to the installed handler and sends its answers on. Without a
 * handler, a TakeSnapshot or SnapshotReady is answered with an Unsupported failure. Each event
 * gets its own `Batches`, which gathers answers per destination node so that each peer gets one
 * `send_all_to` call. `handle_one` works off a queue in order and feeds messages addressed to this
 * node back into the handler. The originate functions use the same path for messages this node
 * starts, with one `Batches` shared by all of them.
 */
#include "src/adapter/qel/mesh/delivery/migration_delivery.hpp"

#include "wire/src/bug.hpp"

#include <deque>
#include <utility>
#include <variant>

namespace qel::mesh {

namespace {

// The session and address a message for `node` goes out on, unless the node has no session or
// its address is blocked.
std::optional<SessionTableEntry> destination(uint64_t node, const DeliveryRefs& ctx) {
  auto entry = ctx.sessions.table->get(node);
  // A node with no session entry and a node whose route address is blocked are treated alike:
  // nothing can be sent to either.
  if (!entry || ctx.addresses.blocked->contains(entry->route.addr)) return std::nullopt;
  return entry;
}

bool send_to(uint64_t node, std::vector<uint8_t> message, const DeliveryRefs& ctx, MigrationOutlet& outlet) {
  auto entry = destination(node, ctx);
  if (!entry) return false;
  std::vector<std::vector<uint8_t>> one;
  one.push_back(std::move(message));
  outlet.send_all_to(node, entry->session, entry->route.addr, std::move(one));
  return true;
}

// Messages bound for other nodes, gathered per node in their order and sent as one batch each.
class Batches {
 public:
  void add(uint64_t node, std::vector<uint8_t> message) {
    // A linear scan keeps the nodes in the order they first appear, and keeps each node's messages
    // in the order they were added.
    for (auto& [to, messages] : batches_) {
      if (to == node) {
        messages.push_back(std::move(message));
        return;
      }
    }
    batches_.emplace_back(node, std::vector<std::vector<uint8_t>>{}).second.push_back(std::move(message));
  }
  // False when a node had no session or its address is blocked (its messages are dropped).
  bool send(const DeliveryRefs& ctx, MigrationOutlet& outlet) {
    bool all = true;
    for (auto& [node, messages] : batches_) {
      auto entry = destination(node, ctx);
      // Only this node's messages are dropped; the loop goes on to the other nodes.
      if (!entry) {
        all = false;
        continue;
      }
      outlet.send_all_to(node, entry->session, entry->route.addr, std::move(messages));
    }
    // The message vectors were moved out above, so the batches are cleared before the next use.
    batches_.clear();
    return all;
  }

 private:
  std::vector<std::pair<uint64_t, std::vector<std::vector<uint8_t>>>> batches_;
};

void handle_one(MigrationHandler& handler, std::span<const uint8_t> event, uint64_t sender, const DeliveryRefs& ctx,
                Batches& out) {
  auto answered = handler.handle_migration_message(event, sender);
  if (!answered) return;
  // The answers are moved into a deque so that answers to re-entered messages join its back: every
  // message of one round is handled before any answer it produced.
  std::deque<lifecycle::OutboundMessage> queue(std::make_move_iterator(answered->begin()),
                                                std::make_move_iterator(answered->end()));
  size_t local = 0;
  while (!queue.empty()) {
    lifecycle::OutboundMessage next = std::move(queue.front());
    queue.pop_front();
    if (next.destination != ctx.node_id) {
      out.add(next.destination, std::move(next.bytes));
      continue;
    }
    // The count is raised before the call. With a limit of 32, the 33rd message for this node
    // returns here, dropping that message and everything still queued behind it, including
    // messages for other nodes. What `out` already holds is still sent by the caller.
    if (++local > kMigrationLocalReentryLimit) return;  // this one and the rest of the queue
    auto more = handler.handle_migration_message(next.bytes, ctx.node_id);
    // A handler error drops only this re-entered message, and the queue goes on.
    if (!more) continue;
    for (lifecycle::OutboundMessage& m : *more) queue.push_back(std::move(m));
  }
}

}  // namespace

std::optional<std::vector<uint8_t>> unsupported_migration_answer(std::span<const uint8_t> message) {
  using lifecycle::MigrationMessage;
  const auto request = MigrationMessage::decode(message);
  if (!request) return std::nullopt;
  // Only these two request kinds get a refusal; any other decoded message gets no answer.
  if (!std::holds_alternative<MigrationMessage::TakeSnapshot>(request->body) &&
      !std::holds_alternative<MigrationMessage::SnapshotReady>(request->body)) {
    return std::nullopt;
  }
  using Reason = lifecycle::MigrationFailureReason;
  const MigrationMessage failed{
      MigrationMessage::MigrationFailed{request->daemon_origin(), Reason::of(Reason::Code::Unsupported)}};
  auto bytes = failed.encode();
  if (!bytes) bug("a MigrationFailed without a message always encodes");
  return std::move(*bytes);
}

void deliver_migration(std::span<const wire::SharedBytes> events, uint64_t sender, const DeliveryRefs& ctx,
                       MigrationOutlet& outlet) {
  if (events.empty()) return;
  // The handler is loaded once, so every event of the call goes to the same handler even if the
  // slot is swapped meanwhile.
  if (const std::shared_ptr<MigrationHandler> handler = ctx.delivery.migration->load()) {
    for (const wire::SharedBytes& event : events) {
      Batches out;
      handle_one(*handler, event, sender, ctx, out);
      // Each event's answers leave before the next event is handled; the result of `send` is not
      // used here.
      out.send(ctx, outlet);
    }
    return;
  }
  for (const wire::SharedBytes& event : events) {
    // The refusal goes back to the sender and is dropped when the sender has no session or its
    // address is blocked.
    if (auto answer = unsupported_migration_answer(event)) send_to(sender, std::move(*answer), ctx, outlet);
  }
}

bool originate_migration_message(uint64_t destination, std::vector<uint8_t> message, const DeliveryRefs& ctx,
                                 MigrationOutlet& outlet) {
  if (destination != ctx.node_id) return send_to(destination, std::move(message), ctx, outlet);
  // The message is copied into `SharedBytes` because `deliver_migration` takes events in that
  // form.
  const wire::SharedBytes event = wire::SharedBytes::copy_of(message);
  deliver_migration(std::span<const wire::SharedBytes>(&event, 1), ctx.node_id, ctx, outlet);
  // True even when the handler errs: the message did not have to leave this node.
  return true;
}

bool originate_migration_messages(std::vector<lifecycle::OutboundMessage> messages, const DeliveryRefs& ctx,
                                  MigrationOutlet& outlet) {
  const std::shared_ptr<MigrationHandler> handler = ctx.delivery.migration->load();
  Batches out;
  for (lifecycle::OutboundMessage& m : messages) {
    if (m.destination != ctx.node_id) {
      out.add(m.destination, std::move(m.bytes));
    } else if (handler) {
      // Answers for other nodes join the shared batches, so one peer gets a single batch across
      // all messages. The re-entry limit counts afresh for each call of `handle_one`.
      handle_one(*handler, m.bytes, ctx.node_id, ctx, out);
    }  // without a handler the refusal would go to this node itself, which has no session
  }
  // Only sends to other nodes can make this false; local messages never do.
  return out.send(ctx, outlet);
}

}  // namespace qel::mesh

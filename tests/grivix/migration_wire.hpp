#pragma once
// Migration handlers joined by an in-memory wire, on the manual clock. Messages go one at a time in
// the order they were sent; those for a frozen node wait until it thaws. A test may lose the next
// messages of a kind, hold them aside until it releases them (they then go after everything sent
// meanwhile), or have them arrive twice; take a node away for good (what is on its way to it and
// from it is lost, and the others hold no session with it), or start one anew with nothing (same
// id and configuration, a new registry and handler, a new session), and run every node's upkeep.
// Each node sees the others' sessions as the wire says and, when `settles` is set on a peer, that
// the peer takes the settle messages; a node with `plain` set answers a cutover notice as a plain
// source (plain_source.hpp). Header only; not thread-safe (one test thread drives it).
#include "src/adapter/qel/grivix/migration_handler.hpp"
#include "tests/grivix/plain_source.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

namespace qel::testing {

struct MigrationWire {
  struct Node {
    std::shared_ptr<grivix::DaemonRegistry> registry;
    std::shared_ptr<grivix::MigrationHandler> handler;
    std::vector<lifecycle::MigrationFailureReason> heard;
    grivix::MigrationHandlerConfig config;
    uint64_t session = 1;   // its session with the others, as they hold it
    bool settles = false;   // it announces that it takes the settle messages
    bool announced = true;  // the others know its announcement
    bool plain = false;     // it answers a cutover notice as a plain source
  };
  struct Sent {
    uint64_t from, to;
    std::vector<uint8_t> bytes;
  };
  // What becomes of the next `left` messages of a kind between two nodes.
  enum class Fate : uint8_t { Lost, Held, Twice };
  struct Loss {
    uint8_t type;
    uint64_t from, to;
    int left;
    Fate fate = Fate::Lost;
  };

  ManualClock clock;
  std::map<uint64_t, Node> nodes;
  std::deque<Sent> in_flight;  // in the order sent
  std::set<uint64_t> frozen;
  std::set<uint64_t> gone;
  std::map<uint64_t, Nanos> silent_for;  // how long each node has been silent, as the others see it
  std::vector<Loss> losses;
  std::vector<std::tuple<uint64_t, uint64_t, lifecycle::MigrationMessage>> delivered;  // (from, to, message)
  std::vector<std::tuple<uint64_t, uint64_t, lifecycle::MigrationMessage>> lost;
  std::deque<Sent> held;  // set aside, in the order they came

  Node& add(uint64_t id, grivix::MigrationHandlerConfig config, bool settles = false) {
    Node& n = nodes[id];
    n.config = std::move(config);
    n.config.local_node = id;
    n.settles = settles;
    make(id, n);
    return n;
  }
  // The node killed and started again: nothing it held is left, what was on its way to it is lost.
  Node& restart(uint64_t id) {
    drop_in_flight(id);
    Node& n = nodes.at(id);
    ++n.session;
    n.heard.clear();
    make(id, n);
    return n;
  }
  // The node is gone for good.
  void take_away(uint64_t id) {
    drop_in_flight(id);
    gone.insert(id);
  }
  void lose_next(uint8_t type, uint64_t from, uint64_t to, int n = 1) { losses.push_back(Loss{type, from, to, n}); }
  void hold_next(uint8_t type, uint64_t from, uint64_t to, int n = 1) {
    losses.push_back(Loss{type, from, to, n, Fate::Held});
  }
  void twice_next(uint8_t type, uint64_t from, uint64_t to, int n = 1) {
    losses.push_back(Loss{type, from, to, n, Fate::Twice});
  }
  // What was held goes on, behind everything on its way now.
  void release() {
    while (!held.empty()) {
      in_flight.push_back(std::move(held.front()));
      held.pop_front();
    }
  }

  void send(uint64_t from, std::vector<lifecycle::OutboundMessage> messages) {
    if (gone.count(from) != 0) return;
    for (lifecycle::OutboundMessage& m : messages) {
      if (gone.count(m.destination) != 0) continue;
      in_flight.push_back(Sent{from, m.destination, std::move(m.bytes)});
    }
  }
  // Delivers the oldest message whose receiver is not frozen; false when there is none.
  bool step() {
    for (auto it = in_flight.begin(); it != in_flight.end(); ++it) {
      if (frozen.count(it->to) != 0) continue;
      Sent m = std::move(*it);
      in_flight.erase(it);
      auto decoded = lifecycle::MigrationMessage::decode(m.bytes).value();
      if (const std::optional<Fate> fate = take_loss(decoded.type(), m.from, m.to)) {
        if (*fate == Fate::Lost) {
          lost.emplace_back(m.from, m.to, std::move(decoded));
          return true;
        }
        if (*fate == Fate::Held) {
          held.push_back(std::move(m));
          return true;
        }
        in_flight.push_front(m);  // Twice: the same again, next
      }
      delivered.emplace_back(m.from, m.to, std::move(decoded));
      Node& n = nodes.at(m.to);
      if (n.plain) {
        if (auto answer = plain_source_answer(*n.handler, m.bytes, m.from)) {
          send(m.to, {std::move(*answer)});
          return true;
        }
      }
      send(m.to, n.handler->deliver(m.bytes, m.from));
      return true;
    }
    return false;
  }
  bool run_until(const std::function<bool()>& done) {
    while (!done()) {
      if (!step()) return false;
    }
    return true;
  }
  void run() {
    while (step()) {
    }
  }
  // Every node that is here and not frozen runs its upkeep once.
  void upkeep() {
    for (auto& [id, n] : nodes) {
      if (gone.count(id) != 0 || frozen.count(id) != 0) continue;
      send(id, n.handler->fail_stalled());
      send(id, n.handler->fail_orphaned());
      send(id, n.handler->repeat_unanswered());
    }
  }
  // Time passes by `by`; then the upkeep, and every message it makes is delivered.
  void advance(Nanos by) {
    clock.advance(by);
    upkeep();
    run();
  }

  std::size_t delivered_of(uint8_t type, uint64_t from, uint64_t to) const {
    std::size_t n = 0;
    for (const auto& [f, t, m] : delivered) n += m.type() == type && f == from && t == to;
    return n;
  }
  std::size_t lost_of(uint8_t type) const {
    std::size_t n = 0;
    for (const auto& [f, t, m] : lost) n += m.type() == type;
    return n;
  }

 private:
  void make(uint64_t id, Node& n) {
    grivix::MigrationHandlerConfig config = n.config;
    const auto on_failed = config.on_failed;
    config.on_failed = [this, id, on_failed](uint64_t origin, lifecycle::MigrationFailureReason r) {
      if (on_failed) on_failed(origin, r);
      nodes.at(id).heard.push_back(std::move(r));
    };
    n.registry = std::make_shared<grivix::DaemonRegistry>(clock);
    n.handler = std::make_shared<grivix::MigrationHandler>(n.registry, clock, std::move(config));
    n.handler->set_peer_sessions([this](uint64_t peer) -> std::optional<grivix::PeerSessionState> {
      const auto it = nodes.find(peer);
      if (it == nodes.end() || gone.count(peer) != 0) return std::nullopt;
      return grivix::PeerSessionState{it->second.session, silent_for[peer]};
    });
    n.handler->set_settle_peers([this](uint64_t peer) -> std::optional<bool> {
      const auto it = nodes.find(peer);
      if (it == nodes.end()) return false;
      if (!it->second.announced) return std::nullopt;
      return it->second.settles;
    });
  }
  void drop_in_flight(uint64_t id) {
    std::erase_if(in_flight, [&](const Sent& m) { return m.to == id || m.from == id; });
  }
  std::optional<Fate> take_loss(uint8_t type, uint64_t from, uint64_t to) {
    for (Loss& l : losses) {
      if (l.left > 0 && l.type == type && l.from == from && l.to == to) {
        --l.left;
        return l.fate;
      }
    }
    return std::nullopt;
  }
};

}  // namespace qel::testing

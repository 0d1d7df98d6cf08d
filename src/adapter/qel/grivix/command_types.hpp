#pragma once
// The small values that operator commands name: a daemon reference and the scope of an avoid-list
// flush. Plain values.

#include <cstdint>
#include <string>
#include <variant>

namespace qel::grivix {

// A daemon as the runtime tracks it: the id it is keyed under and its registered name.
struct DaemonRef {
  uint64_t id = 0;
  std::string name;
  friend bool operator==(const DaemonRef&, const DaemonRef&) = default;
};

// The scopes of an avoid-list flush.
namespace avoid {

struct Node {  // the avoid list held by this node
  uint64_t node = 0;
  friend bool operator==(const Node&, const Node&) = default;
};
struct Peer {  // this peer, on every avoid list
  uint64_t peer = 0;
  friend bool operator==(const Peer&, const Peer&) = default;
};
struct Global {  // every avoid list
  friend bool operator==(const Global&, const Global&) = default;
};

}  // namespace avoid

// Which avoid lists a flush empties.
struct AvoidScope {
  using Node = avoid::Node;
  using Peer = avoid::Peer;
  using Global = avoid::Global;

  // In scope-byte order: the index is the byte.
  std::variant<Node, Peer, Global> body = Global{};

  uint8_t index() const { return static_cast<uint8_t>(body.index()); }
  friend bool operator==(const AvoidScope&, const AvoidScope&) = default;
};

}  // namespace qel::grivix

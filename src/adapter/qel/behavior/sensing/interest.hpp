#pragma once
// A sensing interest: a node's standing request for sensed data, and its 32-byte interest key.
//
// The interest key is a BLAKE3 derive-key digest over a canonical encoding of every field, so two
// interests with the same key are the same interest on every node. Lists of a target are kept as
// their creator gave them; only the canonical bytes sort and deduplicate them (on a copy). An
// absent duration and a zero duration are different values and hash apart.
//
// Plain values; every function here is pure and thread-safe.

#include "wire/src/duration.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qel::sensing {

using Key32 = std::array<uint8_t, 32>;
using wire::Duration;
using OptDuration = std::optional<wire::Duration>;

// An ordered map from text key to text value; keys iterate in ascending byte order (a proper
// prefix first).
struct SensingConstraints {
  std::map<std::string, std::string> entries;

  // The canonical encoding: u32 LE entry count, then per entry u32 LE key length, key bytes, u32
  // LE value length, value bytes. An empty map is four zero bytes.
  std::vector<uint8_t> encode() const;

  friend bool operator==(const SensingConstraints&, const SensingConstraints&) = default;
};

// Which nodes may serve an interest. Only the fields of `kind` are meaningful.
struct SensingTarget {
  enum class Kind : uint8_t { Any = 0, Node = 1, Nodes = 2, Id32 = 3, Tags = 4 };

  Kind kind = Kind::Any;
  uint64_t node = 0;                                       // Node
  std::vector<uint64_t> nodes;                             // Nodes, as given
  Key32 id32{};                                            // Id32
  std::vector<std::pair<std::string, std::string>> tags;   // Tags, as given

  static SensingTarget any() { return {}; }
  static SensingTarget for_node(uint64_t id);
  static SensingTarget for_nodes(std::vector<uint64_t> ids);
  static SensingTarget for_id32(const Key32& id);
  static SensingTarget for_tags(std::vector<std::pair<std::string, std::string>> pairs);

  // Kind byte, then: Node u64 LE; Nodes u32 LE count and the distinct ids ascending as u64 LE;
  // Id32 the 32 bytes; Tags u32 LE count and the distinct pairs in byte order (key, then value),
  // each as u32 LE length and bytes.
  std::vector<uint8_t> canonical_bytes() const;
  // Equal canonical bytes.
  bool eq_canonical(const SensingTarget& other) const;

  friend bool operator==(const SensingTarget&, const SensingTarget&) = default;
};

// How many primaries the controller picks.
struct CountPolicy {
  enum class Mode : uint8_t { Default = 0, Clamp = 1, All = 2, Bounded = 3 };

  Mode mode = Mode::Default;
  uint16_t value = 0;  // Clamp and Bounded only; 0 otherwise

  static CountPolicy default_count() { return {}; }
  static CountPolicy clamp(uint16_t n) { return {Mode::Clamp, n}; }
  static CountPolicy all() { return {Mode::All, 0}; }
  static CountPolicy bounded(uint16_t n) { return {Mode::Bounded, n}; }

  friend bool operator==(const CountPolicy&, const CountPolicy&) = default;
};

struct SensingInterest {
  std::string name;
  SensingConstraints constraints;
  OptDuration duration_a;
  OptDuration duration_b;
  SensingTarget target;
  CountPolicy count;
  Key32 owner_root{};

  friend bool operator==(const SensingInterest&, const SensingInterest&) = default;
};

// The interest's 32-byte key.
Key32 sensing_interest_key(const SensingInterest& interest);

// A duration as whole nanoseconds, u128 little-endian (exact; no wrap).
std::array<uint8_t, 16> duration_nanos_le(Duration d);

}  // namespace qel::sensing

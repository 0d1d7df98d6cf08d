#pragma once
// The sensing controller: which announced nodes serve a sensing interest.
//
// A `SensingCandidate` is one announced node offering the interest's capability, as this node
// sees it (its tags split into key and value under its entity key, its estimated latency, whether
// its entity key is this node's sensing root and whether this node can address it). Only eligible
// candidates (root match and reachable) are ever chosen, except by a `Node` target, which names its
// node outright.
//
// `SensingController::select` filters the candidates by the target, orders them by latency (a
// stable sort: equal latencies keep their incoming order, ascending node id for a builder's list)
// and splits the best of them into primaries, by the count policy under the controller's limits,
// and the standbys that follow them. Pure; thread-safe.

#include "src/adapter/qel/behavior/sensing/interest.hpp"
#include "wire/src/result.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel::sensing {

struct CandidateTag {
  std::string key;    // the text before its first '=' (the whole text without one)
  std::string value;  // the text after that '=' (empty without one)
  Key32 entity{};     // the entity key of the node that carries it

  friend bool operator==(const CandidateTag&, const CandidateTag&) = default;
};

// Splits a tag text at its first '='.
CandidateTag split_candidate_tag(std::string_view text, const Key32& entity);

struct SensingCandidate {
  std::vector<CandidateTag> tags;  // empty when the node's entity key is unknown
  std::vector<Key32> ids;          // ids the node is known by, matched by an `Id32` target
  Duration latency;                // the sort key
  uint64_t node_id = 0;
  uint64_t version = 0;  // the highest version among the node's entries that offer the name
  bool root_match = false;
  bool reachable = false;

  bool eligible() const { return root_match && reachable; }
  friend bool operator==(const SensingCandidate&, const SensingCandidate&) = default;
};

struct Selection {
  std::vector<uint64_t> primaries;  // best first
  std::vector<uint64_t> standbys;   // best first, none of them a primary

  friend bool operator==(const Selection&, const Selection&) = default;
};

struct SelectError {
  enum class Code : uint8_t {
    TooManyMatches = 0,  // "{} candidates match, more than the {} that All accepts"
    OverMax = 2,         // "{} serving nodes asked for, more than the maximum of {}"
  };

  Code code = Code::TooManyMatches;
  uint64_t asked = 0;  // the matching candidates, or the count asked for
  uint64_t limit = 0;  // `all_cap`, or `max_count`

  std::string text() const;
  friend bool operator==(const SelectError&, const SelectError&) = default;
};

// The controller's limits. Values are the node's choice when it installs its relay state.
struct SensingController {
  uint64_t default_count = 1;  // primaries for Default; the lower bound of Clamp and Bounded
  uint64_t standby_count = 1;  // the most standbys returned
  uint64_t max_count = 8;      // the upper bound of Clamp; the most Bounded accepts
  uint64_t all_cap = 64;       // the most matching candidates All accepts

  // `match_root` is the key every tag of a `Tags` target must be carried under.
  Result<Selection, SelectError> select(const SensingTarget& target, const CountPolicy& count, const Key32& match_root,
                                        std::span<const SensingCandidate> candidates) const;

  friend bool operator==(const SensingController&, const SensingController&) = default;
};

}  // namespace qel::sensing

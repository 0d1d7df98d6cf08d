/*
 * Chooses the serving nodes for a sensing interest. A Node target returns its node at once. Any
 * other target keeps only the eligible candidates it matches, and the count policy, under the
 * controller's limits, fixes how many primaries to take. The matches, sorted by latency, are then
 * cut into primaries and the standbys after them.
 */
#include "src/adapter/qel/behavior/sensing/controller.hpp"

#include "wire/src/bug.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace qel::sensing {

namespace {

// A pair is carried only by a tag with the same key and value under `root`. The same key and value
// under another entity key does not count.
bool candidate_carries(const SensingCandidate& c, const std::pair<std::string, std::string>& pair, const Key32& root) {
  return std::any_of(c.tags.begin(), c.tags.end(), [&](const CandidateTag& t) {
    return t.key == pair.first && t.value == pair.second && t.entity == root;
  });
}

bool target_matches(const SensingTarget& target, const Key32& root, const SensingCandidate& c) {
  using K = SensingTarget::Kind;
  switch (target.kind) {
    case K::Any:
      return true;
    case K::Nodes:
      return std::find(target.nodes.begin(), target.nodes.end(), c.node_id) != target.nodes.end();
    case K::Id32:
      return std::find(c.ids.begin(), c.ids.end(), target.id32) != c.ids.end();
    case K::Tags:
      // Every pair must be carried, so a Tags target with no pairs matches every eligible
      // candidate.
      return std::all_of(target.tags.begin(), target.tags.end(), [&](const auto& p) { return candidate_carries(c, p, root); });
    case K::Node:
      break;
  }
  // `select` returns before filtering for a Node target, so only that kind reaches here.
  bug("sensing target of kind Node reaches the candidate filter: handled above");
}

}  // namespace

CandidateTag split_candidate_tag(std::string_view text, const Key32& entity) {
  // The split is at the first '=', so "zone=a=b" gives key "zone" and value "a=b".
  const size_t eq = text.find('=');
  if (eq == std::string_view::npos) return CandidateTag{std::string(text), {}, entity};
  return CandidateTag{std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)), entity};
}

std::string SelectError::text() const {
  switch (code) {
    case Code::TooManyMatches:
      return fmt::format("{} candidates match, more than the {} that All accepts", asked, limit);
    case Code::OverMax:
      return fmt::format("{} serving nodes asked for, more than the maximum of {}", asked, limit);
  }
  return "unknown selection error";
}

Result<Selection, SelectError> SensingController::select(const SensingTarget& target, const CountPolicy& count,
                                                         const Key32& match_root,
                                                         std::span<const SensingCandidate> candidates) const {
  using R = Result<Selection, SelectError>;
  if (target.kind == SensingTarget::Kind::Node) return R(Selection{.primaries = {target.node}, .standbys = {}});

  std::vector<const SensingCandidate*> matching;
  for (const SensingCandidate& c : candidates) {
    if (c.eligible() && target_matches(target, match_root, c)) matching.push_back(&c);
  }
  const uint64_t found = matching.size();
  uint64_t n = 0;
  switch (count.mode) {
    case CountPolicy::Mode::Default:
      n = default_count;
      break;
    // Clamp never fails: with default_count 1 and max_count 8, a value of 0 gives 1 and a value of
    // 20 gives 8. Bounded computes the same but refuses 20 outright.
    case CountPolicy::Mode::Clamp:
      n = std::min(max_count, std::max<uint64_t>(count.value, default_count));
      break;
    case CountPolicy::Mode::All:
      // All takes every match, and zero matches give no primaries without an error.
      if (found > all_cap) return R(Err{SelectError{SelectError::Code::TooManyMatches, found, all_cap}});
      n = found;
      break;
    case CountPolicy::Mode::Bounded:
      if (count.value > max_count) return R(Err{SelectError{SelectError::Code::OverMax, count.value, max_count}});
      n = std::min(max_count, std::max<uint64_t>(count.value, default_count));
      break;
  }
  std::stable_sort(matching.begin(), matching.end(),
                   [](const SensingCandidate* a, const SensingCandidate* b) { return a->latency < b->latency; });
  // n may exceed the matches, and standbys come only from what the primaries leave. With
  // standby_count 1, 5 matches and n 3 give 3 primaries and 1 standby, while 3 matches give 3
  // primaries and none.
  const uint64_t primaries = std::min(n, found);
  const uint64_t standbys = std::min(standby_count, found - primaries);
  Selection out;
  out.primaries.reserve(primaries);
  out.standbys.reserve(standbys);
  for (uint64_t i = 0; i < primaries; ++i) out.primaries.push_back(matching[i]->node_id);
  for (uint64_t i = primaries; i < primaries + standbys; ++i) out.standbys.push_back(matching[i]->node_id);
  return R(std::move(out));
}

}  // namespace qel::sensing

/*
 * Replans each relayed interest of one name. For each, it selects again, retires active streams no
 * longer selected, and adds primaries backed by the subscribers carried from the old streams. It
 * then rehomes carried subscribers that no kept stream holds and stores the new active and standby
 * lists. Changes go straight into the relay's delivery table and interest map, while the returned
 * plan lists the releases and assignments.
 */
#include "src/adapter/qel/behavior/sensing/delivery_plan.hpp"

#include "src/adapter/qel/behavior/sensing/org_audience.hpp"

#include <algorithm>
#include <utility>

namespace qel::sensing {

namespace {

struct CarriedSubscriber {
  SensingSubscriber subscriber;
  Duration interval;
  Duration ttl;
};

bool holds(const std::vector<uint64_t>& list, uint64_t n) { return std::find(list.begin(), list.end(), n) != list.end(); }

// The live downstream subscribers of the interest's active streams, each once, with its smallest
// interval and ttl across them.
std::vector<CarriedSubscriber> carried_subscribers(const DeliveryTable& d, const std::string& name, const Key32& key,
                                                   const std::vector<uint64_t>& active, MonoTime now) {
  // Duplicates are merged by a linear search. A subscriber on streams 4 (interval 2s, ttl 30s) and
  // 7 (5s, 10s) becomes one entry with interval 2s and ttl 10s.
  std::vector<CarriedSubscriber> out;
  for (uint64_t a : active) {
    const SensingKey stream{name, key, a};
    for (const SensingSubscriber& s : d.subscriptions.live_subscribers(stream, now)) {
      const auto sub = d.subscriptions.subscriber_entry(stream, s);
      // A subscriber listed as live but without an entry is skipped.
      if (!sub) continue;
      const auto found = std::find_if(out.begin(), out.end(), [&](const CarriedSubscriber& c) { return c.subscriber == s; });
      if (found == out.end()) {
        out.push_back(CarriedSubscriber{s, sub->interval, sub->ttl});
      } else {
        found->interval = std::min(found->interval, sub->interval);
        found->ttl = std::min(found->ttl, sub->ttl);
      }
    }
  }
  return out;
}

void drop_stream(DeliveryTable& d, const SensingKey& stream) {
  (void)d.subscriptions.remove_key(stream);
  d.registrations.erase(stream);
}

UpsertOutcome::Kind register_carried(DeliveryTable& d, const SensingKey& stream, const CarriedSubscriber& c,
                                     const Key32& root, MonoTime now) {
  return d.register_subscriber(stream, c.subscriber, c.interval, root, c.ttl, now).upsert.kind;
}

// Steps 2 to 12 for one interest; false when the interest is to be dropped.
bool plan_interest(RelayState& relay, const std::pair<std::string, Key32>& id, ControlledInterest& ci,
                   std::span<const SensingCandidate> candidates, MonoTime now, SensingPlan& plan) {
  const Key32 root = match_root_of(ci);
  const SensingInterest& interest = ci.record.interest;
  auto selection = relay.controller.select(interest.target, interest.count, root, candidates);
  // A controller refusal returns true without touching the plan, so the interest stays exactly as
  // it was.
  if (!selection) return true;
  const auto stream = [&](uint64_t n) { return SensingKey{id.first, id.second, n}; };
  DeliveryTable& d = relay.deliveries;

  // Collected before any stream is dropped below, so the subscribers of retired streams can still
  // move to new primaries.
  const std::vector<CarriedSubscriber> carried = carried_subscribers(d, id.first, id.second, ci.active, now);
  std::vector<uint64_t> kept;
  for (uint64_t a : ci.active) {
    // Kept streams stay in their old order, and a kept standby counts toward the primary quota
    // checked below.
    if (holds(selection->primaries, a) || holds(selection->standbys, a)) {
      kept.push_back(a);
    } else {
      drop_stream(d, stream(a));
      plan.releases.push_back(stream(a));
    }
  }
  for (uint64_t p : selection->primaries) {
    // Example: primaries {1, 2} and active {3}, with 3 a standby, keep 3, add 1 and then stop, so
    // 2 is never added.
    if (kept.size() >= selection->primaries.size()) break;
    if (holds(kept, p)) continue;
    for (const CarriedSubscriber& c : carried) (void)register_carried(d, stream(p), c, root, now);
    // A new primary is kept only when the carried registrations left it a live subscriber;
    // otherwise anything registered on it is removed.
    if (!d.subscriptions.live_subscribers(stream(p), now).empty()) {
      kept.push_back(p);
      plan.assignments.push_back(StreamAssignment{stream(p), interest});
    } else {
      drop_stream(d, stream(p));
    }
  }
  if (!kept.empty()) {
    for (const CarriedSubscriber& c : carried) {
      const bool homed = std::any_of(kept.begin(), kept.end(), [&](uint64_t k) {
        return d.subscriptions.subscriber_entry(stream(k), c.subscriber).has_value();
      });
      if (homed) continue;
      for (uint64_t k : kept) {
        // Tries the kept streams in order and stops at the first that accepts; a subscriber that
        // none accepts stays unregistered.
        if (register_carried(d, stream(k), c, root, now) == UpsertOutcome::Kind::Accepted) break;
      }
    }
  }
  std::vector<uint64_t> standbys;
  for (uint64_t s : selection->standbys) {
    if (!holds(kept, s)) standbys.push_back(s);
  }
  // The lists are compared in order, so a reordering alone marks the plan changed.
  if (kept != ci.active || standbys != ci.standbys) plan.changed = true;
  if (kept.empty()) {
    plan.changed = true;
    // Returning false makes the caller erase the interest, and its lists are left as they were.
    return false;
  }
  ci.active = std::move(kept);
  ci.standbys = std::move(standbys);
  return true;
}

}  // namespace

Key32 match_root_of(const ControlledInterest& interest) {
  return interest.org_scoped() ? org_audience_key_for(interest.scope()) : interest.scope();
}

SensingPlan plan_sensing_deliveries(RelayState& relay, const std::string& name,
                                    std::span<const SensingCandidate> candidates, MonoTime now) {
  SensingPlan plan;
  // The interests of one name are one range of the map (keyed by name, then interest key).
  std::vector<std::pair<std::string, Key32>> ids;
  for (auto it = relay.interests.lower_bound({name, Key32{}}); it != relay.interests.end() && it->first.first == name;
       ++it) {
    if (it->second.record.interest.name == name) ids.push_back(it->first);
  }
  for (const auto& id : ids) {
    const auto it = relay.interests.find(id);
    // Each interest is looked up again by key, and any no longer present is skipped.
    if (it == relay.interests.end()) continue;
    if (!plan_interest(relay, id, it->second, candidates, now, plan)) relay.interests.erase(it);
  }
  return plan;
}

}  // namespace qel::sensing

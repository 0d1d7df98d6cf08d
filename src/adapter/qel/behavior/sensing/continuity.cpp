/*
 * Tracks, for each sensing stream, when the next delivery is due and how healthy the stream looks.
 * A record's deadline lies a span of `multiplier` intervals past the last event that set it.
 * Observations move the deadline and the state among Normal, Paced and EpochChanged; interval
 * changes shift the deadline by the change in span, and `lapse_if_due` turns a passed deadline
 * into EpochChanged. `observe` is the entry point for a delivery: it creates the record when
 * needed, applies the interval, folds the observation in and reports whether the visible summary
 * changed.
 */
#include "src/adapter/qel/behavior/sensing/continuity.hpp"

#include "src/runtime/instant.hpp"

#include <algorithm>
#include <limits>

namespace qel::sensing {

namespace {

// The later of the two, or `a` when only it is present (a missing one counts as zero).
Duration max_with(Duration a, const OptDuration& b) { return b ? std::max(a, *b) : a; }

// `a - b` for a >= b.
Duration difference(Duration a, Duration b) {
  // Borrows one second when the nanoseconds would go negative: 3.2 s minus 1.5 s gives secs 2 and
  // nanos 200000000, below 500000000, so secs 1 and nanos 1200000000 minus 500000000, which is 1.7
  // s.
  uint64_t secs = a.secs() - b.secs();
  uint32_t nanos = a.subsec_nanos();
  if (nanos < b.subsec_nanos()) {
    --secs;
    nanos += Duration::kNanosPerSecond;
  }
  return Duration(secs, nanos - b.subsec_nanos());
}

}  // namespace

Duration ContinuityRecord::span(Duration of) const {
  // Multiplies in 128 bits so no product overflows, carrying whole seconds out of the nanosecond
  // product: 1.5 s times 3 gives nanos 1500000000, secs 3 plus 1 is 4, remainder 500000000, so 4.5
  // s.
  const unsigned __int128 nanos = static_cast<unsigned __int128>(of.subsec_nanos()) * multiplier;
  const unsigned __int128 secs =
      static_cast<unsigned __int128>(of.secs()) * multiplier + nanos / Duration::kNanosPerSecond;
  // Saturates at the largest Duration when the seconds no longer fit in 64 bits.
  if (secs > std::numeric_limits<uint64_t>::max()) return Duration::max();
  return Duration(static_cast<uint64_t>(secs), static_cast<uint32_t>(nanos % Duration::kNanosPerSecond));
}

ContinuityRecord ContinuityRecord::fresh(Duration interval, uint32_t multiplier, MonoTime now) {
  ContinuityRecord r;
  r.interval = interval;
  r.multiplier = multiplier;
  r.deadline = runtime::saturating_add(now, r.span(interval));
  return r;
}

ContinuityRecord& ContinuityRecord::create(ContinuityMap& map, const SensingKey& key, Duration interval,
                                           uint32_t multiplier, MonoTime now) {
  if (auto it = map.find(key); it != map.end()) {
    // `create` applies the new interval to an existing record, whereas `insert_if_vacant` leaves
    // it as it is; neither changes an existing record's multiplier.
    it->second.set_interval(interval);
    return it->second;
  }
  return map.emplace(key, fresh(interval, multiplier, now)).first->second;
}

ContinuityRecord& ContinuityRecord::insert_if_vacant(ContinuityMap& map, const SensingKey& key, Duration interval,
                                                     uint32_t multiplier, MonoTime now) {
  if (auto it = map.find(key); it != map.end()) return it->second;
  return map.emplace(key, fresh(interval, multiplier, now)).first->second;
}

ContinuityRecord* ContinuityRecord::lookup_with_interval(ContinuityMap& map, const SensingKey& key,
                                                         OptDuration interval) {
  auto it = map.find(key);
  if (it == map.end()) return nullptr;
  if (interval) it->second.set_interval(*interval);
  return &it->second;
}

void ContinuityRecord::set_interval(Duration next) {
  if (next == interval) return;
  Duration old_eff = interval;
  Duration new_eff = next;
  // EpochChanged takes the new interval without moving the deadline. Paced compares spans of the
  // larger of each interval and the last observed one, so a change that stays below the last
  // observed interval moves nothing.
  switch (state) {
    case ContinuityState::EpochChanged:
      interval = next;
      return;
    case ContinuityState::Paced:
      old_eff = max_with(interval, last_interval);
      new_eff = max_with(next, last_interval);
      break;
    case ContinuityState::Normal:
      break;
  }
  interval = next;
  const Duration before = span(old_eff);
  const Duration after = span(new_eff);
  // A shorter span pulls the deadline earlier by the difference, a longer one pushes it later.
  // Example, Normal with multiplier 3: 1 s to 2 s turns a 3 s span into 6 s, so the deadline moves
  // 3 s later.
  if (after < before) {
    // An earlier deadline that cannot be represented leaves the deadline where it is.
    if (auto earlier = runtime::checked_sub(deadline, difference(before, after))) deadline = *earlier;
  } else {
    deadline = runtime::saturating_add(deadline, difference(after, before));
  }
}

void ContinuityRecord::extend_deadline(MonoTime now, const Observation& obs) {
  // A paced observation resets the deadline from now, using the larger of the record's interval
  // and the observed one.
  if (obs.paced) {
    state = ContinuityState::Paced;
    deadline = runtime::saturating_add(now, span(std::max(interval, obs.interval)));
    reason = kNoReason;
  } else if (!last_interval) {
    // The first unpaced observation only records what it saw.
  } else if (obs.epoch != last_epoch && state == ContinuityState::Paced) {
    state = ContinuityState::EpochChanged;
    reason = kReasonEpochChanged;
  } else if (obs.revision != last_revision) {
    state = ContinuityState::Normal;
    reason = kReasonRevisionChanged;
    deadline = runtime::saturating_add(now, span(interval));
  }
  // Every branch records the observation, so the next comparison is made against this delivery.
  last_interval = obs.interval;
  last_seen = now;
  last_reading = obs.reading;
  last_epoch = obs.epoch;
  last_revision = obs.revision;
  last_seq = obs.seq;
  last_status = obs.status;
  observed_state = state;
}

bool ContinuityRecord::lapse_if_due(MonoTime now) {
  // Reports true only on the transition; an already lapsed record gives false, so each lapse is
  // reported once.
  if (state == ContinuityState::EpochChanged || now < deadline) return false;
  state = ContinuityState::EpochChanged;
  if (last_interval) observed_state = ContinuityState::EpochChanged;
  return true;
}

uint8_t ContinuityRecord::health_class() const {
  // Class 2 before any observation and after a lapse; Normal gives 1 only when the last status was
  // 1, and Paced passes the last status through.
  if (!last_interval) return 2;
  switch (state) {
    case ContinuityState::Normal: return last_status == 1 ? 1 : 2;
    case ContinuityState::Paced: return last_status;
    case ContinuityState::EpochChanged: return 2;
  }
  return 2;
}

bool ContinuityRecord::observe(ContinuityMap& map, const SensingKey& key, const UnsignedDelivery& delivery, bool paced,
                               Duration interval, uint32_t multiplier, MonoTime now) {
  ContinuityRecord& r = insert_if_vacant(map, key, interval, multiplier, now);
  // For a record just created the interval already matches and this returns at once; for an
  // existing one it shifts the deadline.
  r.set_interval(interval);
  struct Summary {
    uint8_t health;
    OptDuration reading;
    std::optional<uint64_t> revision;
    bool operator==(const Summary&) const = default;
  };
  auto summary = [&] {
    // Before any observation, reading and revision count as none; the first observation therefore
    // always reports a change, since the revision goes from none to a value.
    return r.last_interval ? Summary{r.health_class(), r.last_reading, r.last_revision}
                           : Summary{r.health_class(), std::nullopt, std::nullopt};
  };
  const Summary before = summary();
  r.extend_deadline(now, observation_of(delivery, paced));
  return summary() != before;
}

}  // namespace qel::sensing

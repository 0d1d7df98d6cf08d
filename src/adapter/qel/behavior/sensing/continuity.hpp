#pragma once
// Continuity records: the liveness lease of one sensing stream as this node sees it. The deadline
// is when the next delivery is due at the latest; each observed delivery extends, restarts or
// freezes the lease by a small state machine, and changing the expected interval shifts the
// deadline by the difference of the spans. The records never act on a passed deadline: their
// owners compare deadlines with the clock.
//
// States: Normal (lease = interval x multiplier); Paced (lease follows the serving side's pace,
// max(interval, last_interval) x multiplier, and interval changes are clamped at last_interval);
// EpochChanged (a paced stream showed a new epoch: plain deliveries and interval changes no longer
// move the deadline). Spans that do not fit saturate to the largest duration.
//
// Plain values without a lock: the maps live in the owner's state behind its mutex.

#include "src/adapter/qel/behavior/sensing/message.hpp"
#include "src/adapter/qel/behavior/sensing/sensing_key.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/crypto/siphash.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>

namespace qel::sensing {

enum class ContinuityState : uint8_t { Normal = 0, Paced = 1, EpochChanged = 2 };

inline constexpr uint8_t kNoReason = 0xFF;
inline constexpr uint8_t kReasonEpochChanged = 1;
inline constexpr uint8_t kReasonRevisionChanged = 2;

// What one delivery tells a record.
struct Observation {
  Duration interval;
  OptDuration reading;
  uint64_t epoch = 0;
  uint64_t revision = 0;
  uint64_t seq = 0;
  bool paced = false;
  uint8_t status = 0;
};

// The observation of a delivery or of its summary (anything with the delivery's fields).
template <typename Delivered>
Observation observation_of(const Delivered& d, bool paced) {
  return Observation{.interval = d.interval,
                     .reading = d.reading,
                     .epoch = d.epoch,
                     .revision = d.revision,
                     .seq = d.seq,
                     .paced = paced,
                     .status = d.status};
}

struct ContinuityRecord;
// By stream, a node's streams one range (`node_streams`).
using ContinuityMap = std::map<SensingKey, ContinuityRecord, SensingKeyByNode>;

struct ContinuityRecord {
  MonoTime deadline{};
  Duration interval;
  OptDuration last_interval;  // absent until the first observation
  // Meaningful once something was observed:
  MonoTime last_seen{};
  OptDuration last_reading;
  uint64_t last_epoch = 0;
  uint64_t last_revision = 0;
  uint64_t last_seq = 0;
  uint8_t last_status = 0;
  ContinuityState observed_state = ContinuityState::Normal;

  uint32_t multiplier = 3;
  ContinuityState state = ContinuityState::Normal;
  uint8_t reason = kNoReason;

  // A fresh record: deadline now + span(interval), Normal, no reason.
  static ContinuityRecord fresh(Duration interval, uint32_t multiplier, MonoTime now);
  // The key's record after `set_interval`, or a fresh one inserted for it.
  static ContinuityRecord& create(ContinuityMap& map, const SensingKey& key, Duration interval, uint32_t multiplier,
                                  MonoTime now);
  // The key's record unchanged, or a fresh one inserted for it.
  static ContinuityRecord& insert_if_vacant(ContinuityMap& map, const SensingKey& key, Duration interval,
                                            uint32_t multiplier, MonoTime now);
  // The key's record (after `set_interval` when an interval is given), or none.
  static ContinuityRecord* lookup_with_interval(ContinuityMap& map, const SensingKey& key, OptDuration interval);
  // Observes a delivery on the key's record (inserting it when absent); true when the stream's
  // visible summary (health class, last reading, last revision) changed.
  static bool observe(ContinuityMap& map, const SensingKey& key, const UnsignedDelivery& delivery, bool paced,
                      Duration interval, uint32_t multiplier, MonoTime now);

  // interval x multiplier, saturating.
  Duration span(Duration of) const;
  void set_interval(Duration next);
  void extend_deadline(MonoTime now, const Observation& obs);
  // A lease whose deadline has passed at now becomes EpochChanged (its observed state too when it
  // has observed something); true when it changed. An EpochChanged lease stays as it is.
  bool lapse_if_due(MonoTime now);
  // 2 when nothing was observed; Normal: 1 for status 1 else 2; Paced: the last status;
  // EpochChanged: 2.
  uint8_t health_class() const;
};

}  // namespace qel::sensing

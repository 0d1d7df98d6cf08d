#pragma once
// The sensing window: the production schedule of a node that serves sensing streams. One entry per
// interest key asked of this node, active (produced at its interval, next reading due at
// `next_due`) or inactive (kept only for its sequence counter, so sequence numbers never repeat
// while the entry exists).
//
// Bounds: at most 1024 active entries (a new activation is refused with `Full`); above 8192
// entries the inactive ones are evicted, oldest generation first, down to 6144. Active entries are
// never evicted. The production interval is half the requested one, never below `minimum`; a
// request below `minimum` is refused with it. A window without a minimum is disabled: its callers
// skip it.
//
// Not thread-safe: the node keeps it behind its own mutex; `request` is shared so the delivery loop
// can read the sensor after releasing the lock.

#include "src/adapter/qel/behavior/sensing/interest.hpp"
#include "src/adapter/qel/behavior/sensing/message.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/crypto/siphash.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace qel::sensing {

// What a sensor needs to know of an interest.
struct WindowRequest {
  std::string name;
  SensingConstraints constraints;
  OptDuration duration_a;
  OptDuration duration_b;
};

struct WindowEntry {
  Key32 interest_key{};
  std::optional<std::string> name;  // present exactly while active
  Duration interval;
  MonoTime next_due{};
  std::optional<MonoTime> last_produced;
  std::shared_ptr<const WindowRequest> request;  // active only
  Key32 owner_root{};
  uint64_t admit_generation = 0;
  uint64_t seq = 0;         // the next sequence number of the stream
  uint64_t generation = 0;  // the window generation at the last touch; eviction order

  bool active() const { return name.has_value(); }
};

// One stream that fell due in a pass of the delivery loop: what producing its delivery needs.
struct DueItem {
  std::string name;
  Key32 interest_key{};
  Duration interval;
  std::shared_ptr<const WindowRequest> request;
  Key32 owner_root{};
  uint64_t node = 0;
  uint64_t epoch = 0;
  uint64_t revision = 0;
  uint64_t seq = 0;
  uint64_t generation = 0;  // the pass's window generation
};

struct AdmitOutcome {
  enum class Kind : uint8_t { Admitted, Full, BelowMinimum };

  Kind kind = Kind::Admitted;
  Duration minimum;  // BelowMinimum

  friend bool operator==(const AdmitOutcome&, const AdmitOutcome&) = default;
};

class SensingWindow {
 public:
  static constexpr uint64_t kMaxActive = 1024;
  static constexpr size_t kEvictAbove = 8192;
  static constexpr size_t kEvictTo = 6144;
  static constexpr Duration kDefaultMinimum = Duration::from_millis(50);

  // An enabled window; a zero minimum stands for 50 ms.
  SensingWindow(uint64_t node_id, uint64_t epoch, Duration minimum);
  // The node's window from its options: enabled only when sensing is on and an epoch is set, with
  // the minimum interval (zero standing for 50 ms) lowered to a non-zero maximum.
  static SensingWindow from_options(bool sensing_enabled, std::optional<uint64_t> epoch, uint64_t node_id,
                                    Duration min_interval, Duration max_interval);

  bool enabled() const { return minimum_.has_value(); }
  const OptDuration& minimum() const { return minimum_; }
  uint64_t node_id() const { return node_id_; }
  uint64_t epoch() const { return epoch_; }
  uint64_t active() const { return active_; }
  uint64_t generation() const { return generation_; }
  size_t size() const { return entries_.size(); }

  AdmitOutcome admit(const SensingInterest& interest, Duration requested, MonoTime now);
  // Deactivates the entry unless it was admitted after generation `g` was read.
  void deactivate(const Key32& interest_key, uint64_t g);
  // Takes the stream's next sequence number and builds the unsigned kind-5 record that tells a
  // subscriber about a floor.
  UnsignedDelivery floor_notice(const SensingInterest& interest, Duration floor, uint64_t revision);
  void evict_inactive();

  // The earliest `next_due` among active entries (the first found on a tie), or none.
  std::optional<MonoTime> next_due() const;
  // One pass of the delivery loop: advances the generation to g and, for every active entry due
  // at now, marks it produced now, schedules the next reading at now + interval (now + 365 days
  // when that does not fit), takes its sequence number and stamps it with g. `revision` goes into
  // every item.
  std::vector<DueItem> take_due(MonoTime now, uint64_t revision);

  const WindowEntry* find(const Key32& interest_key) const;
  // The delivery loop advances due entries through this.
  WindowEntry* find_mut(const Key32& interest_key);
  const std::unordered_map<Key32, WindowEntry, wire::SipHasher>& entries() const { return entries_; }

 private:
  SensingWindow() = default;  // disabled

  std::unordered_map<Key32, WindowEntry, wire::SipHasher> entries_;
  uint64_t node_id_ = 0;
  uint64_t epoch_ = 0;
  uint64_t active_ = 0;
  uint64_t generation_ = 0;
  OptDuration minimum_;
};

using WindowEntries = std::unordered_map<Key32, WindowEntry, wire::SipHasher>;

// Above 8192 entries, removes inactive entries in ascending `generation` until 6144 remain or none
// is left; returns how many it removed.
size_t evict_inactive_entries(WindowEntries& entries);

// Half a duration; an odd second carries 500,000,000 ns into the nanoseconds (an odd nanosecond
// count loses its remainder).
Duration halve(Duration d);

}  // namespace qel::sensing

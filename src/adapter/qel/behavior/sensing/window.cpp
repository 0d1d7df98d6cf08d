/*
 * Runs the production schedule of a node's sensing streams. `admit` activates or re-paces an
 * interest's entry, `take_due` marks due entries produced and hands out their deliveries,
 * `deactivate` makes an entry inactive, and `floor_notice` spends a sequence number on a floor
 * record. Each mutating call advances `generation_` and stamps the entry it touches, and that
 * stamp sets the eviction order. `admit_generation` lets `deactivate` ignore a stop that was read
 * before a newer admission. `admit` and `floor_notice` both end by evicting inactive entries,
 * which keeps the map bounded.
 */
#include "src/adapter/qel/behavior/sensing/window.hpp"

#include "src/runtime/instant.hpp"

#include <algorithm>
#include <vector>

namespace qel::sensing {

namespace {

// The distance `admit` falls back to when a re-timed due instant cannot be represented.
constexpr Duration kRetimeFallback = Duration::from_secs(31'536'000);

}  // namespace

// Halves seconds and nanoseconds separately, and an odd second adds half a second: 3 s 1 ns
// becomes 1 s plus 0 + 500,000,000 ns, which is 1.5 s. The nanosecond sum is at most 999,999,999,
// so it never carries into the seconds.
Duration halve(Duration d) {
  const uint32_t carry = (d.secs() & 1) ? Duration::kNanosPerSecond / 2 : 0;
  return Duration(d.secs() / 2, d.subsec_nanos() / 2 + carry);
}

SensingWindow::SensingWindow(uint64_t node_id, uint64_t epoch, Duration minimum)
    : node_id_(node_id), epoch_(epoch), minimum_(minimum.is_zero() ? kDefaultMinimum : minimum) {}

SensingWindow SensingWindow::from_options(bool sensing_enabled, std::optional<uint64_t> epoch, uint64_t node_id,
                                          Duration min_interval, Duration max_interval) {
  // Without sensing or an epoch the window gets no minimum, so `enabled()` is false; only the node
  // id is kept.
  if (!sensing_enabled || !epoch) {
    SensingWindow disabled;
    disabled.node_id_ = node_id;
    return disabled;
  }
  Duration minimum = min_interval.is_zero() ? kDefaultMinimum : min_interval;
  // For example, min 0 and max 20 ms give 50 ms lowered to 20 ms, while min 100 ms and max 0 keep
  // 100 ms.
  if (!max_interval.is_zero()) minimum = std::min(minimum, max_interval);
  return SensingWindow(node_id, *epoch, minimum);
}

AdmitOutcome SensingWindow::admit(const SensingInterest& interest, Duration requested, MonoTime now) {
  // A disabled window has no minimum; its callers skip it, and it admits nothing.
  if (!minimum_) return AdmitOutcome{.kind = AdmitOutcome::Kind::Full};
  // The refusal happens before any state changes, and it names the minimum so the caller can
  // report it.
  if (requested < *minimum_) return AdmitOutcome{.kind = AdmitOutcome::Kind::BelowMinimum, .minimum = *minimum_};
  // With a 50 ms minimum, a request of 80 ms halves to 40 ms and is raised to 50 ms, while 300 ms
  // gives 150 ms.
  const Duration production = std::max(*minimum_, halve(requested));
  const Key32 key = sensing_interest_key(interest);
  auto it = entries_.find(key);
  const bool active = it != entries_.end() && it->second.active();
  // The cap applies only to activations, so an entry that is already active is refreshed even at
  // `kMaxActive`.
  if (!active && active_ >= kMaxActive) return AdmitOutcome{.kind = AdmitOutcome::Kind::Full};

  // Both generations take the new value, so a `deactivate` that holds an older g leaves this
  // admission standing.
  const uint64_t g = ++generation_;
  if (it == entries_.end()) it = entries_.emplace(key, WindowEntry{.interest_key = key}).first;
  WindowEntry& e = it->second;
  e.generation = g;
  e.admit_generation = g;
  // A new or reactivated entry is due at once and forgets its last production; its `seq` is kept,
  // so numbering continues.
  if (!active) {
    e.name = interest.name;
    e.request = std::make_shared<const WindowRequest>(
        WindowRequest{interest.name, interest.constraints, interest.duration_a, interest.duration_b});
    e.owner_root = interest.owner_root;
    e.interval = production;
    e.next_due = now;
    e.last_produced.reset();
    ++active_;
  } else if (production != e.interval) {
    e.interval = production;
    if (!e.last_produced) {
      e.next_due = now;
    } else {
      const std::optional<MonoTime> due = runtime::checked_add(*e.last_produced, production);
      e.next_due = due ? std::max(now, *due) : runtime::saturating_add(*e.last_produced, kRetimeFallback);
    }
  }
  // This runs after the entry is active, so the admitted entry is never among those evicted.
  evict_inactive();
  return AdmitOutcome{.kind = AdmitOutcome::Kind::Admitted};
}

void SensingWindow::deactivate(const Key32& interest_key, uint64_t g) {
  auto it = entries_.find(interest_key);
  // Unknown and inactive entries are left alone, as is an entry admitted in a generation later
  // than g. Clearing `name` is what makes an entry inactive; its `seq` survives.
  if (it == entries_.end() || !it->second.active() || g < it->second.admit_generation) return;
  it->second.name.reset();
  it->second.request.reset();
  --active_;
}

UnsignedDelivery SensingWindow::floor_notice(const SensingInterest& interest, Duration floor, uint64_t revision) {
  // Reads the old generation and stamps the entry with the advanced one, so the entry counts as
  // just touched for eviction. An unknown interest gets an inactive entry that holds only its
  // counter.
  const uint64_t b = generation_++;
  const Key32 key = sensing_interest_key(interest);
  auto it = entries_.try_emplace(key, WindowEntry{.interest_key = key}).first;
  const uint64_t s = it->second.seq;
  it->second.seq = s + 1;
  it->second.generation = b + 1;
  UnsignedDelivery record;
  record.interest_key = key;
  record.node = node_id_;
  record.epoch = epoch_;
  record.name = interest.name;
  record.revision = revision;
  record.status = 2;
  record.kind = DeliveryKind{DeliveryKind::kRegistration, 0};
  record.seq = s;
  record.interval = floor;
  record.owner_root = interest.owner_root;
  evict_inactive();
  return record;
}

void SensingWindow::evict_inactive() { evict_inactive_entries(entries_); }

size_t evict_inactive_entries(WindowEntries& entries) {
  // With 8193 entries, 3000 of them inactive, the 2049 with the smallest generations go and 6144
  // remain. With only 1000 inactive, all of them go and 7193 remain.
  if (entries.size() <= SensingWindow::kEvictAbove) return 0;
  std::vector<std::pair<uint64_t, Key32>> inactive;
  for (const auto& [key, e] : entries) {
    if (!e.active()) inactive.emplace_back(e.generation, key);
  }
  // Pairs sort by generation and then by key, so entries with equal generations are evicted in a
  // fixed order.
  std::sort(inactive.begin(), inactive.end());
  size_t removed = 0;
  for (const auto& [generation, key] : inactive) {
    if (entries.size() <= SensingWindow::kEvictTo) break;
    entries.erase(key);
    ++removed;
  }
  return removed;
}

// The pointer stays valid until its entry is erased, for example by eviction during a later
// `admit` or `floor_notice`.
const WindowEntry* SensingWindow::find(const Key32& interest_key) const {
  auto it = entries_.find(interest_key);
  return it == entries_.end() ? nullptr : &it->second;
}

std::optional<MonoTime> SensingWindow::next_due() const {
  std::optional<MonoTime> next;
  if (!minimum_) return next;
  for (const auto& [key, e] : entries_) {
    // The strict `<` keeps the first of equal instants in the map's iteration order.
    if (e.active() && (!next || e.next_due < *next)) next = e.next_due;
  }
  return next;
}

std::vector<DueItem> SensingWindow::take_due(MonoTime now, uint64_t revision) {
  // One generation covers the whole pass: every item and every entry touched carries the same g.
  const uint64_t g = ++generation_;
  std::vector<DueItem> due;
  for (auto& [key, e] : entries_) {
    // An entry whose `next_due` equals now counts as due.
    if (!e.active() || e.next_due > now) continue;
    e.last_produced = now;
    const auto next = runtime::checked_add(now, e.interval);
    e.next_due = next ? *next : runtime::saturating_add(now, kRetimeFallback);
    // The item takes the current number and the entry moves past it, so no number is handed out
    // twice.
    const uint64_t seq = e.seq++;
    e.generation = g;
    due.push_back(DueItem{.name = *e.name,
                          .interest_key = e.interest_key,
                          .interval = e.interval,
                          .request = e.request,
                          .owner_root = e.owner_root,
                          .node = node_id_,
                          .epoch = epoch_,
                          .revision = revision,
                          .seq = seq,
                          .generation = g});
  }
  return due;
}

WindowEntry* SensingWindow::find_mut(const Key32& interest_key) {
  auto it = entries_.find(interest_key);
  return it == entries_.end() ? nullptr : &it->second;
}

}  // namespace qel::sensing

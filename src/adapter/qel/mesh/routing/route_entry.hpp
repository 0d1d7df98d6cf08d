#pragma once
// What a node knows of one origin from the route records that reached it: the neighbour of the
// best path (fewest hops), the age of the adopted record, the highest sequence seen, the status
// and state bytes of the last record, and the summary value, version and capability summary of
// the newest summary version.
//
// A route entry is changed only under its route table's shard write lock, held by the caller.
// The cached view (a value derived by its users from the origin's previous summary) has a
// reader/writer lock of its own and is released when the summary version advances.

#include "src/adapter/qel/mesh/routing/route_record.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/peer_addr.hpp"
#include "wire/src/thread_annotations.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace qel::mesh {

using wire::PeerAddr;

class CachedView {
 public:
  std::shared_ptr<const void> get() const {
    wire::ReaderLock lock(mu_);
    return value_;
  }
  void set(std::shared_ptr<const void> value) {
    wire::MutexLock lock(mu_);
    value_ = std::move(value);
  }
  void release() {
    std::shared_ptr<const void> old;
    {
      wire::MutexLock lock(mu_);
      old.swap(value_);
    }
  }

 private:
  mutable wire::SharedMutex mu_;
  std::shared_ptr<const void> value_ QEL_GUARDED_BY(mu_);
};

struct RouteEntry {
  static constexpr uint8_t kMaxHops = 255;

  MonoTime updated;
  CapabilitySummaryBytes capability_summary{};
  uint64_t age_us = 0;  // age of the adopted record on arrival, never negative
  uint64_t highest_sequence = 0;
  uint64_t summary_value = 0;
  std::shared_ptr<CachedView> cached_view = std::make_shared<CachedView>();
  PeerAddr neighbour;  // the address the best path goes through
  uint32_t summary_version = 0;
  uint8_t state_byte = 0;
  uint8_t hops = 0;
  uint8_t status_byte = 0;

  // A new entry from the first record of its origin, delivered by the neighbour at `from`.
  static RouteEntry from_record(const RouteRecord& r, const PeerAddr& from, const Clock& clock);

  // Updates the entry from record `r` delivered by `from`: the highest sequence; the neighbour and
  // age when the record's path (hop count + 1, at most 255) is not longer; the status and state
  // bytes and `updated` always; summary value, summary version and capability summary (releasing
  // the cached view) when the record's summary version is greater.
  void apply_record(const RouteRecord& r, const PeerAddr& from, const Clock& clock);
};

// Hops of a path whose record arrived with `hop_count`: hop_count + 1, at most 255.
inline uint8_t hops_after(uint8_t hop_count) noexcept {
  return hop_count >= RouteEntry::kMaxHops - 1 ? RouteEntry::kMaxHops : static_cast<uint8_t>(hop_count + 1);
}

// Wall-clock now minus `timestamp_us` in microseconds, 0 when the record claims a later time or
// the clock reads before the Unix epoch.
uint64_t record_age_us(const Clock& clock, uint64_t timestamp_us) noexcept;

}  // namespace qel::mesh

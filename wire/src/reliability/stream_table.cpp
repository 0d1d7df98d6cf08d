/*
 * Keeps a session's sharded table of streams: it creates, opens, closes and sweeps entries, hands
 * out send credit through guards that give it back when dropped, switches streams to reliable
 * delivery, and holds out-of-order packets in per-entry reorder buffers. Each entry carries a
 * generation from a table-wide counter, so a reservation, give-back or close aimed at an entry
 * that has since been replaced does nothing. A table-wide held-packet count moves with every
 * buffer change under the entry's reorder lock. Closed ids are remembered with their close time.
 * Streams due for release and resets to send are queued under their own locks and drained by the
 * take_ methods.
 */
#include "wire/src/mutex.hpp"
#include "wire/src/reliability/stream_table.hpp"

#include "wire/src/bug.hpp"
#include "wire/src/saturating.hpp"

#include <algorithm>
#include <tuple>

namespace qel::wire {
namespace {

// Floor for the prune mark: closed-id records are not pruned before there are this many, and the
// mark set after a prune never falls below it.
constexpr size_t kMinClosePruneMark = 64;

// One mode slot per 512 bytes of window, clamped to 32..16384: 65536 bytes gives 128, 4096 gives 8
// raised to 32, and 0 gives 32.
uint64_t mode_window_for(uint64_t window_bytes) {
  return std::clamp<uint64_t>(window_bytes / 512, 32, 16384);
}

}  // namespace

// The first check stops the multiplication from wrapping and the second stops the addition, so
// overflow yields kMaxU64. For example, 2 s and 5 ns give 2'000'000'005.
uint64_t saturating_timeout_ns(uint64_t seconds, uint32_t nanos) {
  constexpr uint64_t kNsPerSec = 1'000'000'000;
  if (seconds > kMaxU64 / kNsPerSec) return kMaxU64;
  const uint64_t whole = seconds * kNsPerSec;
  return whole > kMaxU64 - nanos ? kMaxU64 : whole + nanos;
}

// ---- reservations ------------------------------------------------------------------------------

ReservationGuard::ReservationGuard(std::shared_ptr<StreamTable> session, uint64_t stream_id, uint64_t generation,
                                   uint64_t first_sequence, uint32_t bytes, uint64_t count, bool reliable)
    : session_(std::move(session)),
      stream_id_(stream_id),
      generation_(generation),
      first_sequence_(first_sequence),
      bytes_(bytes),
      count_(count),
      reliable_(reliable),
      armed_(true) {}

// The armed flag moves with the guard and is cleared in the source, so only one guard can give the
// credit back.
ReservationGuard::ReservationGuard(ReservationGuard&& other) noexcept
    : session_(std::move(other.session_)),
      stream_id_(other.stream_id_),
      generation_(other.generation_),
      first_sequence_(other.first_sequence_),
      bytes_(other.bytes_),
      count_(other.count_),
      reliable_(other.reliable_),
      armed_(std::exchange(other.armed_, false)) {}

// Credit still held by this guard is released before its fields are overwritten, or it would be
// lost. The self check keeps a guard from releasing its own reservation.
ReservationGuard& ReservationGuard::operator=(ReservationGuard&& other) noexcept {
  if (this != &other) {
    if (armed_) release_stream_credit(*this);
    session_ = std::move(other.session_);
    stream_id_ = other.stream_id_;
    generation_ = other.generation_;
    first_sequence_ = other.first_sequence_;
    bytes_ = other.bytes_;
    count_ = other.count_;
    reliable_ = other.reliable_;
    armed_ = std::exchange(other.armed_, false);
  }
  return *this;
}

// Gives back credit that was never released explicitly.
ReservationGuard::~ReservationGuard() {
  if (armed_) release_stream_credit(*this);
}

// Passes the shared pointer on so that the guard can keep the table alive.
Result<StreamReservation, ReserveStatus> reserve_stream_credit(const std::shared_ptr<StreamTable>& session,
                                                               uint64_t stream_id, uint64_t expected_session_id,
                                                               uint64_t generation, uint32_t bytes,
                                                               uint32_t packet_count, bool reliable) {
  return session->reserve(session, stream_id, expected_session_id, generation, bytes, packet_count, reliable);
}

Result<StreamReservation, ReserveStatus> StreamTable::reserve(const std::shared_ptr<StreamTable>& self,
                                                              uint64_t stream_id, uint64_t expected_session_id,
                                                              uint64_t generation, uint32_t bytes,
                                                              uint32_t packet_count, bool reliable) {
  // A caller holding an older session id is refused before any lookup.
  if (expected_session_id != session_id_) return ReserveStatus::kSessionReplaced;
  // A packet count of zero counts as one.
  const uint64_t n = std::max<uint32_t>(packet_count, 1);
  const uint64_t now_ns = wall_ns();

  // The refusal stays kNoSuchStream when the id is absent or its generation differs. Only a
  // matching entry that refuses credit makes it kNotEnoughCredit.
  ReserveStatus refusal = ReserveStatus::kNoSuchStream;
  StreamEntry::Reserved reserved;
  streams_.with_read(stream_id, [&](const std::shared_ptr<StreamEntry>& e) {
    if (e->generation() != generation) return;
    reserved = e->try_reserve(bytes, n, reliable, now_ns);
    if (!reserved.granted) refusal = ReserveStatus::kNotEnoughCredit;
  });
  if (!reserved.granted) return refusal;
  // The guard records the first sequence, bytes, count and reliability, so give_back can undo
  // exactly this reservation.
  return StreamReservation{reserved.start, reserved.first,
                           ReservationGuard(self, stream_id, generation, reserved.first, bytes, n, reliable)};
}

// Charges credit without any refusal and takes one sequence. If the stream is absent, it is
// created and the read is tried again, so the call returns only once an entry has been found.
StreamReservation charge_stream_credit(const std::shared_ptr<StreamTable>& session, uint64_t stream_id,
                                       uint32_t charge) {
  StreamTable& table = *session;
  for (;;) {
    std::optional<StreamReservation> claimed;
    table.streams_.with_read(stream_id, [&](const std::shared_ptr<StreamEntry>& e) {
      e->charge_credit(charge);
      const uint64_t sequence = e->take_sequence(table.wall_ns());
      claimed.emplace(StreamReservation{false, sequence,
                                        ReservationGuard(session, stream_id, e->generation(), sequence, charge)});
    });
    if (claimed) return std::move(*claimed);
    table.get_or_create_stream(stream_id);  // removed again before the claim: made anew
  }
}

// Disarms before giving back, so a second call or the later destructor does nothing.
void release_stream_credit(ReservationGuard& guard) {
  if (!guard.armed_) return;
  guard.armed_ = false;
  guard.session_->give_back(guard);
}

// Credit returns only to an entry of the same generation. If the stream was closed or replaced, it
// is dropped.
void StreamTable::give_back(const ReservationGuard& g) {
  streams_.with_read(g.stream_id(), [&](const std::shared_ptr<StreamEntry>& e) {
    if (e->generation() == g.generation()) e->give_back(g.bytes(), g.first_sequence(), g.count(), g.reliable());
  });
}

// ---- entries -----------------------------------------------------------------------------------

StreamTable::StreamTable(uint64_t session_id, bool reliable_by_default, const Clock& clock)
    : session_id_(session_id),
      reliable_by_default_(reliable_by_default),
      clock_(clock),
      streams_(kShards),
      closed_(kShards),
      closed_prune_mark_(kMinClosePruneMark) {}

// The counter makes each generation unique within this table, so a re-created id never matches
// guards or closes meant for the old entry.
std::shared_ptr<StreamEntry> StreamTable::make_entry(uint64_t stream_id, const StreamSettings& settings) {
  const uint64_t generation = next_generation_.fetch_add(1, std::memory_order_acq_rel);
  return std::make_shared<StreamEntry>(stream_id, generation, settings, wall_ns(),
                                       ReliabilityMode::create(settings.reliable, settings.mode_window, clock_));
}

// Returns null when absent. The returned pointer keeps the entry alive even if it is removed
// meanwhile.
std::shared_ptr<StreamEntry> StreamTable::find_stream(uint64_t stream_id) const {
  std::shared_ptr<StreamEntry> found;
  streams_.with_read(stream_id, [&](const std::shared_ptr<StreamEntry>& e) { found = e; });
  return found;
}

// Appends to out without clearing it.
void StreamTable::snapshot_streams(std::vector<std::shared_ptr<StreamEntry>>& out) const {
  streams_.for_each([&](const StreamMap::Key&, const std::shared_ptr<StreamEntry>& e) { out.push_back(e); });
}

std::shared_ptr<StreamEntry> StreamTable::get_or_create_stream(uint64_t stream_id, bool reliable) {
  return get_or_create_stream_within(stream_id, std::numeric_limits<uint64_t>::max(), reliable);
}

// A read lookup first, then a recheck under the write lock, because another caller may have
// created the entry in between. At the limit it returns null and counts the refusal. The entry is
// reliable if the table default or the caller asks for it.
std::shared_ptr<StreamEntry> StreamTable::get_or_create_stream_within(uint64_t stream_id, uint64_t max_streams,
                                                                      bool reliable, uint64_t receive_window) {
  if (auto found = find_stream(stream_id)) return found;
  std::shared_ptr<StreamEntry> entry;
  streams_.with_write(stream_id, [&](StreamMap::Map& map, const StreamMap::Key& key) {
    auto it = map.find(key);
    if (it != map.end()) {
      entry = it->second;
      return;
    }
    if (streams_.size() >= max_streams) {
      streams_refused_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    StreamSettings settings;
    settings.reliable = reliable_by_default_ || reliable;
    settings.receive_window = receive_window;
    settings.mode_window = mode_window_for(receive_window);
    entry = make_entry(stream_id, settings);
    map.emplace(key, entry);
  });
  return entry;
}

// Creates the entry with window_bytes as its credit, receive and accounting windows, or finds the
// existing one. Either way it returns the generation that reserve and close_stream expect back.
uint64_t StreamTable::open_stream_entry(uint64_t stream_id, bool reliable, uint8_t weight, uint32_t window_bytes) {
  std::shared_ptr<StreamEntry> existing;
  std::shared_ptr<StreamEntry> created;
  streams_.with_write(stream_id, [&](StreamMap::Map& map, const StreamMap::Key& key) {
    auto it = map.find(key);
    if (it != map.end()) {
      existing = it->second;
      return;
    }
    StreamSettings settings;
    settings.reliable = reliable;
    settings.credit_window = window_bytes;
    settings.receive_window = window_bytes;
    settings.receive_accounting = window_bytes;
    // A weight of 0 is raised to 1.
    settings.weight = weight <= 1 ? 1 : weight;
    settings.mode_window = mode_window_for(window_bytes);
    created = make_entry(stream_id, settings);
    map.emplace(key, created);
  });
  if (created) return created->generation();
  // The upgrade runs after the shard lock is released and takes the entry's own mode lock.
  if (reliable) upgrade_stream_to_reliable(*existing, false, 0);
  return existing->generation();
}

// Has three cases: a peer restart on an already peer-started stream, the peer's first start on a
// stream that is already reliable, and a switch from unreliable. A local request on a reliable
// stream returns false, checked once without the lock and again under it.
bool StreamTable::upgrade_stream_to_reliable(StreamEntry& e, bool from_peer, uint64_t start) {
  if (e.reliable() && !from_peer) return false;
  bool after_reset = false;
  std::unique_ptr<ReliabilityMode> old;
  {
    wire::MutexLock lock(e.mode_lock_);
    if (e.reliable() && !from_peer) return false;  // another caller switched it meanwhile
    // The move is refused, and false returned, when the mode cannot advance to start.
    if (e.reliable() && e.start_from_peer()) {
      // A later start: the peer gave up what it sent before it (its restart record may be lost,
      // or still on its way) and starts the stream again there. Only ever forward; what is held
      // below it is delivered first.
      if (!e.mode_->advance_receive_position(start)) return false;
      e.reliable_from_.store(static_cast<int64_t>(start), std::memory_order_release);
      return true;
    } else if (e.reliable()) {
      // Already reliable: the peer's first start request (the first since a reset, perhaps).
      e.start_from_peer_.store(1, std::memory_order_release);
      e.reliable_from_.store(static_cast<int64_t>(start), std::memory_order_release);
      // Reads and clears the reset flag set by reset_receive_side, so only the first peer start
      // after a reset drops stale packets.
      after_reset = e.reset_since_start_.exchange(0, std::memory_order_acq_rel) != 0;
      if (!e.mode_->advance_receive_position(start)) return false;
    } else {
      // A local switch keeps the current receive position (0 if there is none), so nothing
      // received is repeated. A peer switch uses the peer's start.
      if (!from_peer) start = e.mode_->receive_position().value_or(0);
      // The window is sized from the larger of the credit and receive windows.
      auto mode = std::make_unique<ReliableMode>(mode_window_for(std::max<uint64_t>(e.credit_window_, e.receive_window_)), clock_);
      mode->set_receive_position(start);
      // The old mode moves into old, which outlives the lock, so it is destroyed only after
      // mode_lock_ is released.
      old = std::exchange(e.mode_, std::move(mode));
      e.reliable_from_.store(static_cast<int64_t>(start), std::memory_order_release);
      e.start_from_peer_.store(from_peer ? 1 : 0, std::memory_order_release);
      // Set last, after the new mode and positions are stored.
      e.reliable_.store(1, std::memory_order_release);
    }
  }
  // Held below the first start after a reset: sent before the reset (what came after it starts
  // here), so delivered already or given up.
  if (after_reset) drop_held_below(e, start);
  return true;
}

// A peer restart at point. When it succeeds and packets are held, the entry is queued so they can
// be released against the new position.
bool StreamTable::restart_receive_side(const std::shared_ptr<StreamEntry>& e, uint64_t point) {
  e->touch(wall_ns());
  if (!upgrade_stream_to_reliable(*e, true, point)) return false;
  // Checked after the move: a packet held from now on is released by its own receipt, which reads
  // the moved position after holding it.
  bool holding = false;
  {
    wire::MutexLock lock(e->reorder_lock_);
    holding = !e->reorder_buffer_.empty();
  }
  if (holding) note_due(e);
  return true;
}

// release_due_ queues each entry at most once until take_due_streams clears it. due_pending_ lets
// pollers check without the lock.
void StreamTable::note_due(const std::shared_ptr<StreamEntry>& e) {
  wire::MutexLock lock(due_lock_);
  if (e->release_due_.exchange(1, std::memory_order_acq_rel) != 0) return;
  due_.push_back(e);
  due_pending_.store(1, std::memory_order_release);
}

// The list is swapped out and every flag is cleared under the same lock, so an entry noted after
// this call is queued again.
std::vector<std::shared_ptr<StreamEntry>> StreamTable::take_due_streams() {
  std::vector<std::shared_ptr<StreamEntry>> out;
  wire::MutexLock lock(due_lock_);
  out.swap(due_);
  for (const auto& e : out) e->release_due_.store(0, std::memory_order_release);
  due_pending_.store(0, std::memory_order_release);
  return out;
}

// dropped is declared before the lock, so the lock is released first and the packets are freed
// afterwards.
void StreamTable::drop_held_below(StreamEntry& e, uint64_t position) {
  std::map<uint64_t, DecryptedPacket> dropped;  // released outside the lock
  wire::MutexLock lock(e.reorder_lock_);
  dropped = take_held_below(e, position);
}

// The caller must hold reorder_lock_. This moves out every packet with a sequence below position:
// with 3, 5 and 9 held and position 6, it takes 3 and 5. held_bytes_ never goes below zero.
std::map<uint64_t, DecryptedPacket> StreamTable::take_held_below(StreamEntry& e, uint64_t position) {
  std::map<uint64_t, DecryptedPacket> taken;
  auto end = e.reorder_buffer_.lower_bound(position);
  for (auto it = e.reorder_buffer_.begin(); it != end;) {
    e.held_bytes_ -= std::min(e.held_bytes_, held_cost(it->second.payload));
    // it++ advances before the node is extracted, so the loop iterator stays valid.
    taken.insert(e.reorder_buffer_.extract(it++));
  }
  // Counted down under the lock, like every other removal from the buffer.
  if (!taken.empty()) held_packets_.fetch_sub(taken.size(), std::memory_order_acq_rel);
  return taken;
}

// ---- closing and sweeping ----------------------------------------------------------------------

void StreamTable::retire(StreamEntry& e, bool reset_when_needed) {
  // The close is recorded first. The buffer is then moved out under the lock and its count
  // subtracted.
  record_close(e.id());
  std::map<uint64_t, DecryptedPacket> held;
  {
    wire::MutexLock lock(e.reorder_lock_);
    held.swap(e.reorder_buffer_);
    e.held_bytes_ = 0;
  }
  if (!held.empty()) held_packets_.fetch_sub(held.size(), std::memory_order_acq_rel);
  // close_stream passes false; the sweep passes true.
  if (!reset_when_needed) return;
  // Gaps or held packets mean the stream ended with data undelivered, so a reset is queued for it.
  const bool gaps = e.with_mode([](ReliabilityMode& m) { return m.has_receive_gaps(); });
  if (!held.empty() || gaps) queue_stream_reset(e.id());
}

// Closes only the given generation. If the id was reopened since, kNewerStream is returned and the
// newer entry stays.
CloseStatus StreamTable::close_stream(uint64_t stream_id, uint64_t expected_session_id, uint64_t generation) {
  if (expected_session_id != session_id_) return CloseStatus::kSessionReplaced;
  CloseStatus status = CloseStatus::kNoSuchStream;
  std::shared_ptr<StreamEntry> removed;
  streams_.with_write(stream_id, [&](StreamMap::Map& map, const StreamMap::Key& key) {
    auto it = map.find(key);
    if (it == map.end()) return;
    if (it->second->generation() != generation) {
      status = CloseStatus::kNewerStream;
      return;
    }
    removed = std::move(it->second);
    map.erase(it);
    // Cleared before retire empties the buffer. hold_packet checks this under the reorder lock, so
    // nothing is held into a retired buffer.
    removed->open_.store(0, std::memory_order_release);
    status = CloseStatus::kClosed;
  });
  if (removed) retire(*removed, false);
  return status;
}

// insert_or_assign makes a repeat close refresh the time.
void StreamTable::record_close(uint64_t stream_id) {
  const MonoTime now = clock_.now();
  closed_.with_write(stream_id, [&](ShardedMap<uint64_t, MonoTime>::Map& map, const ShardedMap<uint64_t, MonoTime>::Key& key) {
    map.insert_or_assign(key, now);
  });
  // Forget expired records whenever the table has doubled since it was last pruned, so a session
  // that closes many distinct ids keeps only about two seconds' worth of them.
  size_t mark = closed_prune_mark_.load(std::memory_order_acquire);
  // The compare-exchange lets one caller prune. Setting the mark to max while pruning makes the
  // others skip. With 100 records left, the next mark is 200.
  if (closed_.size() >= mark && closed_prune_mark_.compare_exchange_strong(mark, std::numeric_limits<size_t>::max())) {
    prune_close_records();
    closed_prune_mark_.store(std::max(kMinClosePruneMark, 2 * closed_.size()), std::memory_order_release);
  }
}

// Erases records at least kCloseMemory old. A record stamped later than now is kept.
void StreamTable::prune_close_records() {
  const MonoTime now = clock_.now();
  closed_.for_each_shard_write([&](ShardedMap<uint64_t, MonoTime>::Map& map) {
    std::erase_if(map, [&](const auto& kv) { return kv.second <= now && now - kv.second >= kCloseMemory; });
  });
}

// Returns true within kCloseMemory, or if the record is stamped after now. An expired record is
// erased here, but only if its time is unchanged.
bool StreamTable::was_recently_closed(uint64_t stream_id) {
  std::optional<MonoTime> closed_at;
  closed_.with_read(stream_id, [&](const MonoTime& t) { closed_at = t; });
  if (!closed_at) return false;
  const MonoTime now = clock_.now();
  if (now < *closed_at || now - *closed_at < kCloseMemory) return true;
  closed_.with_write(stream_id, [&](ShardedMap<uint64_t, MonoTime>::Map& map, const ShardedMap<uint64_t, MonoTime>::Key& key) {
    auto it = map.find(key);
    if (it != map.end() && it->second == *closed_at) map.erase(it);  // unless closed again meanwhile
  });
  return false;
}

// Removes idle entries, evicts the least recently active ones down to max_streams, then prunes
// close records. An activity time after now counts as zero idle.
void StreamTable::sweep_idle_streams(uint64_t idle_timeout_ns, uint64_t max_streams) {
  const uint64_t now_ns = wall_ns();
  auto idle = [&](const StreamEntry& e) {
    const uint64_t last = e.last_activity_ns();
    return (now_ns > last ? now_ns - last : 0) > idle_timeout_ns;
  };
  // Rechecks under the write lock, since the entry may have been touched or replaced after the
  // scan.
  auto remove_if_still = [&](uint64_t stream_id, auto&& still) {
    std::shared_ptr<StreamEntry> removed;
    streams_.with_write(stream_id, [&](StreamMap::Map& map, const StreamMap::Key& key) {
      auto it = map.find(key);
      if (it == map.end() || !still(*it->second)) return;
      removed = std::move(it->second);
      map.erase(it);
      removed->open_.store(0, std::memory_order_release);
    });
    // Swept entries retire with a reset when undelivered data remains.
    if (removed) retire(*removed, true);
    return removed != nullptr;
  };

  // Idle phase.
  std::vector<uint64_t> idle_ids;
  streams_.for_each([&](const StreamMap::Key& key, const std::shared_ptr<StreamEntry>& e) {
    if (idle(*e)) idle_ids.push_back(key.id);
  });
  for (uint64_t id : idle_ids) remove_if_still(id, idle);

  // Eviction phase: the least recently active entries go first (older generations first on a
  // tie). One scan selects every entry to evict; it is repeated only if entries were added
  // meanwhile.
  while (streams_.size() > max_streams) {
    std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> candidates;  // activity, generation, id
    candidates.reserve(streams_.size());
    streams_.for_each([&](const StreamMap::Key& key, const std::shared_ptr<StreamEntry>& e) {
      candidates.emplace_back(e->last_activity_ns(), e->generation(), key.id);
    });
    // Stops when other callers have already brought the count down.
    if (candidates.size() <= max_streams) break;
    const size_t excess = candidates.size() - static_cast<size_t>(max_streams);
    // Tuples order by activity, then generation, then id. With 10 entries and a limit of 7, excess
    // is 3 and the three smallest end up in the first three slots.
    std::nth_element(candidates.begin(), candidates.begin() + static_cast<ptrdiff_t>(excess - 1), candidates.end());
    size_t evicted = 0;
    for (size_t i = 0; i < excess; ++i) {
      const auto [activity, generation, id] = candidates[i];
      (void)activity;
      const uint64_t gen = generation;
      // Evicts only the scanned generation, so an entry re-created under the same id is kept.
      evicted += remove_if_still(id, [&](const StreamEntry& e) { return e.generation() == gen; }) ? 1 : 0;
    }
    // Stops when nothing was removed, so the loop cannot spin on candidates that vanished.
    if (evicted == 0) break;
  }

  prune_close_records();
}

// ---- reorder buffers and resets ----------------------------------------------------------------

bool StreamTable::stream_has_buffered_packets(uint64_t stream_id) const {
  // A zero table-wide count skips the lookup and the lock.
  if (held_packets_.load(std::memory_order_acquire) == 0) return false;
  bool buffered = false;
  streams_.with_read(stream_id, [&](const std::shared_ptr<StreamEntry>& e) {
    wire::MutexLock lock(e->reorder_lock_);
    buffered = !e->reorder_buffer_.empty();
  });
  return buffered;
}

// Capacity plus a fixed overhead, saturating rather than wrapping.
uint64_t StreamTable::held_cost(const SharedBytes& payload) noexcept {
  return saturating_add(payload.capacity(), kHeldPacketOverhead);
}

// A packet with a new sequence is held. One whose sequence is already held replaces it, swapping
// the byte cost. A closed entry refuses it.
HoldOutcome StreamTable::hold_packet(StreamEntry& e, DecryptedPacket packet) {
  std::optional<DecryptedPacket> replaced;  // released outside the lock
  // A small payload leaves its receive block (copied before the lock is taken).
  packet.payload = packet.payload.compacted();
  {
    wire::MutexLock lock(e.reorder_lock_);
    // A removed entry's buffer has already been released; holding into it would leak the count.
    if (!e.open()) return HoldOutcome::Refused;
    const uint64_t bytes = held_cost(packet.payload);
    auto [it, fresh] = e.reorder_buffer_.try_emplace(packet.header.sequence, std::move(packet));
    if (fresh) {
      e.held_bytes_ = saturating_add(e.held_bytes_, bytes);
      held_packets_.fetch_add(1, std::memory_order_acq_rel);
      return HoldOutcome::Held;
    }
    // Subtracts the old packet's cost (never below zero), then adds the new one's.
    e.held_bytes_ = saturating_add(e.held_bytes_ - std::min(e.held_bytes_, held_cost(it->second.payload)), bytes);
    replaced.emplace(std::move(it->second));
    it->second = std::move(packet);
  }
  return HoldOutcome::Replaced;
}

// Returns the lowest held packet only if it is below position. With 4 and 7 held and position 5,
// it returns 4, and a second call returns nothing.
std::optional<DecryptedPacket> StreamTable::take_ready_packet(StreamEntry& e, uint64_t position) {
  wire::MutexLock lock(e.reorder_lock_);
  auto it = e.reorder_buffer_.begin();
  if (it == e.reorder_buffer_.end() || it->first >= position) return std::nullopt;
  std::optional<DecryptedPacket> out(std::move(it->second));
  e.reorder_buffer_.erase(it);
  e.held_bytes_ -= std::min(e.held_bytes_, held_cost(out->payload));
  // Counted down under the lock so that a concurrent retire never subtracts it again.
  held_packets_.fetch_sub(1, std::memory_order_acq_rel);
  return out;
}

// Clears the receive state and marks the reset, so the next peer start drops packets held from
// before it. Returns how many held packets were dropped; they are freed after the lock is
// released.
size_t StreamTable::reset_receive_side(StreamEntry& e) {
  e.touch(wall_ns());
  e.highest_received_.store(0, std::memory_order_release);
  {
    wire::MutexLock lock(e.mode_lock_);
    e.mode_->reset_receive();
    // -1 marks a stream that is not reliable.
    e.reliable_from_.store(e.reliable() ? 0 : -1, std::memory_order_release);
    e.start_from_peer_.store(0, std::memory_order_release);
    e.reset_since_start_.store(1, std::memory_order_release);
  }
  std::map<uint64_t, DecryptedPacket> dropped;
  {
    wire::MutexLock lock(e.reorder_lock_);
    dropped.swap(e.reorder_buffer_);
    e.held_bytes_ = 0;
    // Counted down under the lock, like every other removal from the buffer.
    if (!dropped.empty()) held_packets_.fetch_sub(dropped.size(), std::memory_order_acq_rel);
  }
  return dropped.size();
}

// The id set drops duplicates, while the list keeps the order of first request.
void StreamTable::queue_stream_reset(uint64_t stream_id) {
  wire::MutexLock lock(resets_lock_);
  if (pending_reset_ids_.insert(streams_.key(stream_id)).second) pending_resets_.push_back(stream_id);
}

// Clears the set and the list together, so a later request is queued again.
std::vector<uint64_t> StreamTable::take_pending_resets() {
  wire::MutexLock lock(resets_lock_);
  pending_reset_ids_.clear();
  return std::exchange(pending_resets_, {});
}

}  // namespace qel::wire

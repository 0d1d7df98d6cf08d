#include "wire/src/reliability/reliability_mode.hpp"

#include "wire/src/packet.hpp"
#include "wire/src/saturating.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace qel::wire {
namespace {

constexpr uint64_t kMinReorderReach = 64;
constexpr uint64_t kMaxReorderReach = 16384;
constexpr Nanos kMaxBackoff = std::chrono::seconds(2);
// A busy receiver reports its gaps about once a millisecond; a report younger than that after a
// resend was most likely written before the resend arrived.
constexpr Nanos kMinReportGap = std::chrono::milliseconds(1);

// Packets acknowledged out of order grow the window by at most one window's worth at a time.
size_t selective_growth_steps(size_t removed, double congestion_window) {
  const size_t cap = std::max<size_t>(static_cast<size_t>(std::ceil(congestion_window)), 1);
  return std::min(removed, cap);
}

// Bits 0 .. n-1.
uint64_t low_bits(uint64_t n) { return n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1; }

}  // namespace

std::unique_ptr<ReliabilityMode> ReliabilityMode::create(bool reliable, uint64_t window, const Clock& clock) {
  if (reliable) return std::make_unique<ReliableMode>(window, clock);
  return std::make_unique<FireAndForgetMode>();
}

// ---- fire-and-forget ---------------------------------------------------------------------------

void FireAndForgetMode::on_send(SentPacket packet) { (void)packet; }

bool FireAndForgetMode::on_receive(uint64_t sequence) {
  // The last sequence of the range keeps the expectation where it is rather than wrapping to 0.
  if (sequence == next_expected_ && next_expected_ != kMaxU64) ++next_expected_;
  received_ = 1;
  return true;
}

void FireAndForgetMode::reset_receive() {
  next_expected_ = 0;
  received_ = 0;
}

std::optional<uint64_t> FireAndForgetMode::receive_position() const {
  if (received_ == 0) return std::nullopt;
  return next_expected_;
}

// ---- reliable: receive side --------------------------------------------------------------------

ReliableMode::ReliableMode(uint64_t window, const Clock& clock)
    : clock_(&clock), window_(window), slow_start_threshold_(std::numeric_limits<double>::max()) {}

bool ReliableMode::on_receive(uint64_t s) {
  const uint64_t p = receive_position_;
  if (s < p) {
    stats_.duplicates_received = saturating_inc(stats_.duplicates_received);
    return false;
  }
  if (s == kMaxU64) {
    // The last sequence of the range has no exclusive end to record it with; no sender reaches it.
    ++stats_.refused_beyond_window;
    return false;
  }
  if (s == p) {
    receive_position_ = s + 1;
    if (!receive_ranges_.empty() && receive_ranges_.front().start == s + 1) {
      receive_position_ = receive_ranges_.front().end;
      receive_ranges_.erase(receive_ranges_.begin());
    }
    return true;
  }
  if (s - p > std::clamp(window_, kMinReorderReach, kMaxReorderReach)) {
    ++stats_.refused_beyond_window;
    return false;
  }
  // The first range that starts above s; the one before it (if any) is the last starting <= s.
  auto next = std::upper_bound(receive_ranges_.begin(), receive_ranges_.end(), s,
                               [](uint64_t v, const AckRange& r) { return v < r.start; });
  if (next != receive_ranges_.begin()) {
    auto prev = next - 1;
    if (prev->end > s) {
      stats_.duplicates_received = saturating_inc(stats_.duplicates_received);
      return false;
    }
    if (prev->end == s) {
      prev->end = s + 1;
      if (next != receive_ranges_.end() && next->start == s + 1) {
        prev->end = next->end;
        receive_ranges_.erase(next);
      }
      ++stats_.accepted_ahead;
      return true;
    }
  }
  if (next != receive_ranges_.end() && next->start == s + 1) {
    next->start = s;
    ++stats_.accepted_ahead;
    return true;
  }
  if (receive_ranges_.size() >= kMaxReceiveRanges) {
    ++stats_.refused_too_many_gaps;
    return false;
  }
  receive_ranges_.insert(next, AckRange{s, s + 1});
  ranges_changed_ = 1;
  ++stats_.accepted_ahead;
  return true;
}

std::optional<AckBitmap> ReliableMode::ack_bitmap() const {
  if (receive_ranges_.empty()) return std::nullopt;
  const uint64_t p = receive_position_;
  // Offsets from p: offset o stands for sequence p + o and for bit o - 1. Every range starts
  // above p, so the differences never wrap.
  uint64_t received = 0;
  for (const AckRange& r : receive_ranges_) {
    const uint64_t from = r.start - p;
    if (from >= 65) break;
    const uint64_t to = std::min<uint64_t>(r.end - p, 65);
    received |= low_bits(to - 1) & ~low_bits(from - 1);
  }
  const uint64_t highest = receive_ranges_.back().end - 1 - p;  // offset of the highest received
  const uint64_t mask = highest > 64 ? ~received : (~received & low_bits(highest));
  return AckBitmap{p, mask};
}

bool ReliableMode::take_ranges_changed() {
  const bool changed = ranges_changed_ != 0;
  ranges_changed_ = 0;
  return changed;
}

std::vector<AckRange> ReliableMode::ack_ranges(uint64_t max) const {
  std::vector<AckRange> out;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(max, receive_ranges_.size()));
  out.reserve(n);
  for (auto it = receive_ranges_.rbegin(); out.size() < n; ++it) out.push_back(*it);
  return out;
}

void ReliableMode::reset_receive() {
  receive_position_ = 0;
  receive_ranges_.clear();
}

void ReliableMode::set_receive_position(uint64_t position) {
  receive_position_ = position;
  receive_ranges_.clear();
}

bool ReliableMode::advance_receive_position(uint64_t position) {
  if (receive_position_ >= position) return false;
  // What the move passes over unreceived: [position before, position) less the ranges in it.
  uint64_t skipped = position - receive_position_;
  for (const AckRange& r : receive_ranges_) {
    if (r.start >= position) break;
    skipped -= std::min(r.end, position) - r.start;
  }
  skipped_on_start_ = saturating_add(skipped_on_start_, skipped);
  receive_position_ = position;
  drop_ranges_below_position();
  return true;
}

void ReliableMode::drop_ranges_below_position() {
  size_t drop = 0;
  while (drop < receive_ranges_.size()) {
    const AckRange& r = receive_ranges_[drop];
    if (r.end <= receive_position_) {
      ++drop;
    } else if (r.start <= receive_position_) {
      receive_position_ = r.end;  // continue through the range that holds the new position
      ++drop;
    } else {
      break;
    }
  }
  receive_ranges_.erase(receive_ranges_.begin(), receive_ranges_.begin() + static_cast<ptrdiff_t>(drop));
}

// ---- reliable: send side -----------------------------------------------------------------------

bool ReliableMode::done_before_recorded(const SentPacket& packet) {
  // Numbered before the stream gave up what it had in flight and started again past it: the peer
  // moves past it too, so it is given up with the rest.
  if (packet.sequence < give_up_floor_) {
    give_up(packet);
    return true;
  }
  // The peer may acknowledge a packet before its sender gets to record it (the send completes
  // after the datagram left); such a packet is done, not in flight.
  if (highest_cumulative_ack_ && packet.sequence < *highest_cumulative_ack_) {
    settle(packet);
    return true;
  }
  if (in_peer_ranges(packet.sequence)) {
    stats_.skipped_as_acknowledged = saturating_inc(stats_.skipped_as_acknowledged);
    settle(packet);
    return true;
  }
  return false;
}

void ReliableMode::on_send(SentPacket packet) {
  if (done_before_recorded(packet)) return;
  if (in_flight_.size() >= window_) stats_.kept_past_window = saturating_inc(stats_.kept_past_window);
  keep(std::move(packet), false);
}

void ReliableMode::fill(SentPacket packet) {
  stats_.filled = saturating_inc(stats_.filled);
  if (done_before_recorded(packet)) return;
  keep(std::move(packet), true);
  unsent_kept_ = true;
}

void ReliableMode::keep(SentPacket packet, bool unsent) {
  const MonoTime now = clock_->now();
  if (in_flight_.empty()) {
    // Nothing was outstanding: the timer runs from this send.
    timer_start_ = now;
    timeouts_in_a_row_ = 0;
  }
  if (packet.sequence != kMaxU64) next_unsent_ = std::max(next_unsent_, packet.sequence + 1);
  // Kept in sequence order. A record comes out of order only when this end's own sends complete out
  // of order (sends sharing the stream, a number filled after later ones left), a few places from
  // the back.
  if (in_flight_.empty() || in_flight_.back().packet.sequence < packet.sequence) {
    in_flight_.push_back(InFlight{now, std::move(packet), 0, unsent});
    return;
  }
  const auto at = std::upper_bound(in_flight_.begin(), in_flight_.end(), packet.sequence,
                                   [](uint64_t v, const InFlight& r) { return v < r.packet.sequence; });
  in_flight_.insert(at, InFlight{now, std::move(packet), 0, unsent});
}

void ReliableMode::sending(InFlight& record) { record.unsent = false; }

ReliableMode::InFlight* ReliableMode::find_in_flight(uint64_t sequence) {
  stats_.report_records_visited = saturating_inc(stats_.report_records_visited);
  auto it = std::lower_bound(in_flight_.begin(), in_flight_.end(), sequence,
                             [](const InFlight& r, uint64_t v) { return r.packet.sequence < v; });
  return it != in_flight_.end() && it->packet.sequence == sequence ? &*it : nullptr;
}

bool ReliableMode::in_peer_ranges(uint64_t sequence) const {
  return std::any_of(peer_ranges_.begin(), peer_ranges_.end(),
                     [&](const AckRange& r) { return r.contains(sequence); });
}

std::vector<SentPacket> ReliableMode::apply_ack(uint64_t point, uint64_t mask) {
  // A report older than the last one applied overtook it on the way: stale.
  if (last_ack_ && point < *last_ack_) return {};
  const MonoTime now = clock_->now();
  // The peer answers about this stream: whatever it still misses, the reports drive it.
  heard_from_peer(now);
  probe_at_.reset();
  probe_answered_at_.reset();
  // Every sequence the mask reports received is done (the point itself comes with the grant).
  release_reported_received(point, mask);

  std::vector<SentPacket> resend;
  const Nanos gap = report_gap();
  auto consider = [&](uint64_t sequence) {
    if (in_peer_ranges(sequence)) {
      stats_.skipped_as_acknowledged = saturating_inc(stats_.skipped_as_acknowledged);
      return;
    }
    InFlight* r = find_in_flight(sequence);
    if (r == nullptr) return;
    // A resent packet goes out again at most once per round trip: a report written before the
    // resend could land asks for it again, and that send may still be on its way.
    if (r->retransmissions > 0 && now >= r->sent_at && now - r->sent_at < gap) {
      stats_.asked_again_too_soon = saturating_inc(stats_.asked_again_too_soon);
      return;
    }
    resend.push_back(r->packet);
    if (r->unsent) {
      sending(*r);  // its first sending, not a retransmission
    } else if (r->retransmissions < max_retransmissions_) {
      ++r->retransmissions;
    }
    r->sent_at = now;
  };
  consider(point);
  for (uint64_t k = 0; k < 64 && point != kMaxU64; ++k) {
    if ((mask >> k & 1) == 0) continue;
    // Candidates saturate at the top of the range; that one is considered once.
    const bool saturates = k + 1 >= kMaxU64 - point;
    consider(saturates ? kMaxU64 : point + 1 + k);
    if (saturates) break;
  }
  stats_.resent_on_report = saturating_add(stats_.resent_on_report, resend.size());
  // One cut per loss episode: the losses of one window of data are one congestion signal.
  const uint64_t acknowledged = std::max(point, highest_cumulative_ack_.value_or(0));
  if (!resend.empty() && (!recovery_until_ || acknowledged >= *recovery_until_)) cut_for_loss();
  if (!last_ack_ || point > *last_ack_) last_ack_ = point;
  return resend;
}

Nanos ReliableMode::report_gap() const {
  const auto srtt = rtt_.srtt();
  if (!srtt) return rtt_.rto();
  return std::clamp(*srtt + rtt_.rttvar(), std::min(kMinReportGap, rtt_.rto()), rtt_.rto());
}

void ReliableMode::heard_from_peer(MonoTime now) {
  timer_start_ = now;
  timeouts_in_a_row_ = 0;
}

void ReliableMode::cut_for_loss() {
  regrowth_target_ = congestion_window_;
  congestion_window_ = std::max(congestion_window_ * kLossCut, 2.0);
  slow_start_threshold_ = congestion_window_;
  recovery_until_ = next_unsent_;
  stats_.loss_episodes = saturating_inc(stats_.loss_episodes);
}

void ReliableMode::release_reported_received(uint64_t point, uint64_t mask) {
  // Bits below the highest set bit that are clear stand for sequences received; above it the
  // mask cannot tell received from not yet received.
  if (mask == 0 || point >= kMaxU64 - 65) return;
  const int highest = 63 - std::countl_zero(mask);
  const uint64_t received = ~mask & low_bits(static_cast<uint64_t>(highest));
  if (received == 0) return;
  auto reported = [&](const InFlight& r) {
    const uint64_t s = r.packet.sequence;
    return s > point && s - point - 1 < 64 && (received >> (s - point - 1) & 1) != 0;
  };
  // Only the records of the sequences from the lowest to the highest reported received.
  const uint64_t first = point + 1 + static_cast<uint64_t>(std::countr_zero(received));
  const uint64_t last = point + 1 + static_cast<uint64_t>(63 - std::countl_zero(received));
  const auto [from, to] = sequences_in(first, last + 1);
  const MonoTime now = clock_->now();
  std::optional<Nanos> last_sample;
  const size_t removed = release_where(from, to, reported, now, last_sample);
  if (last_sample) rtt_.on_sample(*last_sample);
  for (size_t i = selective_growth_steps(removed, congestion_window_); i > 0; --i) grow_congestion_window();
}

std::vector<SentPacket> ReliableMode::collect_due(bool peer_dead) {
  std::vector<SentPacket> out;
  if (unsent_kept_) {
    // Numbers filled since the last pass go out now, in sequence order: the peer's point may be
    // waiting on them.
    unsent_kept_ = false;
    const MonoTime now = clock_->now();
    for (InFlight& r : in_flight_) {
      if (!r.unsent) continue;
      sending(r);
      r.sent_at = now;
      out.push_back(r.packet);
    }
    std::sort(out.begin(), out.end(), [](const SentPacket& a, const SentPacket& b) { return a.sequence < b.sequence; });
  }
  const uint64_t given_up_before = given_up_packets_;
  std::vector<SentPacket> timed_out = collect_timed_out(peer_dead);
  // Given up with everything else in flight: the stream starts again past them.
  if (given_up_packets_ != given_up_before) out.clear();
  if (out.empty()) return timed_out;
  for (SentPacket& p : timed_out) out.push_back(std::move(p));
  return out;
}

std::vector<SentPacket> ReliableMode::collect_timed_out(bool peer_dead) {
  std::vector<SentPacket> resend;
  if (in_flight_.empty()) return resend;
  const MonoTime now = clock_->now();
  const int64_t rto = rtt_.rto().count();
  // rto <= 2 s, so rto * 2^16 fits comfortably.
  auto backoff = [&](uint8_t times) { return std::min(Nanos(rto << std::min<int>(times, 16)), kMaxBackoff); };
  // The probe was answered by the cumulative point alone, a round trip ago: the peer holds nothing
  // ahead of its point, so what was sent before the probe is lost.
  if (probe_answered_at_ && now >= *probe_answered_at_ && now - *probe_answered_at_ >= report_gap()) {
    const MonoTime before = *probe_at_;
    probe_at_.reset();
    probe_answered_at_.reset();
    for (InFlight& r : in_flight_) {
      if (r.sent_at >= before || in_peer_ranges(r.packet.sequence)) continue;
      resend.push_back(r.packet);
      if (r.retransmissions < max_retransmissions_) ++r.retransmissions;
      r.sent_at = now;
    }
    stats_.resent_on_timeout = saturating_add(stats_.resent_on_timeout, resend.size());
    if (!resend.empty()) return resend;
  }
  // While the peer answers about the stream within the backoff, losses are its reports' business.
  if (now <= timer_start_ || now - timer_start_ <= backoff(timeouts_in_a_row_)) return resend;

  // Past its last retransmission a packet is given up only once its peer is dead, and with it
  // everything else in flight (the stream is reset once); a peer that still answers keeps it, and
  // it goes out again at the longest backoff.
  auto is_due = [&](const InFlight& r) { return now > r.sent_at && now - r.sent_at > backoff(r.retransmissions); };
  if (peer_dead && std::any_of(in_flight_.begin(), in_flight_.end(), [&](const InFlight& r) {
        return is_due(r) && r.retransmissions >= max_retransmissions_;
      })) {
    abandoned_ = 1;
    for (const InFlight& r : in_flight_) {
      abandoned_up_to_ = std::max(abandoned_up_to_.value_or(0), r.packet.sequence);
      give_up(r.packet);
    }
    in_flight_.clear();
    return resend;
  }
  InFlight* probe = nullptr;
  auto kept = in_flight_.begin();
  for (auto it = in_flight_.begin(); it != in_flight_.end(); ++it) {
    InFlight& r = *it;
    const bool due = is_due(r);
    // The peer's last ranges may cover a packet recorded after they came: it is done, not lost.
    if (due && in_peer_ranges(r.packet.sequence)) {
      stats_.skipped_as_acknowledged = saturating_inc(stats_.skipped_as_acknowledged);
      settle(r.packet);
      continue;  // released when the ring is trimmed below
    }
    if (kept != it) *kept = std::move(r);
    if (due && (probe == nullptr || kept->packet.sequence < probe->packet.sequence)) probe = &*kept;
    ++kept;
  }
  in_flight_.erase(kept, in_flight_.end());
  if (probe == nullptr) return resend;  // nothing due yet: the packets out there are young
  resend.push_back(probe->packet);
  if (probe->retransmissions < max_retransmissions_) ++probe->retransmissions;
  probe->sent_at = now;
  probe_at_ = now;
  probe_answered_at_.reset();
  stats_.resent_on_timeout = saturating_inc(stats_.resent_on_timeout);
  stats_.timeouts = saturating_inc(stats_.timeouts);
  timer_start_ = now;
  if (timeouts_in_a_row_ < 16) ++timeouts_in_a_row_;
  slow_start_threshold_ = std::max(congestion_window_ * 0.5, 2.0);
  congestion_window_ = 2.0;
  regrowth_target_ = 0.0;  // silence says nothing of what the path carried: no quick way back
  return resend;
}

void ReliableMode::settle(const SentPacket& packet) {
  settled_bytes_ = saturating_add(settled_bytes_, packet.payload.size() + kHeaderLen + kPacketTagLen);
}

void ReliableMode::give_up_below(uint64_t point) {
  if (point <= give_up_floor_) return;
  give_up_floor_ = point;
  const auto kept_end = std::remove_if(in_flight_.begin(), in_flight_.end(), [&](const InFlight& r) {
    if (r.packet.sequence >= point) return false;
    give_up(r.packet);
    return true;
  });
  if (kept_end != in_flight_.end()) abandoned_ = 1;
  in_flight_.erase(kept_end, in_flight_.end());
}

void ReliableMode::give_up(const SentPacket& packet) {
  settle(packet);
  const uint64_t sequence = packet.sequence;
  given_up_packets_ = saturating_inc(given_up_packets_);
  // Sequences are given up mostly in ascending runs; one out of order is merged where it falls.
  auto it = std::upper_bound(given_up_.begin(), given_up_.end(), sequence,
                             [](uint64_t s, const AckRange& r) { return s < r.start; });
  if (it != given_up_.begin() && std::prev(it)->end >= sequence) {
    AckRange& before = *std::prev(it);
    if (before.end > sequence) return;  // given up already
    before.end = sequence + 1;
    if (it != given_up_.end() && it->start == before.end) {
      before.end = it->end;
      given_up_.erase(it);
    }
    return;
  }
  if (it != given_up_.end() && it->start == sequence + 1) {
    it->start = sequence;
    return;
  }
  given_up_.insert(it, AckRange{sequence, sequence + 1});
  if (given_up_.size() > kMaxGivenUpRanges) given_up_.erase(given_up_.begin());
}

bool ReliableMode::take_abandoned() {
  const bool was = abandoned_ != 0;
  abandoned_ = 0;
  return was;
}

void ReliableMode::grow_congestion_window() {
  if (slow_start_threshold_ > congestion_window_) {
    congestion_window_ += 1.0;
  } else {
    // Per round trip (one window's worth of acknowledged packets): half the way back to the
    // window the last loss cut, at most kMaxRegrowthPerRoundTrip packets; one packet beyond it.
    const double step =
        std::clamp((regrowth_target_ - congestion_window_) / 2.0, 1.0, kMaxRegrowthPerRoundTrip);
    congestion_window_ += step / congestion_window_;
  }
  congestion_window_ = std::min(congestion_window_, static_cast<double>(window_));
}

void ReliableMode::note_removed(const InFlight& record, MonoTime now, std::optional<Nanos>& last_sample) {
  settle(record.packet);
  if (record.retransmissions == 0) last_sample = now - record.sent_at;
}

void ReliableMode::on_cumulative_ack(uint64_t point) {
  const MonoTime now = clock_->now();
  highest_cumulative_ack_ = std::max(highest_cumulative_ack_.value_or(0), point);

  std::optional<Nanos> last_sample;
  size_t removed = 0;
  while (!in_flight_.empty() && in_flight_.front().packet.sequence < point) {
    note_removed(in_flight_.front(), now, last_sample);
    in_flight_.pop_front();
    ++removed;
  }

  if (last_sample) rtt_.on_sample(*last_sample);
  if (removed != 0) {
    heard_from_peer(now);
    if (probe_at_ && !probe_answered_at_) probe_answered_at_ = now;
  }
  for (size_t i = 0; i < removed; ++i) grow_congestion_window();
  if (last_ack_ && *last_ack_ < point) last_ack_.reset();
}

void ReliableMode::on_selective_ack(uint64_t point, std::span<const AckRange> ranges) {
  on_cumulative_ack(point);
  if (ranges.empty()) return;
  peer_ranges_.assign(ranges.begin(), ranges.end());

  const MonoTime now = clock_->now();
  std::optional<Nanos> last_sample;
  size_t removed = 0;
  auto acknowledged = [&](const InFlight& r) { return in_peer_ranges(r.packet.sequence); };
  // Ranges as a record carries them (highest first, apart): only the records inside them are
  // looked at, the lowest range first. Any other list takes one pass over the whole flight.
  bool descending = true;
  for (size_t k = 0; k < ranges.size(); ++k) {
    if (ranges[k].start >= ranges[k].end || (k != 0 && ranges[k].end >= ranges[k - 1].start)) descending = false;
  }
  if (descending) {
    for (size_t k = ranges.size(); k > 0; --k) {
      const auto [from, to] = sequences_in(ranges[k - 1].start, ranges[k - 1].end);
      removed += release_where(from, to, acknowledged, now, last_sample);
    }
  } else {
    removed = release_where(in_flight_.begin(), in_flight_.end(), acknowledged, now, last_sample);
  }
  if (removed != 0) heard_from_peer(now);

  if (last_sample) rtt_.on_sample(*last_sample);
  for (size_t i = selective_growth_steps(removed, congestion_window_); i > 0; --i) grow_congestion_window();
}

std::pair<ReliableMode::FlightIter, ReliableMode::FlightIter> ReliableMode::sequences_in(uint64_t start,
                                                                                       uint64_t end) {
  const auto below = [](const InFlight& r, uint64_t v) { return r.packet.sequence < v; };
  const auto from = std::lower_bound(in_flight_.begin(), in_flight_.end(), start, below);
  return {from, std::lower_bound(from, in_flight_.end(), std::max(start, end), below)};
}

template <typename Done>
size_t ReliableMode::release_where(FlightIter from, FlightIter to, Done&& done, MonoTime now,
                                   std::optional<Nanos>& last_sample) {
  stats_.report_records_visited =
      saturating_add(stats_.report_records_visited, static_cast<uint64_t>(to - from));
  for (auto it = from; it != to; ++it) {
    if (done(*it)) note_removed(*it, now, last_sample);
  }
  const auto kept_end = std::remove_if(from, to, done);
  const size_t removed = static_cast<size_t>(to - kept_end);
  if (removed != 0) in_flight_.erase(kept_end, to);
  return removed;
}

bool ReliableMode::can_send() const { return congestion_window_ > static_cast<double>(in_flight_.size()); }

std::optional<uint64_t> ReliableMode::send_allowance() const {
  return window_ > in_flight_.size() ? window_ - in_flight_.size() : 0;
}

}  // namespace qel::wire

#pragma once
// A stream's delivery guarantees.
//
// Every stream owns one `ReliabilityMode`: fire-and-forget keeps nothing it sends and accepts
// everything it receives; reliable keeps each sent packet until it is acknowledged, estimates the
// round-trip time, limits what is in flight by a window and a congestion window, and tracks on
// the receive side the cumulative point and up to 256 ranges received ahead of it.
//
// When the reliable side resends:
//   - a packet the peer reports missing (a gap report) goes out at once, and again at most once per
//     round trip (the smoothed round trip and its variation, 1 ms to the retransmission timeout):
//     a report written before the last send could land asks for it again, and that send may still
//     be on its way;
//   - on a timeout, only when the peer said nothing about the stream (no acknowledgement, no gap
//     report) for a retransmission timeout, doubled per timeout in a row (at most 2 s): the oldest
//     unacknowledged packet, as one probe; the peer's answer to it drives the rest: a gap report
//     names what is missing, and a cumulative point that moves with no gap report within a round
//     trip means the peer holds nothing ahead of it, so every packet sent before the probe is
//     resent at once;
//   - never a packet the peer reported received: the cumulative point, the received sequences a
//     gap report shows (clear bits below its highest missing one) and the ranges of its latest
//     selective acknowledgement all release it.
// After 7 counted retransmissions a packet is given up only when the caller says the peer is
// dead (`collect_due(true)`); while the peer lives it keeps going out at the longest backoff.
//
// Congestion: the window grows by one packet per acknowledged packet below the slow-start
// threshold and by one per window above it. A reported loss cuts it to 0.85 of itself (at least
// 2) once per loss episode: losses reported before everything sent at the cut is acknowledged
// belong to the same episode. After a cut it climbs back toward the window the cut came from by
// half the remaining distance per window acknowledged (at most 16 packets, at least one), and then
// on by one per window: a loss here and there on a path that carried that window does not hold the
// stream far below it for long, while steady loss still drives the target down cut by cut. The
// cut is gentle because a lossy link's random drops come every few windows and each one counts
// as an episode: at 1 % of 8 KiB packets a cut to 0.7 settled the window near 30 packets, some
// 0.75 of what the same path carries without loss; a queue that overflows still loses more each
// window the stream stays above it, and is cut again each episode. A timeout (the peer silent)
// collapses it to 2 and forgets the target.
//
// Thread-safety: none. Every call happens under the owning stream's mode lock. Time is read from
// the `Clock` given at creation, which must outlive the mode. Nothing here is fatal; refusals are
// counted.

#include "wire/src/clock.hpp"
#include "wire/src/recycling_allocator.hpp"
#include "wire/src/reliability/ack_ranges.hpp"
#include "wire/src/reliability/rtt_estimator.hpp"
#include "wire/src/reliability/sent_packet.hpp"

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::wire {

// A negative acknowledgement: `point` is missing and bit k of `mask` marks `point + 1 + k` missing.
struct AckBitmap {
  uint64_t point = 0;
  uint64_t mask = 0;
  friend bool operator==(const AckBitmap&, const AckBitmap&) = default;
};

class ReliabilityMode {
 public:
  virtual ~ReliabilityMode() = default;

  // The reliable state with an in-flight window of `window` packets (the caller clamps it), or
  // the fire-and-forget state.
  static std::unique_ptr<ReliabilityMode> create(bool reliable, uint64_t window, const Clock& clock);

  // Send side: keeps the packet in flight (reliable) or lets it go. A packet the peer already
  // acknowledged (cumulatively or in its last ranges) is not kept. The reliable state keeps every
  // record past its window too (concurrent sends may each have found room): a record dropped
  // before the peer took its packet would leave a number the peer's receive point waits on for
  // good. The window bounds what new sends start with (`send_allowance`, `can_send`).
  virtual void on_send(SentPacket packet) = 0;
  // Send side: a number the stream handed out whose packet never went out and never will (its
  // reservation was given back after a later number was taken, so the number stays taken). The
  // reliable state keeps `packet` (an empty one: no events) in flight as if it were sent and sends
  // it with the next due packets (`collect_due`), so that the peer's receive point passes the
  // number; fire-and-forget lets it go (its peer waits on no number).
  virtual void fill(SentPacket packet) = 0;
  // Receive side: whether the sequence is accepted (not a duplicate, not too far ahead).
  virtual bool on_receive(uint64_t sequence) = 0;
  virtual bool is_reliable() const = 0;
  // The negative acknowledgement to send; absent while nothing was received ahead of the point.
  virtual std::optional<AckBitmap> ack_bitmap() const = 0;
  // Whether a new receive range was created since the last call; clears the mark.
  virtual bool take_ranges_changed() = 0;
  // A negative acknowledgement from the peer (its receive point and missing mask): releases what
  // it reports received and returns the packets to send again, each at most once per round trip.
  // A report whose point is below the last one applied is stale and changes nothing.
  virtual std::vector<SentPacket> apply_ack(uint64_t point, uint64_t mask) = 0;
  // First the packets kept by `fill` that never went out, then the probe to send when the stream
  // timed out (the peer silent about it for the backoff): the oldest due packet, or nothing. A due
  // packet past its last counted retransmission is given up instead when `peer_dead` (the peer is
  // dead by the node's liveness rule). A due packet that the peer's last ranges cover is dropped
  // from flight, not sent.
  virtual std::vector<SentPacket> collect_due(bool peer_dead) = 0;
  // Whether a packet was given up since the last call; clears the mark.
  virtual bool take_abandoned() = 0;
  // The receive position (reliable) or 0 (fire-and-forget).
  virtual uint64_t receive_cumulative() const = 0;
  virtual std::optional<uint64_t> highest_cumulative_ack() const = 0;
  virtual std::optional<uint64_t> abandoned_up_to() const = 0;
  // The peer received every sequence below `point`.
  virtual void on_cumulative_ack(uint64_t point) = 0;
  // The peer received every sequence below `point` and those in `ranges`.
  virtual void on_selective_ack(uint64_t point, std::span<const AckRange> ranges) = 0;
  // Up to `max` receive ranges, the highest first.
  virtual std::vector<AckRange> ack_ranges(uint64_t max) const = 0;
  virtual bool can_send() const = 0;
  virtual std::optional<uint64_t> send_allowance() const = 0;
  virtual bool has_in_flight() const = 0;
  virtual void reset_receive() = 0;
  virtual std::optional<uint64_t> receive_position() const = 0;
  virtual void set_receive_position(uint64_t position) = 0;
  virtual bool advance_receive_position(uint64_t position) = 0;
  virtual bool has_receive_gaps() const = 0;
  // "reliable" or "fire-and-forget".
  virtual std::string_view name() const = 0;

  // ---- this build's own ----
  // Datagram bytes (payload + 84) of the sent packets that are done: acknowledged by the peer (its
  // cumulative point, its ranges, the received sequences of a gap report, or an acknowledgement
  // that came before the packet was recorded) or given up. Each packet counts once.
  virtual uint64_t settled_bytes() const = 0;
  // Packets given up so far.
  virtual uint64_t given_up_packets() const = 0;
  // The stream starts again at `point` after a give-up: every packet below it that is still in
  // flight, or is recorded from now on (one numbered before the give-up and recorded after it), is
  // given up too. Only ever raises the mode's floor.
  virtual void give_up_below(uint64_t point) = 0;
};

class FireAndForgetMode final : public ReliabilityMode {
 public:
  void on_send(SentPacket packet) override;
  void fill(SentPacket packet) override { (void)packet; }
  bool on_receive(uint64_t sequence) override;
  bool is_reliable() const override { return false; }
  std::optional<AckBitmap> ack_bitmap() const override { return std::nullopt; }
  bool take_ranges_changed() override { return false; }
  std::vector<SentPacket> apply_ack(uint64_t, uint64_t) override { return {}; }
  std::vector<SentPacket> collect_due(bool) override { return {}; }
  bool take_abandoned() override { return false; }
  uint64_t receive_cumulative() const override { return 0; }
  std::optional<uint64_t> highest_cumulative_ack() const override { return std::nullopt; }
  std::optional<uint64_t> abandoned_up_to() const override { return std::nullopt; }
  void on_cumulative_ack(uint64_t) override {}
  void on_selective_ack(uint64_t, std::span<const AckRange>) override {}
  std::vector<AckRange> ack_ranges(uint64_t) const override { return {}; }
  bool can_send() const override { return true; }
  std::optional<uint64_t> send_allowance() const override { return std::nullopt; }
  bool has_in_flight() const override { return false; }
  void reset_receive() override;
  std::optional<uint64_t> receive_position() const override;
  void set_receive_position(uint64_t) override {}
  bool advance_receive_position(uint64_t) override { return false; }
  bool has_receive_gaps() const override { return false; }
  std::string_view name() const override { return "fire-and-forget"; }
  uint64_t settled_bytes() const override { return 0; }
  uint64_t given_up_packets() const override { return 0; }
  void give_up_below(uint64_t) override {}

 private:
  uint64_t next_expected_ = 0;
  uint8_t received_ = 0;
};

class ReliableMode final : public ReliabilityMode {
 public:
  // Gaps a receiver tracks ahead of its point: a 4 MiB window of 8 KiB packets at 10 % loss has
  // some 50; a packet that would open one more is refused (and resent once reported).
  static constexpr size_t kMaxReceiveRanges = 256;
  static constexpr uint8_t kMaxRetransmissions = 7;
  static constexpr double kInitialCongestionWindow = 32.0;
  static constexpr double kLossCut = 0.85;
  static constexpr double kMaxRegrowthPerRoundTrip = 16.0;
  static constexpr size_t kMaxGivenUpRanges = 4096;

  ReliableMode(uint64_t window, const Clock& clock);

  void on_send(SentPacket packet) override;
  void fill(SentPacket packet) override;
  bool on_receive(uint64_t sequence) override;
  bool is_reliable() const override { return true; }
  std::optional<AckBitmap> ack_bitmap() const override;
  bool take_ranges_changed() override;
  std::vector<SentPacket> apply_ack(uint64_t point, uint64_t mask) override;
  std::vector<SentPacket> collect_due(bool peer_dead) override;
  bool take_abandoned() override;
  uint64_t receive_cumulative() const override { return receive_position_; }
  std::optional<uint64_t> highest_cumulative_ack() const override { return highest_cumulative_ack_; }
  std::optional<uint64_t> abandoned_up_to() const override { return abandoned_up_to_; }
  void on_cumulative_ack(uint64_t point) override;
  void on_selective_ack(uint64_t point, std::span<const AckRange> ranges) override;
  std::vector<AckRange> ack_ranges(uint64_t max) const override;
  bool can_send() const override;
  std::optional<uint64_t> send_allowance() const override;
  bool has_in_flight() const override { return !in_flight_.empty(); }
  void reset_receive() override;
  std::optional<uint64_t> receive_position() const override { return receive_position_; }
  void set_receive_position(uint64_t position) override;
  bool advance_receive_position(uint64_t position) override;
  bool has_receive_gaps() const override { return !receive_ranges_.empty(); }
  std::string_view name() const override { return "reliable"; }
  uint64_t settled_bytes() const override { return settled_bytes_; }
  uint64_t given_up_packets() const override { return given_up_packets_; }
  void give_up_below(uint64_t point) override;

  // Observation (counters saturate where noted).
  struct Stats {
    uint64_t accepted_ahead = 0;
    uint64_t refused_beyond_window = 0;
    uint64_t refused_too_many_gaps = 0;
    uint64_t skipped_as_acknowledged = 0;  // saturating
    uint64_t kept_past_window = 0;         // records kept with the window already in flight (saturating)
    uint64_t filled = 0;                   // numbers kept by `fill` (saturating)
    uint64_t asked_again_too_soon = 0;     // requested within a round trip of its last send (saturating)
    uint64_t resent_on_report = 0;         // saturating
    uint64_t resent_on_timeout = 0;        // saturating
    uint64_t timeouts = 0;                 // timer firings, the peer silent (saturating)
    uint64_t loss_episodes = 0;            // congestion cuts on reported loss (saturating)
    uint64_t duplicates_received = 0;      // receive side (saturating)
    // In-flight records the peer's gap reports and ranges looked at: each record among the
    // sequences they name, and one per search for a named sequence (saturating).
    uint64_t report_records_visited = 0;
  };
  Stats stats() const { return stats_; }
  std::optional<uint64_t> last_ack() const { return last_ack_; }
  const std::vector<AckRange>& receive_ranges() const { return receive_ranges_; }
  const std::vector<AckRange>& peer_ranges() const { return peer_ranges_; }
  // The sequences this end gave up, as ascending half-open ranges (coalesced), the newest
  // `kMaxGivenUpRanges` of them; `given_up_packets` counts them all.
  const std::vector<AckRange>& given_up() const { return given_up_; }
  // The point below which every packet is given up (`give_up_below`); 0 while none.
  uint64_t given_up_below() const { return give_up_floor_; }
  // Sequences the receive point passed over unreceived on a start from the peer
  // (`advance_receive_position`): after a give-up, the packets its sender gave up that never
  // arrived (saturating).
  uint64_t skipped_on_start() const { return skipped_on_start_; }
  size_t in_flight_count() const { return in_flight_.size(); }
  uint64_t window() const { return window_; }
  double congestion_window() const { return congestion_window_; }
  double slow_start_threshold() const { return slow_start_threshold_; }
  const RttEstimator& rtt() const { return rtt_; }
  // How long a resent packet is not resent again on report.
  Nanos report_gap() const;

 private:
  struct InFlight {
    MonoTime sent_at;
    SentPacket packet;
    uint8_t retransmissions = 0;
    bool unsent = false;  // kept by `fill`, not out yet
  };

  // Whether a packet being recorded is done already (given up below the floor, or acknowledged
  // before it was recorded): then it is counted so and not kept.
  bool done_before_recorded(const SentPacket& packet);
  void keep(SentPacket packet, bool unsent);
  // A record about to go out (again): out of the unsent ones.
  void sending(InFlight& record);
  std::vector<SentPacket> collect_timed_out(bool peer_dead);

  using FlightIter = std::deque<InFlight, RecyclingAllocator<InFlight>>::iterator;
  InFlight* find_in_flight(uint64_t sequence);
  // The records with sequences in [start, end).
  std::pair<FlightIter, FlightIter> sequences_in(uint64_t start, uint64_t end);
  // Takes the records of [from, to) that are `done` out of flight (acknowledged: counted settled,
  // their round-trip sample noted); returns how many.
  template <typename Done>
  size_t release_where(FlightIter from, FlightIter to, Done&& done, MonoTime now, std::optional<Nanos>& last_sample);
  bool in_peer_ranges(uint64_t sequence) const;
  void release_reported_received(uint64_t point, uint64_t mask);
  void grow_congestion_window();
  void note_removed(const InFlight& record, MonoTime now, std::optional<Nanos>& last_sample);
  void drop_ranges_below_position();
  void heard_from_peer(MonoTime now);
  void cut_for_loss();
  // Gives up a packet that leaves flight (or is never kept): noted in `given_up_`, its bytes
  // settled.
  void give_up(const SentPacket& packet);
  // Counts a packet that leaves flight acknowledged (or is never kept, acknowledged already).
  void settle(const SentPacket& packet);

  const Clock* clock_;
  std::optional<uint64_t> last_ack_;
  std::optional<uint64_t> highest_cumulative_ack_;
  std::optional<uint64_t> abandoned_up_to_;
  std::vector<AckRange> receive_ranges_;  // sorted ascending, each start above the position
  std::vector<AckRange> peer_ranges_;
  std::vector<AckRange> given_up_;  // ascending, coalesced, at most kMaxGivenUpRanges
  uint64_t given_up_packets_ = 0;
  uint64_t give_up_floor_ = 0;
  uint64_t settled_bytes_ = 0;       // saturating
  uint64_t skipped_on_start_ = 0;  // saturating
  // In sequence order (a report names sequences: the records it names are found by search, never
  // by a walk of the whole flight); nodes reused.
  std::deque<InFlight, RecyclingAllocator<InFlight>> in_flight_;
  RttEstimator rtt_;
  uint64_t receive_position_ = 0;
  Stats stats_;
  uint64_t window_;
  double congestion_window_ = kInitialCongestionWindow;
  double slow_start_threshold_;
  double regrowth_target_ = 0.0;             // the window the last loss cut, to climb back toward
  MonoTime timer_start_{};                   // the last word from the peer, or the last timeout
  std::optional<uint64_t> recovery_until_;   // the loss episode lasts until this is acknowledged
  uint64_t next_unsent_ = 0;                 // one past the highest sequence sent
  std::optional<MonoTime> probe_at_;          // the last timeout's probe, until a report comes
  std::optional<MonoTime> probe_answered_at_; // a cumulative acknowledgement came after the probe
  bool unsent_kept_ = false;                  // a record kept by `fill` may be unsent
  uint8_t timeouts_in_a_row_ = 0;
  uint8_t ranges_changed_ = 0;
  uint8_t abandoned_ = 0;
  uint8_t max_retransmissions_ = kMaxRetransmissions;
};

}  // namespace qel::wire

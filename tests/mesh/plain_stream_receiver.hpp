#pragma once
// A receiver of one reliable stream as a node of another build has it, one that knows only the
// plain forms: its receive point, what it received ahead of it, whether its start is known, its
// reorder buffer, what it counted consumed and what it delivered, by the plain rules (the start
// request honoured once until a reset, the receive tracking with its reach, the hold of a packet
// ahead of the point or behind held ones, the release of held packets below the point, the branch
// that drops a packet without events after it was accounted, the reset that starts the tracker
// over at 0 and drops what is held), and the gap reports and ranges it sends back. A model for
// the order tables, which feed it what a sender of this build sends.

#include "wire/src/packet.hpp"
#include "wire/src/reliability/ack_ranges.hpp"
#include "wire/src/reliability/reliability_mode.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace qel::mesh::test {

class PlainStreamReceiver {
 public:
  // A data packet of the stream: its sequence, header flags, whether it carries events and its
  // datagram size (what the receiver counts consumed when it accepts it).
  void data(uint64_t s, uint8_t flags, bool events = true, uint64_t size = 0) {
    if ((flags & wire::FLAG_RELIABLE_START) != 0 && !start_known_) {
      start_known_ = true;
      if (point_ < s) {
        point_ = s;
        received_.erase(received_.begin(), received_.lower_bound(s));
        catch_up();
      }
    }
    bool accepted = false;
    if (s == point_) {
      ++point_;
      catch_up();
      accepted = true;
    } else if (s > point_ && s - point_ <= kReach) {
      accepted = received_.insert(s).second;
    }
    if (!accepted) return;
    heard_ = true;
    consumed_ += size;
    if (s >= point_ || !held_.empty()) {
      held_.emplace(s, events);
    } else if (events) {
      delivered_.push_back(s);
    }
    while (!held_.empty() && held_.begin()->first < point_) {
      if (held_.begin()->second) delivered_.push_back(held_.begin()->first);
      held_.erase(held_.begin());
    }
  }
  void reset() {
    point_ = 0;
    received_.clear();
    start_known_ = false;
    held_.clear();
  }

  const std::vector<uint64_t>& delivered() const { return delivered_; }
  // Whether it accepted a packet of the stream, and so sends grants for it.
  bool heard() const { return heard_; }
  uint64_t point() const { return point_; }
  uint64_t consumed() const { return consumed_; }
  // Its gap report: absent while nothing was received ahead of the point; else the point and the
  // missing mask (bit k for point + 1 + k; above the highest received only when that is more than
  // 64 ahead).
  std::optional<wire::AckBitmap> gap() const {
    if (received_.empty()) return std::nullopt;
    uint64_t received = 0;
    for (uint64_t s : received_) {
      if (s - point_ <= 64) received |= uint64_t{1} << (s - point_ - 1);
    }
    const uint64_t highest = *received_.rbegin() - point_;
    const uint64_t below_highest = highest >= 64 ? ~uint64_t{0} : (uint64_t{1} << highest) - 1;
    return wire::AckBitmap{point_, highest > 64 ? ~received : (~received & below_highest)};
  }
  // What it received ahead of the point as ranges, the highest first, at most `max`.
  std::vector<wire::AckRange> ranges(size_t max) const {
    std::vector<wire::AckRange> out;
    for (auto it = received_.rbegin(); it != received_.rend() && out.size() < max;) {
      const uint64_t end = *it + 1;
      uint64_t start = *it;
      while (++it != received_.rend() && *it + 1 == start) start = *it;
      out.push_back(wire::AckRange{start, end});
    }
    return out;
  }

 private:
  static constexpr uint64_t kReach = 128;  // clamp(in-flight window 128, 64, 16384)
  void catch_up() {
    while (received_.erase(point_) != 0) ++point_;
  }
  uint64_t point_ = 0;
  std::set<uint64_t> received_;  // ahead of the point
  bool start_known_ = false;
  bool heard_ = false;
  uint64_t consumed_ = 0;
  std::map<uint64_t, bool> held_;  // sequence -> carries events
  std::vector<uint64_t> delivered_;
};

}  // namespace qel::mesh::test

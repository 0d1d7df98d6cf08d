#pragma once
// Numbered events on one reliable stream between two probe nodes, for the process tests of what a
// stream delivers across give-ups: the sender puts the event's index (u64, little-endian) in its
// first 8 bytes and sends one event a packet at a steady pace; the receiver's event-data branch
// notes every index it is handed, in order. Both answer one line each:
//   sender:   "stream-status {events sent} {send errors} {in flight 0|1} {given-up packets}
//              {given-up events as ranges a-b,c-d or -}"
//             (the events whose packets the sender gave up, found from the sequence each took)
//   receiver: "received {events} {distinct} {twice} {out of order} {highest index or -1}
//              {indices below the highest never delivered, as ranges or -}"
// Header only, for tests/mesh/probes/mesh_node.cpp.
#include "src/adapter/qel/mesh/core/inbound_branches.hpp"
#include "src/adapter/qel/mesh/node/mesh_node.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/mesh/streams/stream_send.hpp"
#include "src/runtime/runtime.hpp"
#include "src/runtime/time.hpp"
#include "wire/src/reliability/ack_ranges.hpp"
#include "wire/src/reliability/reliability_mode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qel::test {

// "a-b,c-d" for ascending indices (each run of consecutive ones as one range), "-" for none.
inline std::string index_ranges(const std::vector<uint64_t>& ascending) {
  if (ascending.empty()) return "-";
  std::string out;
  size_t i = 0;
  while (i < ascending.size()) {
    size_t j = i;
    while (j + 1 < ascending.size() && ascending[j + 1] == ascending[j] + 1) ++j;
    out += fmt::format("{}{}-{}", out.empty() ? "" : ",", ascending[i], ascending[j]);
    i = j + 1;
  }
  return out;
}

// The receiving node's event-data branch for one stream.
class NumberedEvents final : public mesh::InboundHandler {
 public:
  explicit NumberedEvents(uint64_t stream) : stream_(stream) {}

  void handle(const mesh::InboundMessage& m, const mesh::PacketContext&) override {
    if (m.header.stream_id != stream_) return;
    std::lock_guard lock(mu_);
    for (const wire::SharedBytes& e : m.events) {
      uint64_t index = 0;
      if (e.size() >= sizeof index) std::memcpy(&index, e.span().data(), sizeof index);
      ++events_;
      if (index >= seen_.size()) seen_.resize(index + 1, 0);
      if (seen_[index]++ != 0) ++twice_;
      if (any_ && index <= last_) ++disorder_;
      any_ = true;
      last_ = index;
      highest_ = std::max(highest_, index);
    }
  }

  std::string status() const {
    std::lock_guard lock(mu_);
    uint64_t distinct = 0;
    std::vector<uint64_t> missing;
    for (uint64_t i = 0; i < seen_.size(); ++i) {
      if (seen_[i] != 0) {
        ++distinct;
      } else {
        missing.push_back(i);
      }
    }
    return fmt::format("received {} {} {} {} {} {}", events_, distinct, twice_, disorder_,
                       any_ ? static_cast<int64_t>(highest_) : -1, index_ranges(missing));
  }

 private:
  const uint64_t stream_;
  mutable std::mutex mu_;
  std::vector<uint32_t> seen_;  // times each index was delivered; guarded by mu_
  uint64_t events_ = 0, twice_ = 0, disorder_ = 0, last_ = 0, highest_ = 0;
  bool any_ = false;
};

// The sending node's steady flow of numbered events on one reliable stream.
class NumberedSender {
 public:
  // Opens the stream (window 65,536) to `peer` and starts sending an event of `size` bytes every
  // `every`; the error text when the stream did not open.
  std::optional<std::string> start(runtime::Runtime& rt, std::shared_ptr<mesh::MeshNode> node, uint64_t peer,
                                   uint64_t stream, std::chrono::milliseconds every, size_t size) {
    auto handle = node->open_stream(peer, stream, mesh::StreamConfig{.window = 65536, .weight = 1, .reliable = 1});
    if (!handle) return handle.error().text();
    const auto session = node->tables()->sessions.table->get(peer);
    if (!session) return std::string("no session");
    entry_ = session->session->streams().find_stream(stream);
    if (!entry_) return std::string("no stream entry");
    running_.store(true);
    rt.spawn_detached(run(std::move(node), *handle, every, std::max<size_t>(size, 8)));
    return std::nullopt;
  }

  void stop() { running_.store(false); }

  std::string status() const {
    std::vector<wire::AckRange> given_up;
    uint64_t given_up_packets = 0;
    bool in_flight = false;
    if (entry_) {
      entry_->with_mode([&](wire::ReliabilityMode& m) {
        in_flight = m.has_in_flight();
        if (const auto* reliable = dynamic_cast<const wire::ReliableMode*>(&m)) {
          given_up = reliable->given_up();
          given_up_packets = reliable->given_up_packets();
        }
      });
    }
    std::lock_guard lock(mu_);
    std::vector<uint64_t> lost;
    for (uint64_t i = 0; i < sequences_.size(); ++i) {
      const wire::AckRange& took = sequences_[i];
      const bool gone = std::any_of(given_up.begin(), given_up.end(), [&](const wire::AckRange& r) {
        return r.start < took.end && took.start < r.end;
      });
      if (gone) lost.push_back(i);
    }
    return fmt::format("stream-status {} {} {} {} {}", sequences_.size(), errors_, in_flight ? 1 : 0,
                       given_up_packets, index_ranges(lost));
  }

 private:
  asio::awaitable<void> run(std::shared_ptr<mesh::MeshNode> node, mesh::StreamHandle handle,
                            std::chrono::milliseconds every, size_t size) {
    std::vector<uint8_t> event(size, 0x6E);
    while (running_.load()) {
      uint64_t index = 0;
      {
        std::lock_guard lock(mu_);
        index = sequences_.size();
      }
      std::memcpy(event.data(), &index, sizeof index);
      const std::span<const uint8_t> one(event);
      const uint64_t before = entry_->next_sequence();
      auto sent = co_await mesh::send_on_stream(*node, handle, wire::EventList(&one, 1), UINT64_MAX);
      const uint64_t after = entry_->next_sequence();
      {
        std::lock_guard lock(mu_);
        if (sent) {
          // One event a packet and one sending task: the packet took a sequence of [before, after)
          // (the one, unless the stream numbered something else meanwhile).
          sequences_.push_back(wire::AckRange{before, std::max(after, before + 1)});
        } else {
          ++errors_;
        }
      }
      co_await runtime::sleep(every);
    }
  }

  std::shared_ptr<wire::StreamEntry> entry_;
  std::atomic<bool> running_{false};
  mutable std::mutex mu_;
  std::vector<wire::AckRange> sequences_;  // where each event's packet's sequence lies, by index; guarded by mu_
  uint64_t errors_ = 0;              // guarded by mu_
};

// "stream-state {next sequence} {restart point} {receive point} {highest acknowledgement or -}
// {in flight} {held} {given-up sequences a-b,...}" of stream `stream` in each session of the node.
inline std::string stream_state(const mesh::NodeTables& t, uint64_t stream) {
  std::string out = "stream-state";
  t.sessions.table->for_each([&](const auto&, const mesh::SessionTableEntry& e) {
    const auto entry = e.session->streams().find_stream(stream);
    if (!entry) return;
    std::string given_up = "-";
    uint64_t point = 0, in_flight = 0;
    std::optional<uint64_t> acked;
    std::string ranges;
    entry->with_mode([&](wire::ReliabilityMode& m) {
      point = m.receive_cumulative();
      acked = m.highest_cumulative_ack();
      if (const auto* reliable = dynamic_cast<const wire::ReliableMode*>(&m)) {
        in_flight = reliable->in_flight_count();
        for (size_t i = 0; i < reliable->receive_ranges().size() && i < 3; ++i) {
          ranges += fmt::format("r{}-{},", reliable->receive_ranges()[i].start, reliable->receive_ranges()[i].end);
        }
        for (size_t i = 0; i < reliable->peer_ranges().size() && i < 3; ++i) {
          ranges += fmt::format("p{}-{},", reliable->peer_ranges()[i].start, reliable->peer_ranges()[i].end);
        }
        ranges += fmt::format("skip{},last{}", reliable->skipped_on_start(), reliable->last_ack().value_or(0));
        if (!reliable->given_up().empty()) {
          given_up.clear();
          for (const wire::AckRange& r : reliable->given_up()) {
            given_up += fmt::format("{}{}-{}", given_up.empty() ? "" : ",", r.start, r.end - 1);
          }
        }
      }
    });
    out += fmt::format(" {} {} {} {} {} {} {} {}", entry->next_sequence(), entry->restart_point(), point,
                       acked ? std::to_string(*acked) : std::string("-"), in_flight, entry->held_bytes(), given_up,
                       ranges.empty() ? "-" : ranges);
  });
  return out;
}

}  // namespace qel::test

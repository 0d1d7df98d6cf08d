#pragma once
// An in-memory mesh for replication runtimes: every send is queued in the hub, and the test hands
// the queue to the runtimes (`deliver`) when it wants, on the manual clock of one runtime.

#include "src/adapter/qel/redex/replication_runtime.hpp"
#include "tests/redex/redex_fixture.hpp"
#include "tests/support/runtime_support.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qel::test {

using redex::ReplicationCommand;

struct HubMessage {
  uint64_t from = 0;
  uint64_t to = 0;
  std::variant<redex::Heartbeat, redex::SyncRequest, redex::SyncResponse, redex::SyncRefusal> message;
};

class ReplicationHub {
 public:
  struct Transport final : redex::ReplicationTransport {
    Transport(ReplicationHub& hub, uint64_t from) : hub(hub), from(from) {}
    std::size_t max_frame_bytes() const override { return hub.frame_limit; }
    template <typename M>
    Status<adapter::AdapterError> record(uint64_t to, M m) {
      std::lock_guard lock(hub.mu);
      if (hub.fail_sends) return adapter::AdapterError::connection("send failed");
      hub.sent.push_back({from, to, std::move(m)});
      return Unit{};
    }
    asio::awaitable<Status<adapter::AdapterError>> send_heartbeat(uint64_t to, redex::Heartbeat m) override {
      co_return record(to, std::move(m));
    }
    asio::awaitable<Status<adapter::AdapterError>> send_sync_request(uint64_t to, redex::SyncRequest m) override {
      co_return record(to, std::move(m));
    }
    asio::awaitable<Status<adapter::AdapterError>> send_sync_response(uint64_t to, redex::SyncResponse m) override {
      co_return record(to, std::move(m));
    }
    asio::awaitable<Status<adapter::AdapterError>> send_sync_refusal(uint64_t to, redex::SyncRefusal m) override {
      co_return record(to, std::move(m));
    }
    ReplicationHub& hub;
    uint64_t from;
  };

  struct NoTags final : redex::CoordinatorNode {
    asio::awaitable<Status<adapter::AdapterError>> set_causal_tag(uint64_t, uint64_t) override { co_return Unit{}; }
    asio::awaitable<Status<adapter::AdapterError>> clear_causal_tag(uint64_t) override { co_return Unit{}; }
  };

  explicit ReplicationHub(ManualRuntime& rt) : rt(rt) {}

  // A runtime for node `id` over `file` (a new memory file when null).
  std::shared_ptr<redex::ReplicationRuntime> add(uint64_t id, redex::ReplicationConfig config,
                                                 std::shared_ptr<redex::RedexFile> file = nullptr,
                                                 redex::ApplyFn apply = {}) {
    if (!file) file = redex::RedexFile::create_memory(channel_name("events/replicated"), {}, rt.clock);
    redex::ReplicationRuntimeOptions o;
    o.channel = channel;
    o.own_id = id;
    o.config = config;
    o.file = std::move(file);
    o.stats = std::make_shared<redex::ReplicationStats>();
    o.coordinator = std::make_shared<redex::ReplicationCoordinator>(config, id, std::make_shared<NoTags>(), o.stats,
                                                                    rt.clock);
    o.transport = std::make_shared<Transport>(*this, id);
    o.clock = &rt.clock;
    o.probes.peer_rtt = [this, id](uint64_t peer) -> std::optional<Nanos> {
      if (peer == id) return Nanos::zero();
      auto it = rtt.find(peer);
      if (it == rtt.end()) return std::nullopt;
      return it->second;
    };
    o.probes.request_id = [this] { return std::optional<uint64_t>(++next_request_id); };
    o.probes.speaks_checked = [this](uint64_t peer) {
      std::lock_guard lock(mu);
      const auto it = speaks.find(peer);
      return it == speaks.end() ? std::optional<bool>(true) : it->second;
    };
    o.apply = std::move(apply);
    o.startup_grace = startup_grace;
    o.plain_only = plain_only;
    auto runtime = std::make_shared<redex::ReplicationRuntime>(std::move(o));
    nodes[id] = runtime;
    return runtime;
  }

  void tick(uint64_t id) { rt.rt.block_on(nodes.at(id)->tick()); }
  // Node `id` from Stopped to Leader, as an election would take it.
  void lead(uint64_t id) {
    step(id, redex::ReplicationRole::Follower, 0);
    step(id, redex::ReplicationRole::Candidate, 1);
    step(id, redex::ReplicationRole::Leader, 2);
  }
  void step(uint64_t id, redex::ReplicationRole to, uint8_t event) {
    rt.rt.block_on(nodes.at(id)->coordinator()->step(to, event));
  }
  // Hands `m` to its receiver (a node not in the hub drops it).
  void hand(HubMessage m) {
    auto it = nodes.find(m.to);
    if (it == nodes.end()) return;
    ReplicationCommand c{m.from, {}};
    std::visit([&](auto&& x) { c.message = std::move(x); }, std::move(m.message));
    rt.rt.block_on(it->second->handle(std::move(c)));
  }
  // Takes what was sent so far.
  std::vector<HubMessage> take() {
    std::lock_guard lock(mu);
    std::vector<HubMessage> out(sent.begin(), sent.end());
    sent.clear();
    return out;
  }
  // Delivers everything sent, and what that sends, until nothing is left (at most `rounds`).
  void deliver(int rounds = 16) {
    for (int i = 0; i < rounds; ++i) {
      auto batch = take();
      if (batch.empty()) return;
      for (auto& m : batch) hand(std::move(m));
    }
  }

  const wire::ChannelId channel = wire::channel_id_for("events/replicated");
  ManualRuntime& rt;
  std::map<uint64_t, std::shared_ptr<redex::ReplicationRuntime>> nodes;
  std::map<uint64_t, Nanos> rtt;
  std::optional<Nanos> startup_grace;  // of the runtimes added from now on
  bool plain_only = false;             // of the runtimes added from now on
  // What each node's announcement says of checked replication (true for a node not listed;
  // nothing: no announcement of it known).
  std::map<uint64_t, std::optional<bool>> speaks;
  uint64_t next_request_id = 0;
  // The largest message the hub's transports carry whole.
  std::size_t frame_limit = std::numeric_limits<std::size_t>::max();

  std::mutex mu;
  std::deque<HubMessage> sent;
  bool fail_sends = false;
};

// The messages of type M among `sent`.
template <typename M>
std::vector<M> only(const std::vector<HubMessage>& sent) {
  std::vector<M> out;
  for (const auto& m : sent) {
    if (auto* x = std::get_if<M>(&m.message)) out.push_back(*x);
  }
  return out;
}

// `count` events of 50 bytes whose text says who wrote them, from the file's end.
inline void append_tagged(redex::RedexFile& file, size_t count, char tag) {
  std::vector<wire::SharedBytes> batch;
  for (size_t i = 0; i < count; ++i) batch.push_back(payload(fmt::format("{}-{:048}", tag, file.next_seq() + i)));
  ASSERT_TRUE(file.append_persistent_batch(file.next_seq(), batch).ok());
}

// The sequences both files hold at which their events differ.
inline size_t forked_sequences(redex::RedexFile& a, redex::RedexFile& b) {
  size_t forked = 0;
  const uint64_t lo = std::max(a.first_seq(), b.first_seq());
  const uint64_t hi = std::min(a.next_seq(), b.next_seq());
  for (uint64_t seq = lo; seq < hi; ++seq) forked += a.event_hash(seq) != b.event_hash(seq) ? 1 : 0;
  return forked;
}

// The same events at the same sequences, ending at the same place.
inline bool same_events(redex::RedexFile& a, redex::RedexFile& b) {
  return a.next_seq() == b.next_seq() && a.first_seq() == b.first_seq() && forked_sequences(a, b) == 0;
}

// A file of five events whose event 2 fails its checksum.
inline std::shared_ptr<redex::RedexFile> file_with_corrupt_entry(Clock& clock) {
  std::vector<redex::IndexEntry> index;
  std::string heap;
  for (uint64_t s = 0; s < 5; ++s) {
    const std::string p(10, static_cast<char>('a' + s));
    index.push_back({s, static_cast<uint32_t>(heap.size()), 10,
                     redex::payload_checksum({reinterpret_cast<const uint8_t*>(p.data()), p.size()})});
    heap += p;
  }
  index[2].checksum ^= 1;
  redex::PersistentState state;
  state.dat = payload(heap);
  state.next_seq = 5;
  state.timestamps.assign(index.size(), 1);
  state.index = std::move(index);
  return redex::RedexFile::create_persistent(channel_name("events/replicated"), {}, std::move(state), nullptr, clock);
}

inline redex::ReplicationConfig pinned(std::vector<uint64_t> members) {
  redex::ReplicationConfig c;
  c.placement = redex::PlacementStrategy::pinned_to(std::move(members));
  c.heartbeat_ms = 1000;
  return c;
}

}  // namespace qel::test

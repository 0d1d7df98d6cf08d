// Serving sensing streams, each beside the raw primitive it costs:
// - `SensingWindow::admit` while the delivery loop reads a slow sensor (1 ms a read) on another
//   thread, against the same admit with no pass running: the loop holds the window's lock only to
//   collect due entries, so the two should cost alike;
// - one delivery produced by a pass of the delivery loop (sensor read, signed, encoded, handed to
//   the send path) against a bare Ed25519 signature of its 32-byte digest.
#include "src/adapter/qel/behavior/sensing/attestation.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/mesh/sensing/sensing_delivery_loop.hpp"
#include "tests/support/test_keys.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace qel;
using namespace qel::mesh;
using wire::Duration;

class Sensor final : public sensing::Sensor {
 public:
  explicit Sensor(std::chrono::microseconds cost) : cost_(cost) {}
  std::optional<sensing::SensorReading> read(const sensing::WindowRequest&) override {
    if (cost_.count() > 0) std::this_thread::sleep_for(cost_);
    return sensing::SensorReading::duration(Duration::from_millis(3));
  }

 private:
  std::chrono::microseconds cost_;
};

// A serving node's tables with one stream ("slow" or "fast") that one peer subscribes to.
struct Server {
  explicit Server(std::chrono::microseconds sensor_cost) {
    auto config = console_config(std::array<uint8_t, 32>{7});
    config.sensing_enabled = true;
    config.sensing_delivery_limit = 1;
    keys = std::make_shared<const identity::EntityKeypair>(
        identity::EntityKeypair::from_signing_key(testing::key_of(0x33)));
    tables = NodeTables::create(std::move(config), keys->node_id(), clock).value();
    ctx = SensingContext{.node_id = keys->node_id(),
                         .clock = &clock,
                         .settings = SensingSettings{.enabled = true},
                         .sensing = tables->sensing,
                         .keypair = keys,
                         .bindings = tables->identity.bindings,
                         .limiter = tables->requests.limiter,
                         .authority = tables->authority,
                         .send = [this](uint64_t, uint64_t, uint16_t, std::span<const uint8_t> e) {
                           sent.fetch_add(1, std::memory_order_relaxed);
                           bytes.fetch_add(e.size(), std::memory_order_relaxed);
                         }};
    tables->sensing.sensors->insert("stream", std::make_shared<Sensor>(sensor_cost));
    const sensing::SensingInterest interest{.name = "stream"};
    const sensing::SensingKey key{"stream", sensing::sensing_interest_key(interest), keys->node_id()};
    (void)tables->sensing.table->upsert_subscription(key, sensing::SensingSubscriber::peer(9), Duration::from_secs(1),
                                                     Duration::max(), {}, t);
    tables->sensing.window->with([&](sensing::SensingWindow& w) { (void)w.admit(interest, Duration::from_secs(1), t); });
  }

  // One pass at the next half second: the stream is due in every one.
  void pass() {
    t += std::chrono::milliseconds(500);
    run_sensing_delivery_pass(ctx, t);
  }

  ManualClock clock;
  MonoTime t = MonoTime{} + std::chrono::seconds(1000);
  std::shared_ptr<const identity::EntityKeypair> keys;
  std::shared_ptr<NodeTables> tables;
  SensingContext ctx;
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> bytes{0};
};

void admit_loop(benchmark::State& state, Server& server) {
  uint64_t n = 0;
  const MonoTime now = MonoTime{} + std::chrono::seconds(1000);
  for (auto _ : state) {
    sensing::SensingInterest interest{.name = "admitted-" + std::to_string(n++ % 512)};
    benchmark::DoNotOptimize(server.tables->sensing.window->with(
        [&](sensing::SensingWindow& w) { return w.admit(interest, Duration::from_secs(2), now); }));
  }
}

void BM_AdmitWhileASlowSensorIsRead(benchmark::State& state) {
  Server server(std::chrono::microseconds(1000));
  std::atomic<bool> stop{false};
  std::thread loop([&] {
    while (!stop.load()) server.pass();
  });
  admit_loop(state, server);
  stop.store(true);
  loop.join();
  state.counters["reads"] = static_cast<double>(server.sent.load());
}
BENCHMARK(BM_AdmitWhileASlowSensorIsRead);

void BM_AdmitWithNoPassRunning(benchmark::State& state) {
  Server server(std::chrono::microseconds(0));
  admit_loop(state, server);
}
BENCHMARK(BM_AdmitWithNoPassRunning);

void BM_DeliveriesSignedAndSent(benchmark::State& state) {
  Server server(std::chrono::microseconds(0));
  for (auto _ : state) server.pass();
  state.SetItemsProcessed(static_cast<int64_t>(server.sent.load()));
  if (server.sent.load() != static_cast<uint64_t>(state.iterations())) state.SkipWithError("a pass sent nothing");
}
BENCHMARK(BM_DeliveriesSignedAndSent);

void BM_BareEd25519Sign(benchmark::State& state) {
  const auto keys = identity::EntityKeypair::from_signing_key(testing::key_of(0x33));
  std::array<uint8_t, 32> digest{};
  for (auto _ : state) {
    digest[0]++;
    benchmark::DoNotOptimize(keys.try_sign(digest));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareEd25519Sign);

}  // namespace

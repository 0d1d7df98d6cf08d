#pragma once
// Migration handlers installed on the nodes of a loopback kit (`MeshKit`), for the tests that
// migrate daemons between real nodes: a daemon process whose state is given bytes, the handler of
// a node with the failures every handler reports, and the wait for two nodes to learn which
// migration form the other takes.

#include "src/adapter/qel/grivix/migration_install.hpp"
#include "tests/grivix/stateful_process.hpp"
#include "tests/support/mesh_kit.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace qel::testing {

// `n` bytes that differ from chunk to chunk.
std::vector<uint8_t> state_pattern(std::size_t n);

// Whether node `at` has heard node `of` announce that it takes migration messages on the
// migration streams.
bool announces_streams(test::MeshKit& kit, std::size_t at, std::size_t of);
// Has nodes a and b (in session) announce themselves and moves the clock until each has heard the
// other: until then what one sends the other leaves as datagrams, whatever the other takes.
bool await_announcements(test::MeshKit& kit, std::size_t a, std::size_t b);

// Migration messages crossing a link, per direction (`LinkDirection` as an index): the single
// datagrams of subprotocol 0x0500 on stream 0x0500, and the data packets of the migration streams.
struct MigrationTraffic {
  std::atomic<uint64_t> datagrams[2] = {0, 0};
  std::atomic<uint64_t> streamed[2] = {0, 0};

  void count(test::LinkDirection d, std::span<const uint8_t> datagram);
  uint64_t datagrams_from(test::LinkDirection d) const { return datagrams[static_cast<std::size_t>(d)].load(); }
  uint64_t streamed_from(test::LinkDirection d) const { return streamed[static_cast<std::size_t>(d)].load(); }
};

// A link hook that counts into `traffic` and passes everything.
test::LinkHook counting_hook(std::shared_ptr<MigrationTraffic> traffic);

struct MigrationNode {
  std::shared_ptr<grivix::DaemonRegistry> registry;
  std::shared_ptr<grivix::MigrationHandler> handler;
};

// The migration handlers a test installs on a kit's nodes, and every failure they report (kept
// for as long as a handler may still report one: the nodes may outlive this object).
class MigrationNodes {
 public:
  explicit MigrationNodes(test::MeshKit& kit) : kit_(kit), heard_(std::make_shared<Heard>()) {}

  // A handler for node i made from `config` (its local node and `on_failed` set here), installed.
  MigrationNode install(std::size_t i, grivix::MigrationHandlerConfig config,
                        Nanos period = grivix::kMigrationSweepPeriod);

  // Runs `f` on a task of the kit's runtime and waits for it.
  template <typename F>
  void on_runtime(F f) {
    kit_.rt().block_on([](F body) -> asio::awaitable<void> {
      body();
      co_return;
    }(std::move(f)));
  }

  // Whether node `orchestrator`'s handler began the migration of `origin` (see begin_migration).
  bool begin(std::size_t orchestrator, grivix::MigrationHandler& handler, uint64_t origin, std::size_t source,
             std::size_t target);

  std::size_t failure_count() const;
  std::vector<std::pair<uint64_t, lifecycle::MigrationFailureReason>> failures() const;
  // Those heard by node i's handlers.
  std::size_t failure_count_on(std::size_t i) const;

 private:
  struct Failure {
    std::size_t node;
    uint64_t origin;
    lifecycle::MigrationFailureReason reason;
  };
  struct Heard {
    std::mutex mu;
    std::vector<Failure> failures;  // guarded by mu
  };
  test::MeshKit& kit_;
  const std::shared_ptr<Heard> heard_;
};

}  // namespace qel::testing

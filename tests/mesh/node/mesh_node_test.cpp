/*
 * Tests building, refusing, releasing and shutting down a MeshNode. The fixture runs
 * MeshNode::create on a manual runtime whose wall clock is pinned to kNow, and keeps a temporary
 * directory for authority and enrollment files. node() expects construction to succeed, and
 * refused() expects it to fail and compares the process's open descriptors before and after. The
 * shutdown tests first put live state into the node's tables, such as pending calls, parked tasks,
 * waiters and queued datagrams, then call shutdown() or drop the node and check that each piece
 * was closed, aborted or released.
 */
#include "src/adapter/qel/mesh/node/mesh_node.hpp"

#include "src/adapter/qel/behavior/fold/fold_expiry_sweeper.hpp"
#include "src/adapter/qel/identity/node_authority_config.hpp"
#include "src/adapter/qel/identity/org_cert.hpp"
#include "src/adapter/qel/identity/revocation_store.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/mesh/org/authority_install.hpp"
#include "src/adapter/qel/mesh/core/node_registry.hpp"
#include "tests/mesh/authority_dir.hpp"
#include "tests/mesh/authority_probe.hpp"
#include "tests/subnet/fixtures.hpp"
#include "tests/support/credit_stream.hpp"
#include "tests/support/fs_helpers.hpp"
#include "tests/support/runtime_support.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_keys.hpp"
#include "wire/src/reliability/stream_table.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using adapter::AdapterError;
using identity::EntityKeypair;
using identity::NodeAuthorityError;
using identity::OrgCert;
using identity::OrgId;
using ::qel::testing::key_of;
using namespace std::chrono_literals;

// A fixed wall-clock time in seconds. Both the manual clock and the authority certificate window
// (kNow ± 3600) are built from it, so the certificate is valid whenever a test constructs a node.
constexpr uint64_t kNow = 1'800'000'000;

// The process's open descriptors and what each refers to. Pipes are left out: the undefined-behaviour
// sanitizer opens and closes a pipe pair on whichever thread checks an object's type, at any time,
// and the node opens none. A descriptor that closes while it is being read was one of those.
std::vector<std::string> fd_list() {
  std::vector<std::string> out;
  // Every entry under /proc/self/fd is a symlink to what the descriptor refers to.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    // A failed readlink means the descriptor closed while being listed, so it is skipped rather
    // than counted.
    if (ec || target.starts_with("pipe:")) continue;
    out.push_back(e.path().filename().string() + " -> " + target);
  }
  return out;
}

// refused() and the release test compare this count before and after, so any descriptor a
// construction leaves open shows up as a difference.
size_t open_fds() { return fd_list().size(); }

// What each open descriptor refers to, for a failure message.
std::string describe_fds() {
  std::string out;
  for (const std::string& fd : fd_list()) out += fd + "\n";
  return out;
}

MeshNodeConfig console_values() { return console_config(std::array<uint8_t, 32>{0x5a, 0x17}); }

// An organisation id is the public key of the test key with this fill, so org_of(1) names the
// organisation that authority_dir() provisions with key_of(1).
OrgId org_of(uint8_t fill) { return key_of(fill).public_key(); }

// The node is entity 2; the organisation is key 1.
EntityKeypair node_keypair() { return EntityKeypair::from_signing_key(key_of(2)); }

class MeshNodeTest : public ::testing::Test {
 protected:
  // The clock is pinned before any node is built, so certificate checks during construction see
  // kNow.
  MeshNodeTest() { rt_.clock.set_wall(WallTime{std::chrono::seconds(kNow)}); }

  // Drives the asynchronous create to completion on the manual runtime and returns its result,
  // success or error, unchanged.
  MeshNode::CreateResult create(MeshNodeConfig config, EntityKeypair keypair = EntityKeypair::generate()) {
    return rt_.rt.block_on(MeshNode::create(std::move(keypair), std::move(config)));
  }

  // On failure, records a test failure with the error text and returns nullptr, so callers can
  // stop with ASSERT_NE instead of dereferencing.
  std::shared_ptr<MeshNode> node(MeshNodeConfig config = console_values(),
                                 EntityKeypair keypair = EntityKeypair::generate()) {
    auto made = create(std::move(config), std::move(keypair));
    EXPECT_TRUE(made) << made.error().text();
    return made ? *made : nullptr;
  }

  // A construction that must fail; checks that it leaves no descriptor open.
  AdapterError refused(MeshNodeConfig config, EntityKeypair keypair = EntityKeypair::generate()) {
    // Both the count and the list are taken before the attempt, so a mismatch afterwards can print
    // exactly which descriptors the failed construction left behind.
    const size_t before = open_fds();
    const std::string before_list = describe_fds();
    auto made = create(std::move(config), std::move(keypair));
    EXPECT_FALSE(made);
    EXPECT_EQ(open_fds(), before) << "before:\n" << before_list << "after:\n" << describe_fds();
    // If the construction unexpectedly succeeded, EXPECT_FALSE above has already failed the test,
    // and a default error is returned just so the caller has a value.
    return made ? AdapterError{} : made.error();
  }

  // Provisions an authority directory of organisation 1 for the node (entity 2).
  std::string authority_dir(const std::string& name = "authority") {
    // The certificate is issued to node_keypair()'s entity and is valid one hour either side of
    // kNow. A node built from this directory must therefore be given node_keypair(), or loading
    // the authority refuses it.
    return test::provision_authority_dir(tmp_ / name, key_of(1), node_keypair().entity_id(),
                                         {.not_before = kNow - 3600, .not_after = kNow + 3600});
  }

  qel::test::ManualRuntime rt_;
  qel::test::TempDir tmp_;
};

// ---- construction with the console's values ----

TEST_F(MeshNodeTest, ConsoleValuesBuildAnInertNodeOnALoopbackPortOfTheSystemsChoice) {
  auto keypair = EntityKeypair::generate();
  const identity::EntityId entity = keypair.entity_id();
  auto n = node(console_values(), keypair);
  ASSERT_NE(n, nullptr);

  // Instance numbers start at 1, so even the first node of the process satisfies this.
  EXPECT_GE(n->instance(), 1u);
  EXPECT_EQ(n->node_id(), keypair.node_id());
  EXPECT_EQ(n->entity_id(), entity);
  const wire::SocketAddr& local = n->local_addr();
  ASSERT_TRUE(local.is_v4());
  // The bind address is compared byte by byte, because only loopback may have been chosen.
  EXPECT_EQ(std::vector<uint8_t>(local.ip().begin(), local.ip().end()), (std::vector<uint8_t>{127, 0, 0, 1}));
  // The configured port is 0, so the operating system picks one. local_addr() reports the real
  // port while config() keeps the 0.
  EXPECT_NE(local.port(), 0);
  EXPECT_EQ(n->config().bind_addr, wire::SocketAddr::v4({127, 0, 0, 1}, 0));  // the record is kept unchanged

  // No authority, floor store or sensing delivery state; nothing started, nothing registered.
  EXPECT_EQ(n->authority(), nullptr);
  EXPECT_EQ(n->floor_store(), nullptr);
  EXPECT_FALSE(n->tables()->sensing.window->enabled());
  EXPECT_FALSE(n->owner_cert_emission());
  EXPECT_FALSE(n->started());
  // Without an authority, the registry holds no entry under this node's instance.
  EXPECT_EQ(NodeRegistry::global().get(n->instance()), nullptr);
  // With no sensing owner root configured, the node uses its own entity id's bytes as the root.
  EXPECT_EQ(n->sensing_owner_root(), entity.bytes());
  EXPECT_FALSE(n->router()->running());
  // The router sends through the same transport object that the node exposes, not a copy.
  EXPECT_EQ(&n->router()->transport(), n->transport().get());

  // A fresh Noise static keypair whose halves belong together.
  EXPECT_EQ(n->noise_static().public_key, wire::x25519_public_key(n->noise_static().secret.span()));
  // A second node built from the same configuration gets a different key, so a key is generated
  // for each node when none is configured.
  EXPECT_NE(n->noise_static().public_key, node(console_values())->noise_static().public_key);
}

TEST_F(MeshNodeTest, TheConsoleViewsOfAFreshNodeShowOnlyItsOwnSubnet) {
  // The console's static views accept a null node and return empty results rather than failing.
  EXPECT_TRUE(MeshNode::subnets_snapshot(nullptr).empty());
  EXPECT_FALSE(MeshNode::gateway_snapshot(nullptr).has_value());
  EXPECT_TRUE(MeshNode::gateway_channel_rows(nullptr).empty());

  auto n = node();
  ASSERT_NE(n, nullptr);
  // A fresh node's only row is its own local subnet, which has no members yet.
  const std::vector<SubnetRow> rows = MeshNode::subnets_snapshot(n.get());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].members.empty());
  EXPECT_TRUE(rows[0].local);
  EXPECT_FALSE(MeshNode::gateway_snapshot(n.get()).has_value());  // no gateway installed
  EXPECT_TRUE(MeshNode::gateway_channel_rows(n.get()).empty());
}

TEST_F(MeshNodeTest, AConfiguredNoiseSecretGivesItsOwnPublicKey) {
  MeshNodeConfig config = console_values();
  std::array<uint8_t, 32> secret{};
  secret.fill(0x42);
  // A fixed secret is configured, so the expected public key can be computed independently below.
  config.noise_static_secret.emplace(std::span<const uint8_t, 32>(secret));
  auto n = node(std::move(config));
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->noise_static().public_key, wire::x25519_public_key(secret));
}

TEST_F(MeshNodeTest, EachConstructionTakesTheNextInstanceNumberAndFailuresBeforeTheStoreTakeNone) {
  auto first = node();
  ASSERT_NE(first, nullptr);
  auto second = node();
  ASSERT_NE(second, nullptr);
  // Consecutive constructions take consecutive instance numbers, and each binds its own port.
  EXPECT_EQ(second->instance(), first->instance() + 1);
  EXPECT_NE(second->local_addr().port(), first->local_addr().port());

  MeshNodeConfig broken = console_values();
  // Duplicate export names are refused before the instance number is taken, which is why third
  // below is second + 1 and not + 2.
  broken.subnet_export_rules = {subnet::ExportRule{.name = "x"}, subnet::ExportRule{.name = "x"}};
  refused(std::move(broken));

  // Releasing a node does not free its number for reuse.
  first.reset();  // released nodes do not give their numbers back
  auto third = node();
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(third->instance(), second->instance() + 1);
}

// A death test runs in a child process, so the process-wide instance counter starts fresh there,
// even if other tests in this binary have already built nodes.
TEST(MeshNodeProcess, TheFirstNodeOfAProcessIsNumberOne) {
  // A fresh process: whatever this binary built before does not count.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        runtime::Runtime rt(runtime::RuntimeOptions{.workers = 1});
        auto made = rt.block_on(MeshNode::create(EntityKeypair::generate(), console_values()));
        std::_Exit(made && (*made)->instance() == 1 ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- refusals before any socket exists ----

TEST_F(MeshNodeTest, RecordRefusalsComeBeforeAnySocketAndInTheirOrder) {
  using SE = subnet::SubnetError;
  const std::string emit_text =
      "emit_owner_cert requires node_authority_dir: emission is sourced only from an adopted authority";
  struct Case {
    const char* what;
    std::function<void(MeshNodeConfig&)> edit;
    std::string message;
  };
  // Some cases carry several faults at once, and the expected message shows which check runs
  // first. The order is export rules, then the emission requirement, then the admission rate
  // limits, then router queue capacity.
  const std::vector<Case> cases = {
      {"duplicate names", [](auto& c) { c.subnet_export_rules = {{.name = "a"}, {.name = "b"}, {.name = "a"}}; },
       SE(SE::Kind::duplicate_export_name).text()},
      {"empty name before a later duplicate",
       [](auto& c) { c.subnet_export_rules = {{.name = ""}, {.name = "b"}, {.name = "b"}}; },
       SE(SE::Kind::empty_export_name).text()},
      {"duplicate before a later empty name",
       [](auto& c) { c.subnet_export_rules = {{.name = "b"}, {.name = "b"}, {.name = ""}}; },
       SE(SE::Kind::duplicate_export_name).text()},
      {"export rules before everything else",
       [](auto& c) {
         // Three faults are set together, and the empty-name error wins, so export rules are
         // checked before the emission and rate-limit checks.
         c.subnet_export_rules = {{.name = ""}};
         c.emit_owner_cert = true;
         c.admission_rate_burst = 0;
       },
       SE(SE::Kind::empty_export_name).text()},
      {"emission without an authority directory", [](auto& c) { c.emit_owner_cert = true; }, emit_text},
      {"emission check before the limits",
       [](auto& c) {
         // Emission without an authority directory is reported even though admission capacity is
         // also 0, so the emission check comes before the limits.
         c.emit_owner_cert = true;
         c.admission_rate_capacity = 0;
       },
       emit_text},
      {"zero burst", [](auto& c) { c.admission_rate_burst = 0; },
       "invalid admission rate-limit config: admission_rate_burst must be non-zero"},
      {"zero refill", [](auto& c) { c.admission_rate_refill = 0; },
       "invalid admission rate-limit config: admission_rate_refill must be non-zero"},
      {"zero capacity", [](auto& c) { c.admission_rate_capacity = 0; },
       "invalid admission rate-limit config: admission_rate_capacity must be non-zero"},
      {"router capacity", [](auto& c) { c.router_queue_capacity = 0; }, "router_queue_capacity must not be 0"},
  };
  // Pins the numeric codes of the two export-rule errors.
  EXPECT_EQ(SE(SE::Kind::empty_export_name).code(), 24);
  EXPECT_EQ(SE(SE::Kind::duplicate_export_name).code(), 25);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MeshNodeConfig config = console_values();
    c.edit(config);
    // refused() also checks that no descriptor is left open. Each refusal must therefore happen
    // before any socket exists, or close everything it opened.
    const AdapterError e = refused(std::move(config));
    EXPECT_EQ(e.kind, AdapterError::Kind::Fatal);
    EXPECT_EQ(e.message, c.message);
  }

  // The replay limits: the per-caller limit must stay below the total.
  MeshNodeConfig replay = console_values();
  // A per-caller limit equal to the total is refused, so the per-caller limit must be strictly
  // smaller.
  replay.replay_max_entries_per_caller = replay.replay_max_entries;
  const AdapterError e = refused(std::move(replay));
  EXPECT_EQ(e.kind, AdapterError::Kind::Fatal);
  // Only the prefix is fixed here; the rest of the message is some detail that must not be empty.
  EXPECT_TRUE(e.message.starts_with("invalid AdmissionReplayConfig: ")) << e.message;
  EXPECT_GT(e.message.size(), std::string("invalid AdmissionReplayConfig: ").size());
}

TEST_F(MeshNodeTest, APortHeldWithoutAddressReuseFailsTheBindAndLeavesNothingOpen) {
  // A plain UDP socket without address reuse, bound to loopback port 0. getsockname then reports
  // which port the system gave it.
  const int holder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  MeshNodeConfig config = console_values();
  // The node is asked to bind the exact port the holder owns, so its bind must fail with
  // EADDRINUSE.
  config.bind_addr = wire::SocketAddr::v4({127, 0, 0, 1}, ntohs(addr.sin_port));
  const AdapterError e = refused(std::move(config));
  // A bind failure is a Connection error rather than Fatal, and its text() is the message with a
  // "connection error: " prefix.
  EXPECT_EQ(e.kind, AdapterError::Kind::Connection);
  EXPECT_EQ(e.message, "bind failed: " + adapter::IoError::os(EADDRINUSE).text());
  EXPECT_EQ(e.text(), "connection error: " + e.message);
  ::close(holder);
}

TEST_F(MeshNodeTest, ANodeStartedOnAPortAnotherNodeHoldsFailsTheBind) {
  auto first = node();
  ASSERT_NE(first, nullptr);
  MeshNodeConfig config = console_values();
  // Binding a second node to a port a running node holds fails the same way, so the node's own
  // socket does not let another socket share its port.
  config.bind_addr = first->local_addr();
  const AdapterError e = refused(std::move(config));
  EXPECT_EQ(e.message, "bind failed: " + adapter::IoError::os(EADDRINUSE).text());
}

// ---- release ----

TEST_F(MeshNodeTest, DroppingTheNodeClosesItsSocketAndEndsItsSweepers) {
  const size_t before = open_fds();
  auto n = node();
  ASSERT_NE(n, nullptr);
  // The running node holds at least one descriptor more than before, its socket.
  EXPECT_GT(open_fds(), before);
  const uint16_t port = n->local_addr().port();
  // Weak pointers observe when the node's parts are freed, without keeping them alive.
  std::weak_ptr<NodeTables> tables = n->tables();
  std::weak_ptr<fold::ResourceFoldStore::Table> fold_table = n->fold_stores()->resource.table;
  std::weak_ptr<const void> sweepers = n->fold_sweepers();
  // The three sweepers each register a timer before their first pass. Waiting for all three
  // ensures the clock advance below reaches them.
  ASSERT_TRUE(rt_.wait_timers(3));  // the three sweepers wait for their first pass
  EXPECT_FALSE(sweepers.expired());

  n.reset();
  // Releasing the last reference closes every descriptor the node opened and frees its tables.
  EXPECT_EQ(open_fds(), before);
  EXPECT_TRUE(tables.expired());
  // The fold table is freed while the sweepers still exist, because the sweepers do not own their
  // stores.
  EXPECT_TRUE(fold_table.expired());  // the sweepers hold their stores weakly

  // The port is free again: a socket without address reuse can take it.
  const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // The bind succeeds only if the node's socket on this port has really been closed.
  EXPECT_EQ(::bind(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ::close(probe);

  // At their next tick the sweepers find their stores gone and end.
  rt_.clock.advance(fold::kFoldExpiryPeriod);
  EXPECT_TRUE(qel::test::wait_until([&] { return sweepers.expired(); }));
}

TEST_F(MeshNodeTest, TheNodesSweepersPurgeExpiredFoldEntries) {
  auto n = node();
  ASSERT_NE(n, nullptr);
  const auto& island = n->fold_stores()->island;
  const auto& resource = n->fold_stores()->resource;
  // Key 7 expires at the current time, while key 8 and the resource entry live for another hour.
  island.put(7, 9, rt_.clock.now());                   // expires at once
  island.put(8, 9, rt_.clock.now() + std::chrono::hours(1));
  resource.put(1, 2, rt_.clock.now() + std::chrono::hours(1));
  ASSERT_TRUE(rt_.wait_timers(3));

  // After one period the island store drops key 7 only: size 1, generation 1, one expired and one
  // live. The resource store had nothing to drop, so its generation stays 0.
  rt_.clock.advance(fold::kFoldExpiryPeriod);
  ASSERT_TRUE(qel::test::wait_until([&] { return island.size() == 1; }));
  ASSERT_TRUE(qel::test::wait_until([&] { return island.generation->value() == 1; }));
  EXPECT_EQ(island.counters->expired.load(), 1u);
  EXPECT_EQ(island.counters->live.load(), 1u);
  EXPECT_EQ(resource.size(), 1u);
  EXPECT_EQ(resource.generation->value(), 0u);
}

// ---- authority and enrollment directories ----

TEST_F(MeshNodeTest, AuthorityAndEnrollmentDirectoriesAreLoadedInstalledAndReleased) {
  MeshNodeConfig config = console_values();
  // The authority directory plus emit_owner_cert satisfies the emission requirement that refused()
  // tests without it. The keypair must be node_keypair(), the entity the certificate names.
  config.node_authority_dir = authority_dir();
  config.enrollment_dir = tmp_ / "enrollment";
  config.emit_owner_cert = true;
  auto n = node(std::move(config), node_keypair());
  ASSERT_NE(n, nullptr);

  ASSERT_NE(n->authority(), nullptr);
  EXPECT_EQ(n->authority()->config().owner_org, org_of(1));
  auto entry = NodeRegistry::global().get(n->instance());
  ASSERT_NE(entry, nullptr);
  // The registry entry holds the very authority object the node installed.
  EXPECT_EQ(entry->installed_authority, n->authority());
  EXPECT_NE(test::watcher_of(n->tables()->authority), nullptr);
  EXPECT_TRUE(n->owner_cert_emission());
  // Exactly one owner certificate has been emitted, at construction.
  EXPECT_EQ(n->tables()->authority.emissions->load(), 1u);
  ASSERT_NE(n->floor_store(), nullptr);
  // The enrollment directory gives the node a floor store, new and empty here, so there are no
  // records to replay.
  EXPECT_EQ(n->floor_store()->size(), 0u);  // a new store: nothing to replay

  // A call still waiting in the node's entry when the node goes.
  std::shared_ptr<pelorin::CallSignal> waiting;
  {
    // Pending calls are changed only under the entry's mutex. operator[] creates call 1 as a
    // pending call whose signal is kept for the check below.
    std::lock_guard lock(entry->mutex);
    waiting = entry->pending.calls[pelorin::PendingCallKey{.call_id = 1}].signal;
  }

  const uint64_t instance = n->instance();
  // The test's reference to the entry is dropped first, so releasing the node is what removes the
  // entry from the registry.
  entry.reset();
  n.reset();
  EXPECT_EQ(NodeRegistry::global().get(instance), nullptr);
  ASSERT_TRUE(waiting->get().has_value());
  // A call still waiting when the node goes is completed as Abandoned, not left waiting forever.
  EXPECT_EQ(waiting->get()->kind, pelorin::CallOutcome::Kind::Abandoned);
  // The directory lock went with the node.
  EXPECT_TRUE(subnet::SubnetFloorStore::open(tmp_ / "enrollment").ok());
}

TEST_F(MeshNodeTest, ASecondOwnerOfTheEnrollmentDirectoryIsRefused) {
  MeshNodeConfig config = console_values();
  config.enrollment_dir = tmp_ / "enrollment";
  // The first node holds the enrollment directory's lock for as long as it lives.
  auto owner = node(config);
  ASSERT_NE(owner, nullptr);

  const AdapterError e = refused(config);
  EXPECT_EQ(e.kind, AdapterError::Kind::Fatal);
  // The store's error prefix appears twice in the message, once from the node and once from the
  // store.
  EXPECT_EQ(e.message, "subnet floor store: subnet floor store: enrollment storage is already owned");

  // The refused construction took no instance number.
  auto next = node();
  // A refusal at the floor store takes no instance number.
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->instance(), owner->instance() + 1);
}

TEST_F(MeshNodeTest, StoredFloorRecordsAreReplayedIntoTheNodesFloors) {
  using namespace subnet::testing;
  const subnet::AuthorityId auth = bytes32(0xA1);
  const auto root = key_of(0x01);
  const subnet::SubnetId s10 = subnet::SubnetId::from_levels(10);
  const std::string dir = tmp_ / "enrollment";
  {
    auto opened = subnet::SubnetFloorStore::open(dir);
    ASSERT_TRUE(opened.ok());
    // Appends one encoded floor record for authority auth, signed by root. The node is expected to
    // read it back as floor 7 at (auth, 3, s10).
    ASSERT_TRUE(opened->store->append(subnet::encode_subnet_auth_message(subnet_floor(auth, 3, s10, 1, 7, root))).ok());
  }
  MeshNodeConfig config = console_values();
  config.enrollment_dir = dir;
  // The authority is listed with root's public key, so the stored record verifies and is replayed.
  config.subnet_authorities = {authority_of(auth, {root.public_key()})};
  auto n = node(config);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->floor_store()->size(), 1u);
  EXPECT_EQ(subnet::subnet_floor_at(*n->tables()->subnets.floors, auth, 3, s10), 7u);
  n.reset();

  // A record of an authority the node no longer recognises is passed over.
  config.subnet_authorities.clear();
  n = node(config);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(subnet::subnet_floor_at(*n->tables()->subnets.floors, auth, 3, s10), 0u);
}

TEST_F(MeshNodeTest, AStoredFloorRecordThatNoLongerVerifiesStopsTheConstruction) {
  const std::string dir = tmp_ / "enrollment";
  {
    auto opened = subnet::SubnetFloorStore::open(dir);
    ASSERT_TRUE(opened.ok());
    // Appends bytes that are not a valid encoded record, as the invalid_format refusal below
    // shows.
    ASSERT_TRUE(opened->store->append(std::vector<uint8_t>(157, 4)).ok());
  }
  MeshNodeConfig config = console_values();
  config.enrollment_dir = dir;
  const AdapterError e = refused(std::move(config));
  EXPECT_EQ(e.kind, AdapterError::Kind::Fatal);
  EXPECT_EQ(e.message, "subnet floor store replay refused: invalid_format");
  // Even a refused replay releases the directory lock, so the directory can be reopened at once.
  EXPECT_TRUE(subnet::SubnetFloorStore::open(dir).ok());  // and let go of the directory
}

TEST_F(MeshNodeTest, AnAuthorityThatDoesNotLoadRefusesTheStart) {
  const std::string dir = tmp_ / "empty";
  // An existing but empty authority directory: the owner-membership file is missing, and the
  // refusal message tells the operator how to provision it.
  qel::test::make_dir(dir, 0700);
  MeshNodeConfig config = console_values();
  config.node_authority_dir = dir;
  const AdapterError e = refused(std::move(config), node_keypair());
  EXPECT_EQ(e.kind, AdapterError::Kind::Fatal);
  EXPECT_TRUE(e.message.starts_with("node authority startup refusal: authority file missing: ")) << e.message;
  EXPECT_TRUE(e.message.ends_with("owner-membership.json; run `qel node adopt` to provision")) << e.message;
}

TEST_F(MeshNodeTest, AFailedInstallationTearsTheAssembledNodeDown) {
  auto before = node();
  ASSERT_NE(before, nullptr);
  MeshNodeConfig config = console_values();
  config.node_authority_dir = authority_dir();
  // Setting the sensing owner root to organisation 1's commitment makes installing that
  // organisation's authority fail with fleet_root_collision.
  config.sensing_owner_root = org_sensing_commitment(org_of(1));
  const AdapterError e = refused(std::move(config), node_keypair());
  EXPECT_EQ(e.kind, AdapterError::Kind::Fatal);
  EXPECT_EQ(e.message, "node authority install: " + NodeAuthorityError::fleet_root_collision(org_of(1)).text());

  // It had taken the next instance number; no registry entry is left under it.
  auto after = node();
  ASSERT_NE(after, nullptr);
  // The failed construction had already taken before + 1, so the next node gets before + 2. No
  // registry entry remains under the skipped number.
  EXPECT_EQ(after->instance(), before->instance() + 2);
  EXPECT_EQ(NodeRegistry::global().get(before->instance() + 1), nullptr);
}

// ---- shutdown ----

using qel::test::ParkedTask;

// A task that waits once on `notifier`; `waiting` counts it once its wait exists, so a wake-all
// that follows reaches it.
runtime::JoinHandle<void> wait_on(runtime::Runtime& rt, std::shared_ptr<runtime::Notify> notifier,
                                  std::shared_ptr<std::atomic<int>> waiting) {
  // The task's state is passed as coroutine parameters rather than lambda captures, because
  // captures would dangle once the temporary lambda object is destroyed while the coroutine is
  // still suspended.
  return rt.spawn([](std::shared_ptr<runtime::Notify> n, std::shared_ptr<std::atomic<int>> w) -> asio::awaitable<void> {
    auto woken = n->notified();
    w->fetch_add(1);
    co_await std::move(woken);
  }(std::move(notifier), std::move(waiting)));
}

// Holds a mutex on a thread of its own until released, so that a try-lock elsewhere fails.
class ForeignHolder {
 public:
  // Holds the slot's lock from a thread of its own until released.
  explicit ForeignHolder(sensing::SweeperSlot& slot) : thread_([this, &slot] {
    // Runs on the holder thread: signals once the slot's lock is held, then keeps holding it until
    // release() is called.
    slot.with([this](auto&) {
      locked_.set_value();
      release_.get_future().wait();
    });
  }) {
    // The constructor returns only once the lock is held, so a shutdown that follows is certain to
    // find the slot taken.
    locked_.get_future().wait();
  }
  ~ForeignHolder() { release(); }
  // Safe to call more than once: after the first join, joinable() is false and the second call
  // returns at once.
  void release() {
    if (!thread_.joinable()) return;
    release_.set_value();
    thread_.join();
  }

 private:
  std::promise<void> locked_, release_;
  std::thread thread_;
};

TEST_F(MeshNodeTest, ShutdownTakesTheNodeOutOfTheRegistryAndFailsItsWaitingCalls) {
  MeshNodeConfig config = console_values();
  config.node_authority_dir = authority_dir();
  auto n = node(std::move(config), node_keypair());
  ASSERT_NE(n, nullptr);
  const uint64_t instance = n->instance();
  auto entry = NodeRegistry::global().get(instance);
  ASSERT_NE(entry, nullptr);
  ASSERT_NE(test::watcher_of(n->tables()->authority), nullptr);

  // Two calls: one still waiting (with a task parked on its signal and bytes of the node's budget),
  // one already answered.
  std::shared_ptr<pelorin::CallSignal> waiting, answered;
  auto holder = std::make_shared<pelorin::Waiter>();
  {
    // Takes 4096 bytes of the node's budget for call 1 and hands the permit to holder, as a
    // waiting caller would hold it.
    auto permit = entry->budget->try_acquire(pelorin::PermitKey{.call_id = 1}, 4096);
    ASSERT_TRUE(permit);
    (void)holder->replace(std::move(*permit));
  }
  {
    // Under the entry's mutex: call 1 stays pending with holder as its waiter, and call 2 is
    // completed now with PeerReset through the normal completion path.
    pelorin::CallCompletions completions;
    std::lock_guard lock(entry->mutex);
    auto& pending = entry->pending.calls[pelorin::PendingCallKey{.call_id = 1}];
    pending.waiters.push_back(holder);
    waiting = pending.signal;
    auto& done = entry->pending.calls[pelorin::PendingCallKey{.call_id = 2}];
    ASSERT_TRUE(pelorin::complete_pending_call(entry->pending, pelorin::PendingCallKey{.call_id = 2}, done.owner,
                                               pelorin::CallOutcome::of(pelorin::CallOutcome::Kind::PeerReset),
                                               completions));
    answered = done.signal;
  }
  auto parked = std::make_shared<std::atomic<int>>(0);
  auto caller = rt_.rt.spawn([](std::shared_ptr<pelorin::CallSignal> signal,
                                std::shared_ptr<std::atomic<int>> parked) -> asio::awaitable<pelorin::CallOutcome> {
    for (;;) {
      // The wait is created before the outcome is checked, so an outcome published in between
      // still wakes this loop instead of being missed.
      auto ready = signal->ready().notified();
      if (auto outcome = signal->get()) co_return *outcome;
      // Counts each time the task is about to wait, so the test can tell when it is parked.
      parked->fetch_add(1);
      co_await std::move(ready);
    }
  }(waiting, parked));
  // Shutdown is called only after the caller is parked, so what is tested is waking a waiting
  // task.
  ASSERT_TRUE(qel::test::wait_until([&] { return parked->load() > 0; }));

  n->shutdown();
  EXPECT_TRUE(n->shutting_down());
  EXPECT_EQ(NodeRegistry::global().get(instance), nullptr);
  // The parked caller wakes and returns Abandoned.
  auto outcome = rt_.rt.block_on(qel::test::join_of(caller));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->kind, pelorin::CallOutcome::Kind::Abandoned);
  EXPECT_EQ(answered->get()->kind, pelorin::CallOutcome::Kind::PeerReset);  // an answered call keeps its answer
  {
    std::lock_guard lock(entry->mutex);
    // After shutdown every pending call is marked completed, both the one shutdown failed and the
    // one already answered.
    for (const auto& [key, call] : entry->pending.calls) EXPECT_EQ(call.completed, pelorin::kCallCompleted);
  }
  // The waiting call's bytes went back, and the budget grants no more.
  EXPECT_FALSE(holder->with([](const auto& v) { return v.has_value(); }));
  EXPECT_EQ(entry->budget->node_total(), 0u);
  EXPECT_EQ(entry->budget->released_by_completion(), 1u);
  EXPECT_EQ(entry->budget->try_acquire(pelorin::PermitKey{.call_id = 3}, 1).error().kind,
            pelorin::BudgetError::Kind::Closed);
  // The ownership listener's watcher is released.
  EXPECT_EQ(test::watcher_of(n->tables()->authority), nullptr);
  // Releases the test's reference to the entry, which the registry no longer holds.
  entry.reset();

  // A node that is no longer registered: the second run removes and fails nothing.
  n->shutdown();
  EXPECT_EQ(NodeRegistry::global().get(instance), nullptr);
  EXPECT_EQ(answered->get()->kind, pelorin::CallOutcome::Kind::PeerReset);
}

TEST_F(MeshNodeTest, ShutdownWakesTheTasksWaitingOnItsNotifiersAndStopsTheRouter) {
  auto n = node();
  ASSERT_NE(n, nullptr);
  const auto& t = *n->tables();
  auto waiting = std::make_shared<std::atomic<int>>(0);
  // One task waits on the shutdown notifier and one on the registration notifier. The test waits
  // until both waits exist, so the wake-all is sure to reach them.
  auto on_shutdown = wait_on(rt_.rt, t.loops.shutdown.notifier(), waiting);
  auto on_registration = wait_on(rt_.rt, t.org_routing.registration_notifier, waiting);
  ASSERT_TRUE(qel::test::wait_until([&] { return waiting->load() == 2; }));
  // Marks the router as running, so the check below shows that shutdown stops it.
  ASSERT_TRUE(n->router()->claim_running());

  n->shutdown();
  EXPECT_TRUE(t.loops.shutdown.is_set());
  EXPECT_FALSE(n->router()->running());
  // Both joins complete, so both tasks were woken by the single shutdown.
  EXPECT_TRUE(rt_.rt.block_on(qel::test::join_of(on_shutdown)));
  EXPECT_TRUE(rt_.rt.block_on(qel::test::join_of(on_registration)));

  // The wake-up is not stored: a later waiter goes by the flag.
  auto later = t.loops.shutdown.notified();
  EXPECT_FALSE(later.poll_now().has_value());
  EXPECT_TRUE(t.loops.shutdown.is_set());
}

TEST_F(MeshNodeTest, ShutdownResetsTheRoutingStateAndAbortsTheRoutingTask) {
  auto n = node();
  ASSERT_NE(n, nullptr);
  auto& t = *n->tables();
  EXPECT_EQ(t.org_routing.state->load(), OrgRoutingState::empty());
  // A parked task stands in the routing task slot, and the state is set to non-empty, so that
  // shutdown's reset can be seen.
  ParkedTask routing(rt_.rt);
  (void)t.org_routing.task->replace(std::move(routing.task));
  t.org_routing.state->publish(OrgRoutingState::healthy(7));

  n->shutdown();
  // Shutdown puts the state back to empty, takes the task out of its slot and aborts it.
  EXPECT_EQ(t.org_routing.state->load(), OrgRoutingState::empty());
  EXPECT_FALSE(t.org_routing.task->with([](const auto& v) { return v.has_value(); }));
  EXPECT_TRUE(routing.has_ended());
}

TEST_F(MeshNodeTest, TheRoutingLoopRunsOnTheNodesStateAndShutdownStopsIt) {
  auto n = node();
  ASSERT_NE(n, nullptr);
  auto& t = *n->tables();
  (void)t.org_routing.task->replace(rt_.rt.spawn(org_routing_loop(org_routing_context(t))));
  ASSERT_TRUE(qel::test::wait_until([&] { return t.org_routing.state->load() == OrgRoutingState::healthy(1); }));
  EXPECT_TRUE(t.org_routing.active->load());
  EXPECT_EQ(t.org_routing.stats->runs.load(), 1u);

  n->shutdown();
  EXPECT_FALSE(t.org_routing.task->with([](const auto& v) { return v.has_value(); }));
  // active clears only once the aborted loop has actually stopped, which happens after shutdown
  // returns, so the test waits for it.
  EXPECT_TRUE(qel::test::wait_until([&] { return !t.org_routing.active->load(); }));
  EXPECT_EQ(t.org_routing.state->load(), OrgRoutingState::empty());
}

TEST_F(MeshNodeTest, ShutdownClosesTheAudienceStateAndAbortsItsSweeper) {
  auto n = node();
  ASSERT_NE(n, nullptr);
  auto& audiences = *n->tables()->sensing.org_audiences;
  {
    // Fills the audience state under its mutex with one entry, its deadline, a counter and a
    // marker, so that shutdown's reset can be seen.
    std::lock_guard lock(audiences.mu);
    const sensing::AudienceKey a{.form = 1, .scope = 9, .key = sensing::Key32{3}};
    audiences.entries.emplace(a, sensing::AudienceEntry{.deadline = kNow + 60, .holders = 1});
    audiences.deadlines.emplace(kNow + 60, a);
    audiences.counter = 4;
    audiences.marker = 2;
  }
  ParkedTask sweeper(rt_.rt);
  (void)audiences.sweeper->replace(std::move(sweeper.task));

  n->shutdown();
  EXPECT_TRUE(audiences.closed());
  EXPECT_TRUE(audiences.entries.empty());
  EXPECT_TRUE(audiences.deadlines.empty());
  EXPECT_EQ(audiences.counter, 0u);
  EXPECT_EQ(audiences.marker, sensing::OrgAudienceState::kNoMarker);
  EXPECT_TRUE(sweeper.has_ended());
  // Unlike the routing task, the audience sweeper is aborted but left in its slot.
  EXPECT_TRUE(audiences.sweeper->with([](const auto& v) { return v.has_value(); }));  // aborted in place
}

TEST_F(MeshNodeTest, ASweeperSlotHeldBySomeoneElseIsLeftAlone) {
  auto n = node();
  ASSERT_NE(n, nullptr);
  auto& audiences = *n->tables()->sensing.org_audiences;
  ParkedTask sweeper(rt_.rt);
  (void)audiences.sweeper->replace(std::move(sweeper.task));  // no one else runs yet
  {
    // The holder keeps the slot's lock on another thread throughout shutdown. Shutdown does not
    // wait for it: it still closes the audiences but skips aborting the sweeper.
    ForeignHolder holder(*audiences.sweeper);
    n->shutdown();
  }
  EXPECT_TRUE(audiences.closed());
  // The sweeper is still running after the first shutdown.
  EXPECT_FALSE(audiences.sweeper->with([](const auto& task) { return task->is_finished(); }));
  EXPECT_FALSE(sweeper.ended->load());

  // Shutdown can be repeated, and a second run finishes the work the first one had to skip.
  n->shutdown();  // with the slot free again, a second run aborts it
  EXPECT_TRUE(sweeper.has_ended());
}

using ::qel::testing::CreditStream;

// A two-byte datagram filled with b, so the datagrams in a test are told apart by b.
wire::SharedBytes datagram(uint8_t b) { return wire::SharedBytes::copy_of(std::vector<uint8_t>{b, b}); }

TEST_F(MeshNodeTest, ShutdownClosesTheSendQueueAbortsItsWorkerAndDropsWhatWasQueued) {
  auto n = node();
  ASSERT_NE(n, nullptr);
  // Each reserve(100) takes 100 of the stream's credit. Starting from 1000, four reservations
  // leave 600, and the credit of a datagram that is dropped or aborted comes back.
  CreditStream stream(rt_.clock);
  // A relay tunnel that never drains holds the worker in its send; later datagrams stay queued.
  const auto relay = wire::SocketAddr::v4({127, 0, 0, 1}, 9);
  // Opens tunnel 1 to loopback port 9. Datagrams to this relay go through the tunnel, which never
  // drains.
  auto tunnel = n->transport()->tunnels().open(relay, 1);
  const auto to = wire::PeerAddr::relay(relay, 1);
  auto first = [&]() -> asio::awaitable<void> {
    // The first queued datagram creates the send queue, and the test runs it from a coroutine
    // driven by block_on.
    EXPECT_TRUE(n->queue_datagram(datagram(1), to, stream.reserve(100)));  // fills the tunnel
    EXPECT_TRUE(n->queue_datagram(datagram(2), to, stream.reserve(100)));  // waits in the send
    co_return;
  };
  rt_.rt.block_on(first());
  const auto queue = n->send_queue()->queue();
  ASSERT_NE(queue, nullptr);
  // Waits until datagram 1 has been sent and the worker is stuck sending datagram 2, so 3 and 4
  // below stay in the queue.
  ASSERT_TRUE(qel::test::wait_until([&] { return n->send_queue()->counters()->sent.load() == 1 && queue->sending(); }));
  EXPECT_TRUE(n->queue_datagram(datagram(3), to, stream.reserve(100)));
  EXPECT_TRUE(n->queue_datagram(datagram(4), to, stream.reserve(100)));
  // Only datagrams 3 and 4 are queued. Four reservations have been taken: 1000 − 4·100 = 600.
  EXPECT_EQ(queue->len(), 2u);
  EXPECT_EQ(queue->free_slots(), adapter::SendQueue::kDefaultCapacity - 2);
  EXPECT_EQ(stream.credit(), 600u);

  n->shutdown();
  EXPECT_TRUE(n->send_queue()->closed());
  EXPECT_TRUE(queue->closed());
  EXPECT_EQ(queue->len(), 0u);
  // Shutdown empties the queue, so every slot is free again.
  EXPECT_EQ(queue->free_slots(), adapter::SendQueue::kDefaultCapacity);
  // The two discarded datagrams and the aborted send all gave their credit back.
  EXPECT_TRUE(qel::test::wait_until([&] { return stream.credit() == 900u; })) << stream.credit();
  EXPECT_EQ(n->send_queue()->counters()->sent.load(), 1u);

  // After shutdown a datagram is dropped at once.
  EXPECT_FALSE(n->queue_datagram(datagram(5), to, stream.reserve(100)));
  EXPECT_EQ(stream.credit(), 900u);
  EXPECT_EQ(queue->len(), 0u);
}

TEST_F(MeshNodeTest, ANodeThatNeverQueuedCreatesNoSendQueueAtShutdown) {
  auto n = node();
  ASSERT_NE(n, nullptr);
  n->shutdown();
  EXPECT_TRUE(n->send_queue()->closed());
  // The queue is created only by queueing, and shutdown does not create one.
  EXPECT_EQ(n->send_queue()->queue(), nullptr);
  // Once shut down, queueing is refused without creating a queue.
  EXPECT_FALSE(n->queue_datagram(datagram(1), wire::PeerAddr::direct(n->local_addr()), {}));
  EXPECT_EQ(n->send_queue()->queue(), nullptr);
}

TEST_F(MeshNodeTest, ASecondShutdownLeavesTheSameState) {
  auto n = node();
  ASSERT_NE(n, nullptr);
  auto& t = *n->tables();
  // Queues one datagram first, so both shutdowns have a send queue to close.
  ASSERT_TRUE(rt_.rt.block_on([&]() -> asio::awaitable<bool> {
    co_return n->queue_datagram(datagram(1), wire::PeerAddr::direct(n->local_addr()), {});
  }()));
  n->shutdown();
  n->shutdown();
  EXPECT_TRUE(n->shutting_down());
  EXPECT_EQ(NodeRegistry::global().get(n->instance()), nullptr);
  EXPECT_FALSE(n->router()->running());
  EXPECT_EQ(t.org_routing.state->load(), OrgRoutingState::empty());
  EXPECT_FALSE(t.org_routing.task->with([](const auto& v) { return v.has_value(); }));
  EXPECT_TRUE(t.sensing.org_audiences->closed());
  EXPECT_EQ(t.sensing.org_audiences->counter, 0u);
  EXPECT_TRUE(n->send_queue()->closed());
  EXPECT_TRUE(n->send_queue()->queue()->closed());
  EXPECT_EQ(n->send_queue()->queue()->len(), 0u);
  EXPECT_EQ(test::watcher_of(t.authority), nullptr);
}

TEST_F(MeshNodeTest, ReleasingTheNodeShutsItDown) {
  MeshNodeConfig config = console_values();
  config.node_authority_dir = authority_dir();
  auto n = node(std::move(config), node_keypair());
  ASSERT_NE(n, nullptr);
  auto& t = *n->tables();
  const uint64_t instance = n->instance();
  ASSERT_NE(NodeRegistry::global().get(instance), nullptr);

  auto waiting = std::make_shared<std::atomic<int>>(0);
  auto on_shutdown = wait_on(rt_.rt, t.loops.shutdown.notifier(), waiting);
  ASSERT_TRUE(qel::test::wait_until([&] { return waiting->load() == 1; }));
  // Parked tasks fill the routing and sweeper slots, so releasing the node is seen to abort both.
  ParkedTask routing(rt_.rt), sweeper(rt_.rt);
  (void)t.org_routing.task->replace(std::move(routing.task));
  (void)t.sensing.org_audiences->sweeper->replace(std::move(sweeper.task));
  // The flag and the audience state are held separately, so they can still be checked after the
  // node and its tables are freed.
  const std::shared_ptr<std::atomic<bool>> flag = t.loops.shutdown.flag();
  const std::shared_ptr<sensing::OrgAudienceState> audiences = t.sensing.org_audiences;

  // Dropping the last reference does the same work as shutdown(): flag set, registry entry
  // removed, waiter woken, tasks ended and audiences closed.
  n.reset();
  EXPECT_TRUE(flag->load());
  EXPECT_EQ(NodeRegistry::global().get(instance), nullptr);
  EXPECT_TRUE(rt_.rt.block_on(qel::test::join_of(on_shutdown)));
  EXPECT_TRUE(routing.has_ended());
  EXPECT_TRUE(sweeper.has_ended());
  EXPECT_TRUE(audiences->closed());
}

}  // namespace
}  // namespace qel::mesh

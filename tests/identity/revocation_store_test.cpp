/*
 * Tests RevocationStore, which loads a JSON file of per-(org, member) revocation floors into a
 * core that is shared by path. Opening a path that has no live core creates one. Opening it again
 * re-reads the file under a lock side file and merges the contents into the live core, where
 * floors only rise, the generation advances, and listeners hear about raises. Other tests cover
 * strict parsing, refusal of missing or non-regular paths, sidecar identity binding, poisoning
 * when the generation runs out or the path is marked poisoned, and blocking between processes. A
 * core lives as long as some caller holds its shared_ptr, so several tests overwrite a result
 * variable on purpose to release one.
 */
#include "src/adapter/qel/identity/revocation_store.hpp"

#include "src/adapter/qel/identity/secure_file.hpp"
#include "tests/support/fs_helpers.hpp"
#include "tests/support/lock_waiters.hpp"
#include "tests/support/temp_dir.hpp"
#include "wire/src/hex.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>

namespace qel::identity {
// Keeps the helpers below reachable unqualified from the tests in qel::identity.
inline namespace QEL_TEST_LOCAL {

using test::TempDir;
using test::write_file;

// Several error texts contain this character, so expected strings are built around it.
const std::string kEmDash = "\u2014";

OrgId org_of(uint8_t b) {
  OrgId o{};
  o.fill(b);
  return o;
}
EntityId member_of(uint8_t b) {
  std::array<uint8_t, 32> m{};
  m.fill(b);
  return EntityId(m);
}
// Makes len bytes of value b, giving 2*len hex characters. The default of 32 forms valid ids;
// other lengths build ids of the wrong size.
std::string hex_of(uint8_t b, std::size_t len = 32) { return wire::hex_encode(std::vector<uint8_t>(len, b)); }

// Braces are doubled because fmt treats single braces as placeholders.
std::string floor_json(uint8_t org, uint8_t member, uint32_t floor) {
  return fmt::format(R"({{"org":"{}","member":"{}","floor":{}}})", hex_of(org), hex_of(member), floor);
}
// Entries are comma-joined into the object form. Version 1 is the only version the store accepts.
std::string state_json(const std::vector<std::string>& floors, uint32_t version = 1) {
  std::string list;
  for (std::size_t i = 0; i < floors.size(); ++i) list += (i ? "," : "") + floors[i];
  return fmt::format(R"({{"version":{},"floors":[{}]}})", version, list);
}

class RecordingListener : public RevocationListener {
 public:
  std::vector<std::vector<RaisedFloor>> calls;
  // The span is copied so the test can inspect it after the callback returns. There is one entry
  // per notification.
  void on_floors_raised(std::span<const RaisedFloor> raised) override { calls.emplace_back(raised.begin(), raised.end()); }
};

TEST(RevocationStore, OpensAnEmptyStateFile) {
  TempDir t;
  const std::string path = t / "revocation-state.json";
  write_file(path, R"({"version": 1, "floors": []})");
  auto store = RevocationStore::open(path);
  ASSERT_TRUE(store.ok()) << store.error().text();
  EXPECT_TRUE((*store)->current_floors()->empty());
  // A freshly created core starts at generation 0; each later open of the same path adds one.
  EXPECT_EQ((*store)->generation(), 0u);
  EXPECT_EQ((*store)->path(), path);
  EXPECT_FALSE(store_poison_status(*store).poisoned);
}

TEST(RevocationStore, RefusesAnotherVersionWithItsText) {
  TempDir t;
  const std::string path = t / "revocation-state.json";
  write_file(path, R"({"version": 2, "floors": []})");
  auto store = RevocationStore::open(path);
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().kind, RevocationStoreError::Kind::UnsupportedVersion);
  EXPECT_EQ(store.error().text(),
            "revocation state file at " + path + " has unsupported version 2 (this build supports 1)");
}

// A zero floor is dropped at load, both from the map and from the duplicate check. A repeated pair
// with a nonzero floor fails the whole open.
TEST(RevocationStore, IgnoresZeroFloorsAndRefusesDuplicatePairs) {
  TempDir t;
  const std::string path = t / "revocation-state.json";

  write_file(path, state_json({floor_json(1, 2, 0), floor_json(1, 3, 4)}));
  auto zero = RevocationStore::open(path);
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(*(*zero)->current_floors(), (FloorMap{{FloorKey{org_of(1), member_of(3)}, 4}}));
  // Releasing matters because the later opens of this path would otherwise merge into this live
  // core. Floors only rise there, so (1,3)->4 would survive and the exact-map check below would
  // fail.
  zero = RevocationStore::open(t / "none");  // release the core (the open itself fails)

  write_file(path, state_json({floor_json(1, 2, 3), floor_json(1, 2, 5)}));
  auto dup = RevocationStore::open(path);
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().text(), "revocation state file at " + path +
                                    " is corrupt (duplicate (org, member) floor entry); refusing to start against "
                                    "silently weaker floors");

  write_file(path, state_json({floor_json(1, 2, 0), floor_json(1, 2, 5)}));
  auto zero_then_five = RevocationStore::open(path);
  ASSERT_TRUE(zero_then_five.ok());
  EXPECT_EQ(*(*zero_then_five)->current_floors(), (FloorMap{{FloorKey{org_of(1), member_of(2)}, 5}}));
}

// The parser accepts surrounding whitespace, any field order and a positional array form,
// [version, [[org, member, floor]]]. It refuses unknown, duplicate or missing fields, trailing
// text, comments, a byte-order mark, wrong types, values outside u32, hex of the wrong length and
// nesting 200 levels deep.
TEST(PersistedStateFile, ParsesStrictly) {
  const std::string org = hex_of(1), member = hex_of(2);
  struct Case {
    std::string json;
    std::string error;  // empty: parses
  };
  const Case cases[] = {
      {R"({"version":1,"floors":[]})", ""},
      {" \t\r\n{\"version\":1,\"floors\":[]} \n", ""},
      {fmt::format(R"([1,[["{}","{}",7]]])", org, member), ""},
      {R"({"floors":[],"version":1})", ""},
      {R"({"version":1,"floors":[],"extra":0})",
       "unknown field `extra`, expected one of `version`, `floors` at line 1 column 32"},
      {R"({"version":1,"version":1,"floors":[]})", "duplicate field `version` at line 1 column 22"},
      {R"({"version":1})", "missing field `floors` at line 1 column 13"},
      {"{\"version\":1,\n\"floors\":[]} x", "syntax error"},
      {R"({"version":"1","floors":[]})", "invalid type: string \"1\", expected u32 at line 1 column 14"},
      {R"({"version":4294967296,"floors":[]})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"version":-1,"floors":[]})", "invalid value: integer `-1`, expected u32"},
      {R"("state")", "invalid type: string \"state\", expected struct PersistedStateFile"},
      {fmt::format(R"({{"version":1,"floors":[{{"org":"{}","member":"{}","floor":1}}]}})", org, hex_of(2, 31)),
       "entity_id must be 32 bytes"},
      {fmt::format(R"({{"version":1,"floors":[{{"org":"{}","member":"{}","floor":1}}]}})", hex_of(1, 33), member),
       "org_id must be 32 bytes"},
      {fmt::format(R"({{"version":1,"floors":[{{"org":"{}","member":"{}","floor":1}}]}})", "zz", member),
       "Invalid character z at position 0"},
      {fmt::format(R"({{"version":1,"floors":[{{"org":"{}","member":"{}","floor":1,"x":1}}]}})", org, member),
       "unknown field `x`, expected one of `org`, `member`, `floor`"},
      {fmt::format(R"({{"version":1,"floors":[{{"org":"{}","floor":1}}]}})", org), "missing field `member`"},
      {R"({"version":1,"floors":[7]})", "invalid type: integer `7`, expected struct PersistedFloor"},
      {R"({"version":1,"floors":{}})", "invalid type: map, expected a sequence"},
      {R"([1])", "invalid length 1, expected struct PersistedStateFile with 2 elements"},
      {std::string(200, '[') + std::string(200, ']'), "recursion limit exceeded"},
      {"", "syntax error"},
      {"\xEF\xBB\xBF{\"version\":1,\"floors\":[]}", "expected value at line 1 column 1"},
      {R"({"version":1,"floors":[]} // note)", "syntax error"},
  };
  // The expected text only needs to appear somewhere in the error, so location suffixes may vary.
  for (const Case& c : cases) {
    auto parsed = parse_persisted_state_file(c.json);
    if (c.error.empty()) {
      EXPECT_TRUE(parsed.ok()) << c.json << ": " << parsed.error();
    } else {
      ASSERT_FALSE(parsed.ok()) << c.json;
      EXPECT_NE(parsed.error().find(c.error), std::string::npos) << c.json << " -> " << parsed.error();
    }
  }
  // An error message starts with the decoder's own text.
  auto short_member = parse_persisted_state_file(
      fmt::format(R"({{"version":1,"floors":[{{"org":"{}","member":"{}","floor":1}}]}})", org, hex_of(2, 31)));
  // An rfind at position 0 tests for a prefix: the decoder's text must come first.
  EXPECT_EQ(short_member.error().rfind("entity_id must be 32 bytes", 0), 0u);
}

// A missing file is never treated as empty. Symlinks, FIFOs, paths with no final component and
// paths with no parent are all refused as I/O errors.
TEST(RevocationStore, RefusesMissingAndUnsafeBackingPaths) {
  TempDir t;
  const std::string path = t / "revocation-state.json";
  auto missing = RevocationStore::open(path);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "revocation state file missing at " + path +
                                        "; refusing to start with implicitly empty floors " + kEmDash +
                                        " run `qel node adopt` to provision");
  EXPECT_TRUE(test::exists(path + ".lock")) << "the lock side file is created before the read";

  auto dotdot = RevocationStore::open(t / "sub/..");
  ASSERT_FALSE(dotdot.ok());
  // Compared field by field: kind, the path exactly as given, the detail text and a trailing 0.
  EXPECT_EQ(dotdot.error(), (RevocationStoreError{RevocationStoreError::Kind::Io, t / "sub/..",
                                                  "backing path has no final component", 0}));

  write_file(t / "real.json", state_json({}));
  ASSERT_EQ(::symlink((t / "real.json").c_str(), (t / "link.json").c_str()), 0);
  auto link = RevocationStore::open(t / "link.json");
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error().text(), "revocation state I/O at " + (t / "link.json") +
                                     ": refusing non-regular backing path (symlink/FIFO/other): refusing symlink: "
                                     "authority files must be regular files");
  ASSERT_EQ(::mkfifo((t / "fifo.json").c_str(), 0600), 0);
  auto fifo = RevocationStore::open(t / "fifo.json");
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error().kind, RevocationStoreError::Kind::Io);

  auto no_parent = RevocationStore::open(t / "absent/state.json");
  ASSERT_FALSE(no_parent.ok());
  EXPECT_EQ(no_parent.error().detail, "cannot canonicalize parent directory: No such file or directory (os error 2)");
}

// Reopening merges the file into the live core by taking the larger floor for each pair and
// keeping pairs that are absent from the file. Every successful reopen advances the generation,
// even when nothing rises. Listeners hear only raises, sorted by key.
TEST(RevocationStore, OpenersOfOneFileShareOneCoreWhoseFloorsOnlyRise) {
  TempDir t;
  const std::string path = t / "revocation-state.json";
  write_file(path, state_json({floor_json(1, 2, 5), floor_json(1, 3, 2)}));
  auto first = RevocationStore::open(path);
  ASSERT_TRUE(first.ok());
  auto listener = std::make_shared<RecordingListener>();
  (*first)->add_listener(listener);
  const auto before = (*first)->current_floors();

  // Lowered on disk: the live view keeps 5, nobody is told anything.
  write_file(path, state_json({floor_json(1, 2, 3), floor_json(1, 3, 2)}));
  // Spells the same file differently; the path is canonicalised, so it still reaches the existing
  // core.
  auto second = RevocationStore::open(t.path() + "//./revocation-state.json");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->get(), first->get()) << "one core per live file";
  EXPECT_EQ((*first)->current_floors()->at(FloorKey{org_of(1), member_of(2)}), 5u);
  EXPECT_EQ((*first)->generation(), 1u);
  EXPECT_TRUE(listener->calls.empty()) << "listeners hear only raises";

  // Raised on disk, and a pair the live view lacks: both are heard, in key order.
  write_file(path, state_json({floor_json(1, 4, 1), floor_json(1, 2, 9)}));
  ASSERT_TRUE(RevocationStore::open(path).ok());
  ASSERT_EQ(listener->calls.size(), 1u);
  EXPECT_EQ(listener->calls[0], (std::vector<RaisedFloor>{{org_of(1), member_of(2), 9}, {org_of(1), member_of(4), 1}}));
  EXPECT_EQ(*(*first)->current_floors(), (FloorMap{{FloorKey{org_of(1), member_of(2)}, 9},
                                                   {FloorKey{org_of(1), member_of(3)}, 2},
                                                   {FloorKey{org_of(1), member_of(4)}, 1}}));
  EXPECT_EQ((*first)->generation(), 2u);
  // current_floors hands out a snapshot, and the merge replaces it rather than editing it.
  EXPECT_EQ(before->at(FloorKey{org_of(1), member_of(2)}), 5u) << "a snapshot never changes";

  // A corrupt re-read merges nothing.
  write_file(path, "{");
  // The failed parse leaves floors and generation exactly as they were.
  EXPECT_FALSE(RevocationStore::open(path).ok());
  EXPECT_EQ((*first)->generation(), 2u);
}

TEST(RevocationStore, ConcurrentOpenersJoinOneCore) {
  TempDir t;
  const std::string path = t / "revocation-state.json";
  write_file(path, state_json({floor_json(1, 2, 3)}));
  std::vector<std::shared_ptr<RevocationCore>> cores(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < cores.size(); ++i) {
    threads.emplace_back([&, i] {
      auto opened = RevocationStore::open(path);
      if (opened.ok()) cores[i] = *opened;
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& core : cores) {
    ASSERT_NE(core, nullptr);
    EXPECT_EQ(core, cores[0]);
  }
  // One open created the core at 0, and the other three each merged, adding one apiece. A failed
  // open would leave a null entry and fail the loop above.
  EXPECT_EQ(cores[0]->generation(), 3u) << "the first open created the core, each later one merged";
}

// Listeners are called in registration order, and the store's lock is not held while they run, so
// a listener may read back from the store. Listener ids are consecutive.
TEST(RevocationStore, ListenersRunInOrderWithoutLocksAndCanBeRemoved) {
  TempDir t;
  const std::string path = t / "revocation-state.json";
  write_file(path, state_json({}));
  auto store = RevocationStore::open(path);
  ASSERT_TRUE(store.ok());
  std::vector<int> order;
  struct Reentrant : RevocationListener {
    std::shared_ptr<RevocationCore> core;
    std::vector<int>* order;
    int tag;
    void on_floors_raised(std::span<const RaisedFloor>) override {
      order->push_back(tag);
      (void)core->current_floors();  // calling back into the store must not deadlock
      (void)core->generation();
    }
  };
  auto a = std::make_shared<Reentrant>();
  a->core = *store, a->order = &order, a->tag = 1;
  auto b = std::make_shared<Reentrant>();
  b->core = *store, b->order = &order, b->tag = 2;
  const uint64_t id_a = (*store)->add_listener(a);
  const uint64_t id_b = (*store)->add_listener(b);
  EXPECT_EQ(id_b, id_a + 1);

  // A new pair counts as a raise, so both listeners are notified.
  write_file(path, state_json({floor_json(7, 7, 1)}));
  ASSERT_TRUE(RevocationStore::open(path).ok());
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  (*store)->remove_listener(id_a);
  write_file(path, state_json({floor_json(7, 7, 2)}));
  ASSERT_TRUE(RevocationStore::open(path).ok());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 2}));
  // Drops the listeners' references to the core, so the core is not kept alive through them after
  // the test.
  a->core.reset();
  b->core.reset();
}

// While a core for the path is alive, each open must find the same .lock sidecar that the core was
// bound to. Otherwise two cores could guard one file independently.
TEST(RevocationStore, ARecreatedLockSideFileIsRefusedWhileTheCoreLives) {
  TempDir t;
  const std::string path = t / "revocation-state.json";
  write_file(path, state_json({}));
  auto live = RevocationStore::open(path);
  ASSERT_TRUE(live.ok());
  // Replace the side file by a new inode (a plain unlink could let the file system hand the freed
  // inode number straight back to the recreated file).
  write_file(t / "new.lock", "");
  // rename swaps in a new inode in one step.
  ASSERT_EQ(::rename((t / "new.lock").c_str(), (path + ".lock").c_str()), 0);
  auto forked = RevocationStore::open(path);
  ASSERT_FALSE(forked.ok());
  EXPECT_EQ(forked.error().kind, RevocationStoreError::Kind::BoundToOtherSidecar);
  EXPECT_EQ(forked.error().text(),
            "revocation store path " + path + " is bound to a different .lock sidecar identity than the one just "
            "opened " + kEmDash + " the sidecar was recreated or replaced while a same-path core is still live; "
            "refusing to fork the path into two independent security views");

  // This open fails, but assigning its result releases the last reference to the old core.
  live = RevocationStore::open(t / "elsewhere.json");  // drops the only opener
  auto fresh = RevocationStore::open(path);
  ASSERT_TRUE(fresh.ok()) << "once the old core is gone the path binds to the new side file";
}

// At the maximum generation the next merge cannot advance, so the store becomes poisoned. The
// poison status then reports generation 0 and names the store; a null store gives a null entry.
TEST(RevocationStore, AnExhaustedGenerationPoisonsTheStore) {
  TempDir t;
  const std::string path = t / "revocation-state.json";
  write_file(path, state_json({}));
  auto store = RevocationStore::open(path);
  ASSERT_TRUE(store.ok());
  (*store)->set_generation_for_testing(std::numeric_limits<uint64_t>::max());
  ASSERT_TRUE(RevocationStore::open(path).ok());
  EXPECT_TRUE((*store)->poisoned());
  const auto status = store_poison_status(*store);
  EXPECT_TRUE(status.poisoned);
  EXPECT_EQ(status.generation, 0u);
  EXPECT_EQ(status.store, *store);
  EXPECT_EQ(store_poison_status(nullptr).store, nullptr);
}

TEST(RevocationStore, APoisonedPathShowsInThePoisonStatus) {
  TempDir t;
  const std::string path = t / "revocation-state.json";
  write_file(path, state_json({}));
  auto store = RevocationStore::open(path);
  ASSERT_TRUE(store.ok());
  EXPECT_FALSE(store_poison_status(*store).poisoned);
  // Poisoning recorded in the path registry for this path shows up in the store's poison status
  // until it is cleared with the store's own key, path and state mutex.
  path_registry_poison(StoreKey::identity(0, 1), path);
  const auto status = store_poison_status(*store);
  EXPECT_TRUE(status.poisoned);
  EXPECT_EQ(status.generation, 0u);
  path_registry_clear((*store)->key(), (*store)->path(), (*store)->state_mutex());
  EXPECT_FALSE(store_poison_status(*store).poisoned);
}

// The child takes the file lock and signals 'L' (or 'E' on failure). The parent starts an open in
// a thread and waits until that thread is blocked on the .lock. The child then replaces the file
// with empty floors and exits, which releases the lock. Seeing empty floors proves the open reads
// the file only after it gets the lock.
TEST(RevocationStore, TheBlockingLockSerialisesOpensAcrossProcesses) {
  TempDir t;
  const std::string path = t / "revocation-state.json";
  write_file(path, state_json({floor_json(1, 1, 1)}));
  int to_parent[2], to_child[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  ASSERT_EQ(::pipe(to_child), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child uses _exit so that it skips the test framework's shutdown and the parent's at-exit
  // work. Codes 3 and 4 mark a failed pipe write or read.
  if (child == 0) {
    auto lock = lock_state_file(path);
    char c = lock.ok() ? 'L' : 'E';
    if (::write(to_parent[1], &c, 1) != 1) ::_exit(3);
    if (::read(to_child[0], &c, 1) != 1) ::_exit(4);
    // Replace the file while holding the lock: the waiting opener must see the new floors.
    (void)write_file_atomically(path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("{\"version\":1,\"floors\":[]}"),
                                                         25));
    ::_exit(0);
  }
  ::close(to_parent[1]);
  ::close(to_child[0]);
  char c = 0;
  ASSERT_EQ(::read(to_parent[0], &c, 1), 1);
  ASSERT_EQ(c, 'L');
  std::atomic<bool> done{false};
  // Starts as a default error, so the thread has something to assign over.
  Result<std::shared_ptr<RevocationCore>, RevocationStoreError> opened = RevocationStoreError{};
  std::thread opener([&] {
    opened = RevocationStore::open(path);
    done = true;
  });
  ASSERT_TRUE(test::wait_for_lock_waiter(path + ".lock"));
  // The lock-waiter helper has already seen the opener block, so done must still be false here.
  EXPECT_FALSE(done.load()) << "the open must wait for the other process's lock";
  ASSERT_EQ(::write(to_child[1], "R", 1), 1);
  opener.join();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_TRUE((*opened)->current_floors()->empty()) << "the open read the file only after the other process let go";
  ::close(to_parent[0]);
  ::close(to_child[1]);
}

}  // namespace
}  // namespace qel::identity

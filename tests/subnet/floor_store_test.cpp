/*
 * Tests the floor store's snapshot file: its byte layout (magic, version, entry count,
 * length-prefixed entries, keyed BLAKE3 trailer), how open creates, validates, locks and cleans a
 * directory, how append publishes and when a failed sync poisons the store, replay of stored floor
 * records, error texts, and a writer killed mid-append. The format tests call encode and decode
 * directly. The rest go through open, which returns the decoded entries together with an owning
 * store. Most tests drop that store before reopening, because a held store keeps the directory's
 * lock. FaultEnv injects I/O errors, and fork with pipes supplies a second process.
 */
#include "src/adapter/qel/subnet/floor_store.hpp"

#include "tests/subnet/fixtures.hpp"
#include "tests/support/fault_env.hpp"
#include "tests/support/fs_helpers.hpp"
#include "tests/support/temp_dir.hpp"
#include "wire/src/codec/fixed.hpp"
#include "wire/src/crypto/blake3.hpp"
#include "wire/src/labels.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace qel::subnet {
inline namespace QEL_TEST_LOCAL {

using namespace qel::subnet::testing;
using qel::test::TempDir;
using SK = EnrollmentStorageError::Kind;

// Each tag gives a distinct entry. Every byte is tag * 7 + 1 cut to a byte, and when len is at
// least 4 the first four bytes hold tag little-endian. For example, record(5, 1) is 01 00 00 00
// 08. The concurrency and crash tests read the tag back to check order.
std::vector<uint8_t> record(std::size_t len, uint32_t tag) {
  std::vector<uint8_t> r(len, static_cast<uint8_t>(tag * 7 + 1));
  if (len >= 4) wire::store_le<uint32_t>(r.data(), tag);
  return r;
}

// Replaces the trailer so that a mutated body passes the checksum and meets the later checks.
std::vector<uint8_t> reseal(std::vector<uint8_t> body) {
  // body must already lack a trailer, as body_of returns it. The trailer is derived over the whole
  // body, header included.
  const auto trailer = wire::blake3_derive_key(wire::labels::kFloorStoreSnapshot, body);
  body.insert(body.end(), trailer.begin(), trailer.end());
  return body;
}

std::vector<uint8_t> body_of(const std::vector<uint8_t>& snapshot) {
  // The caller must pass at least kFloorSnapshotTrailerLen bytes.
  return {snapshot.begin(), snapshot.end() - static_cast<std::ptrdiff_t>(kFloorSnapshotTrailerLen)};
}

bool is_corrupt(const Result<FloorStoreEntries, SubnetFloorStoreError>& r) {
  // A decode that fails with a storage error does not count as corrupt here.
  return !r.ok() && r.error() == SubnetFloorStoreError::corrupt();
}

SubnetFloorStoreError storage_error(SK kind) { return SubnetFloorStoreError::of(EnrollmentStorageError::of(kind)); }

// Raw file bytes, so tests can compare a snapshot byte for byte before and after an operation.
std::string snapshot_of(const TempDir& t, const std::string& dir = "enroll") {
  return qel::test::read_file(t / dir + "/enrollment.snapshot");
}

// --- The snapshot format ---------------------------------------------------------------------

TEST(FloorSnapshot, EncodesByteForByte) {
  // Trailers from `b3sum --derive-key qel-subnet-floor-store-qmsf-v1` over the 10- and 15-byte bodies.
  EXPECT_EQ(SubnetFloorStore::encode({}),
            unhex("514d5346" "0100" "00000000"
                  "3b8f27956543b0df7d4d616ed4dbcbbe6f2543e9e900078cac478936f37c4768"));
  // Layout: "QMSF", version 1 as u16 LE, the count as u32 LE, then each entry as a u16 LE length
  // and its bytes, then a 32-byte trailer. The empty snapshot is therefore 4 + 2 + 4 + 32 = 42
  // bytes.
  const std::vector<std::vector<uint8_t>> one = {{0xAA, 0xBB, 0xCC}};
  EXPECT_EQ(SubnetFloorStore::encode(one),
            unhex("514d5346" "0100" "01000000" "0300" "aabbcc"
                  "f046deb07bdbce6e038b51b71a9838b3488da8418ff8bec1dfee7a98203f9056"));
  EXPECT_EQ(SubnetFloorStore::encode({}).size(), 42u);
}

TEST(FloorSnapshot, DecodesWhatItEncodes) {
  const FloorStoreEntries none;
  auto empty = SubnetFloorStore::decode(SubnetFloorStore::encode(none));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  const FloorStoreEntries entries = {record(1, 1), record(158, 2), record(191, 3), record(191, 4)};
  const auto bytes = SubnetFloorStore::encode(entries);
  // 42 for header and trailer, 2 length bytes per entry, then the entry bytes. 158 and 191 are the
  // encoded floor and subject record sizes from the replay test, and 191 is the largest length the
  // store accepts.
  EXPECT_EQ(bytes.size(), 42u + 2 * 4 + 1 + 158 + 191 + 191);
  auto decoded = SubnetFloorStore::decode(bytes);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded, entries);
}

TEST(FloorSnapshot, RefusesEveryMalformedSnapshot) {
  // Every case must decode as corrupt. Cases passed through reseal carry a valid trailer, so only
  // the structural checks can reject them.
  const auto good = SubnetFloorStore::encode(FloorStoreEntries{record(5, 1), record(9, 2)});
  const auto body = body_of(good);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases;
  {
    auto b = good;
    b[14] ^= 0x01;  // one byte of the first entry
    cases.push_back({"one byte changed", b});
  }
  {
    auto b = good;
    b.back() ^= 0x80;
    cases.push_back({"one trailer byte changed", b});
  }
  {
    auto b = body;
    b.push_back(0);
    cases.push_back({"one extra byte before the trailer", reseal(b)});
  }
  {
    auto b = good;
    b.insert(b.end() - static_cast<std::ptrdiff_t>(kFloorSnapshotTrailerLen), 0);
    cases.push_back({"one extra byte, trailer kept", b});
  }
  {
    auto b = body;
    // Offset 6 is the count. good holds two entries, so 3 claims one more than is present.
    wire::store_le<uint32_t>(b.data() + 6, 3);
    cases.push_back({"count + 1", reseal(b)});
  }
  {
    auto b = body;
    wire::store_le<uint32_t>(b.data() + 6, 1);
    cases.push_back({"count - 1", reseal(b)});
  }
  {
    auto b = body;
    wire::store_le<uint16_t>(b.data() + 10, 0);
    cases.push_back({"entry length 0", reseal(b)});
  }
  {
    std::vector<uint8_t> b = body_of(SubnetFloorStore::encode(FloorStoreEntries{record(191, 1)}));
    // A single 191-byte entry relabelled as 192, with one byte appended so the lengths still add
    // up. The 192-byte limit alone has to reject it.
    wire::store_le<uint16_t>(b.data() + 10, 192);
    b.push_back(0x55);
    cases.push_back({"entry length 192", reseal(b)});
  }
  {
    auto b = body;
    b[0] = 'X';
    cases.push_back({"magic", reseal(b)});
  }
  {
    auto b = body;
    wire::store_le<uint16_t>(b.data() + 4, 2);
    cases.push_back({"version 2", reseal(b)});
  }
  {
    auto b = body_of(SubnetFloorStore::encode({}));
    // An empty body that claims 65,537 entries, with no entry bytes after it.
    wire::store_le<uint32_t>(b.data() + 6, 65'537);
    cases.push_back({"count above 65,536", reseal(b)});
  }
  cases.push_back({"empty", {}});
  // Shorter than the 32-byte trailer by itself.
  cases.push_back({"31 bytes", std::vector<uint8_t>(31, 0)});
  cases.push_back({"trailer only", reseal({})});
  cases.push_back({"magic only", reseal({'Q', 'M', 'S', 'F'})});
  cases.push_back({"magic and version only", reseal({'Q', 'M', 'S', 'F', 1, 0})});
  cases.push_back({"header cut in the count", reseal({'Q', 'M', 'S', 'F', 1, 0, 0, 0, 0})});
  {
    auto b = body;
    b.resize(11);  // half of the first entry's length field
    // The count of 1 promises an entry, but only one byte of its length field remains.
    wire::store_le<uint32_t>(b.data() + 6, 1);
    cases.push_back({"cut in a length", reseal(b)});
  }
  for (const auto& c : cases) EXPECT_TRUE(is_corrupt(SubnetFloorStore::decode(c.bytes))) << c.name;
}

TEST(FloorSnapshot, HoldsExactlyTheLargestCount) {
  // Each entry is the single byte 0x42, so the encoding is 42 bytes plus 3 per entry (2 for the
  // length, 1 for the byte).
  FloorStoreEntries entries(kFloorStoreMaxEntries, std::vector<uint8_t>{0x42});
  const auto bytes = SubnetFloorStore::encode(entries);
  EXPECT_EQ(bytes.size(), 42u + 3 * kFloorStoreMaxEntries);
  auto decoded = SubnetFloorStore::decode(bytes);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->size(), kFloorStoreMaxEntries);
}

// --- Opening and creating the directory ------------------------------------------------------

TEST(FloorStoreOpen, CreatesAMissingDirectoryWithItsFiles) {
  TempDir t;
  const std::string dir = t / "enroll";
  auto opened = SubnetFloorStore::open(dir);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_TRUE(opened->entries.empty());
  EXPECT_EQ(opened->store->size(), 0u);
  EXPECT_EQ(opened->store->directory(), dir);
  // A created directory is 0700; its lock file is 0600 and empty, and its snapshot is 0600.
  EXPECT_EQ(qel::test::mode_of(dir), 0700u);
  EXPECT_EQ(qel::test::mode_of(dir + "/enrollment.lock"), 0600u);
  EXPECT_EQ(qel::test::read_file(dir + "/enrollment.lock"), "");
  EXPECT_EQ(qel::test::mode_of(dir + "/enrollment.snapshot"), 0600u);
  const std::string snapshot = snapshot_of(t);
  ASSERT_EQ(snapshot.size(), 42u);
  // Magic, version 1 and a zero count.
  EXPECT_EQ(snapshot.substr(0, 10), std::string("QMSF\x01\x00\x00\x00\x00\x00", 10));
  // Dropping the store releases the lock; a second open while it is held fails with AlreadyOwned.
  opened->store.reset();

  auto again = SubnetFloorStore::open(dir);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_TRUE(again->entries.empty());
  // Opening an existing empty store leaves its snapshot bytes as they were.
  EXPECT_EQ(snapshot_of(t), snapshot);
}

TEST(FloorStoreOpen, RefusesPathsItCannotTrust) {
  TempDir t;
  // A good directory to point links at.
  ASSERT_TRUE(SubnetFloorStore::open(t / "good").ok());
  // link points at a valid store directory; dangling points at a path that does not exist.
  ASSERT_EQ(::symlink((t / "good").c_str(), (t / "link").c_str()), 0);
  ASSERT_EQ(::symlink((t / "nowhere").c_str(), (t / "dangling").c_str()), 0);
  qel::test::write_file(t / "plain-file", "");
  qel::test::make_dir(t / "no-snapshot", 0700);
  qel::test::write_file(t / "no-snapshot/enrollment.lock", "");
  qel::test::make_dir(t / "no-lock", 0700);
  qel::test::write_bytes(t / "no-lock/enrollment.snapshot", SubnetFloorStore::encode({}));
  qel::test::make_dir(t / "loose", 0700);
  qel::test::write_file(t / "loose/enrollment.lock", "");
  qel::test::write_bytes(t / "loose/enrollment.snapshot", SubnetFloorStore::encode({}), 0644);
  qel::test::make_dir(t / "hard-linked-lock", 0700);
  qel::test::write_file(t / "hard-linked-lock/enrollment.lock", "");
  qel::test::write_bytes(t / "hard-linked-lock/enrollment.snapshot", SubnetFloorStore::encode({}));
  // Gives the lock file a second name outside its directory.
  ASSERT_EQ(::link((t / "hard-linked-lock/enrollment.lock").c_str(), (t / "alias.lock").c_str()), 0);
  qel::test::make_dir(t / "linked-snapshot", 0700);
  qel::test::write_file(t / "linked-snapshot/enrollment.lock", "");
  ASSERT_EQ(::symlink((t / "good/enrollment.snapshot").c_str(), (t / "linked-snapshot/enrollment.snapshot").c_str()),
            0);

  struct Case {
    std::string path;
    SK kind;
  };
  // Symlinks, a plain file, a group- or world-readable snapshot and linked files fail validation.
  // The dangling link fails creation as AlreadyExists. A missing parent, lock or snapshot is Io.
  const Case cases[] = {
      {t / "missing-parent/enroll", SK::Io},
      {t / "link", SK::SecurityValidation},
      {t / "dangling", SK::AlreadyExists},
      {t / "plain-file", SK::SecurityValidation},
      {t / "plain-file/enroll", SK::Io},
      {t / "no-snapshot", SK::Io},
      {t / "no-lock", SK::Io},
      {t / "loose", SK::SecurityValidation},
      {t / "linked-snapshot", SK::SecurityValidation},
      {t / "hard-linked-lock", SK::SecurityValidation},
  };
  for (const auto& c : cases) {
    auto opened = SubnetFloorStore::open(c.path);
    ASSERT_FALSE(opened.ok()) << c.path;
    ASSERT_EQ(opened.error().kind, SubnetFloorStoreError::Kind::Storage) << c.path;
    EXPECT_EQ(opened.error().storage.kind, c.kind) << c.path << ": " << opened.error().text();
  }
  // Open creates only the last path component, never its parents.
  EXPECT_FALSE(qel::test::exists(t / "missing-parent"));
  EXPECT_EQ(qel::test::mode_of(t / "loose/enrollment.snapshot"), 0644u) << "a refused file is left alone";
}

TEST(FloorStoreOpen, ARelativePathIsTakenUnderTheCurrentDirectory) {
  TempDir t;
  char here[4096];
  ASSERT_NE(::getcwd(here, sizeof here), nullptr);
  ASSERT_EQ(::chdir(t.path().c_str()), 0);
  auto opened = SubnetFloorStore::open("./enroll//");
  // The working directory is restored before any assertion on the result, so a failed open cannot
  // leave the process inside the temporary directory.
  ASSERT_EQ(::chdir(here), 0);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  // The leading dot and trailing slashes are gone; the stored path equals t / "enroll".
  EXPECT_EQ(opened->store->directory(), t / "enroll");
  EXPECT_EQ(snapshot_of(t).size(), 42u);
}

TEST(FloorStoreOpen, RefusesACorruptSnapshotAndLeavesItAsItIs) {
  // The first entry's length sits at offsets 10 and 11 and its data at offsets 12 to 202.
  const auto good = SubnetFloorStore::encode(FloorStoreEntries{record(191, 1), record(158, 2)});
  const auto body = body_of(good);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases;
  {
    auto b = good;
    // Byte 20 lies inside the first entry's data, so only the trailer check can catch it.
    b[20] ^= 0x04;
    cases.push_back({"one byte changed", b});
  }
  {
    auto b = body;
    b.push_back(7);
    cases.push_back({"one extra byte", reseal(b)});
  }
  {
    auto b = body;
    wire::store_le<uint32_t>(b.data() + 6, 3);
    cases.push_back({"count + 1", reseal(b)});
  }
  {
    auto b = body;
    wire::store_le<uint16_t>(b.data() + 10, 0);
    cases.push_back({"entry length 0", reseal(b)});
  }
  {
    auto b = body;
    // One inserted data byte at offset 12 makes the first entry really 192 bytes long, and the
    // second entry still starts where the new length says.
    wire::store_le<uint16_t>(b.data() + 10, 192);
    b.insert(b.begin() + 12, 0x33);  // the 192nd byte is there
    cases.push_back({"entry length 192", reseal(b)});
  }
  for (const auto& c : cases) {
    // Each case gets a fresh directory, created by an open whose store is dropped at once.
    TempDir t;
    const std::string dir = t / "enroll";
    ASSERT_TRUE(SubnetFloorStore::open(dir).ok());
    qel::test::write_bytes(dir + "/enrollment.snapshot", c.bytes);
    auto opened = SubnetFloorStore::open(dir);
    ASSERT_FALSE(opened.ok()) << c.name;
    EXPECT_EQ(opened.error(), SubnetFloorStoreError::corrupt()) << c.name;
    EXPECT_EQ(fmt::format("subnet floor store: {}", opened.error()),
              "subnet floor store: subnet floor store is corrupt");
    // A corrupt file is neither repaired nor replaced.
    EXPECT_EQ(snapshot_of(t), std::string(c.bytes.begin(), c.bytes.end())) << c.name;
    // The lock was released with the failed open.
    auto lock = acquire_enrollment_lock(dir);
    EXPECT_TRUE(lock.ok()) << c.name;
  }
}

TEST(FloorStoreOpen, RefusesASnapshotAboveTheSizeLimit) {
  TempDir t;
  const std::string dir = t / "enroll";
  ASSERT_TRUE(SubnetFloorStore::open(dir).ok());
  const std::string snapshot = dir + "/enrollment.snapshot";
  // truncate extends the file with zeros to one byte past the limit. Those zeros would also break
  // the trailer, yet the error is TooLarge, so the size is judged before the content.
  ASSERT_EQ(::truncate(snapshot.c_str(), static_cast<off_t>(kEnrollmentSnapshotMaxBytes) + 1), 0);
  auto opened = SubnetFloorStore::open(dir);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), storage_error(SK::TooLarge));
}

TEST(FloorStoreOpen, ASecondOwnerIsRefusedAndChangesNothing) {
  TempDir t;
  const std::string dir = t / "enroll";
  {
    // Scoped so the store and its lock are gone before the child opens the directory.
    auto opened = SubnetFloorStore::open(dir);
    ASSERT_TRUE(opened.ok());
    ASSERT_TRUE(opened->store->append(record(191, 1)).ok());
  }
  const std::string before = snapshot_of(t);

  // to_parent carries the child's result; to_child tells the child to let go.
  int to_parent[2], to_child[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  ASSERT_EQ(::pipe(to_child), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child keeps its store open until it reads from to_child, so the lock stays held
    // meanwhile. _exit skips gtest and static teardown in the forked copy.
    auto opened = SubnetFloorStore::open(dir);
    char c = opened.ok() ? 'O' : 'E';
    if (::write(to_parent[1], &c, 1) != 1) ::_exit(3);
    if (::read(to_child[0], &c, 1) != 1) ::_exit(4);
    ::_exit(0);
  }
  ::close(to_parent[1]);
  ::close(to_child[0]);
  char c = 0;
  ASSERT_EQ(::read(to_parent[0], &c, 1), 1);
  // 'O' means the child now holds the lock.
  ASSERT_EQ(c, 'O');

  auto second = SubnetFloorStore::open(dir);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), storage_error(SK::AlreadyOwned));
  EXPECT_EQ(second.error().text(), "subnet floor store: enrollment storage is already owned");
  // The refused open did not touch the snapshot.
  EXPECT_EQ(snapshot_of(t), before);

  // Releases the child; its exit drops the lock.
  ASSERT_EQ(::write(to_child[1], "R", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The child exits with 0 only if both of its pipe operations succeeded.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(to_parent[0]);
  ::close(to_child[1]);

  // Once the other process let go, the directory opens again.
  auto third = SubnetFloorStore::open(dir);
  ASSERT_TRUE(third.ok()) << third.error().text();
  EXPECT_EQ(third->entries.size(), 1u);
}

TEST(FloorStoreOpen, ASecondOpenInTheSameProcessIsRefusedToo) {
  TempDir t;
  auto first = SubnetFloorStore::open(t / "enroll");
  ASSERT_TRUE(first.ok());
  // Ownership is per open, not per process: the same process is refused while its first store
  // lives.
  auto second = SubnetFloorStore::open(t / "enroll");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), storage_error(SK::AlreadyOwned));
}

// --- Appending -------------------------------------------------------------------------------

TEST(FloorStoreAppend, StoresRecordsAndRefusesBadLengths) {
  TempDir t;
  const std::string dir = t / "enroll";
  auto opened = SubnetFloorStore::open(dir);
  ASSERT_TRUE(opened.ok());
  auto& store = *opened->store;

  ASSERT_TRUE(store.append(record(191, 1)).ok());
  // 235 = 42 + 2 + 191.
  EXPECT_EQ(snapshot_of(t).size(), 235u);
  const std::string after_one = snapshot_of(t);

  // 192 is above the largest length, 0 below the smallest, and 4096 far above. Each is refused
  // without touching the file or the count.
  for (const std::size_t len : {std::size_t{192}, std::size_t{0}, std::size_t{4096}}) {
    const auto refused = store.append(record(len, 2));
    ASSERT_FALSE(refused.ok()) << len;
    EXPECT_EQ(refused.error(), SubnetRejectReason::state_not_persisted) << len;
    EXPECT_EQ(snapshot_of(t), after_one) << len;
    EXPECT_EQ(store.size(), 1u) << len;
  }

  ASSERT_TRUE(store.append(record(158, 3)).ok());
  // The second entry adds its 2 length bytes and 158 data bytes.
  EXPECT_EQ(snapshot_of(t).size(), 235u + 2 + 158);
  opened->store.reset();

  auto again = SubnetFloorStore::open(dir);
  ASSERT_TRUE(again.ok());
  // Entries come back in append order.
  EXPECT_EQ(again->entries, (FloorStoreEntries{record(191, 1), record(158, 3)}));
  EXPECT_EQ(again->store->size(), 2u);
}

TEST(FloorStoreAppend, AFullStoreRefusesOneMore) {
  TempDir t;
  const std::string dir = t / "enroll";
  // The open result is a temporary destroyed at the end of this statement, so the lock is free
  // again for the rewrite and reopen below.
  ASSERT_TRUE(SubnetFloorStore::open(dir).ok());
  FloorStoreEntries entries(kFloorStoreMaxEntries - 1, std::vector<uint8_t>{0x42});
  // Writes one entry short of full directly, instead of making that many appends.
  qel::test::write_bytes(dir + "/enrollment.snapshot", SubnetFloorStore::encode(entries));
  auto opened = SubnetFloorStore::open(dir);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_TRUE(opened->store->append(record(1, 1)).ok());
  EXPECT_EQ(opened->store->size(), kFloorStoreMaxEntries);
  const std::string full = snapshot_of(t);
  // One append past kFloorStoreMaxEntries is refused and the file stays byte for byte the same.
  const auto refused = opened->store->append(record(1, 2));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), SubnetRejectReason::state_not_persisted);
  EXPECT_EQ(snapshot_of(t), full);
}

TEST(FloorStoreAppend, AFailureBeforePublicationChangesNothing) {
  TempDir t;
  // Setting one of the env's error fields to EIO makes the matching file operation fail.
  qel::test::FaultEnv env;
  auto opened = SubnetFloorStore::open(t / "enroll", env);
  ASSERT_TRUE(opened.ok());
  auto& store = *opened->store;
  ASSERT_TRUE(store.append(record(100, 1)).ok());
  const std::string before = snapshot_of(t);

  // Each of these failures leaves the old snapshot in place, so nothing is poisoned. The fault is
  // cleared right after its append, so the next case and the final append see a working env.
  for (int* fault : {&env.sync_file_error, &env.rename_error, &env.write_error}) {
    *fault = EIO;
    const auto refused = store.append(record(100, 2));
    *fault = 0;
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), SubnetRejectReason::state_not_persisted);
    EXPECT_EQ(snapshot_of(t), before);
    EXPECT_EQ(store.size(), 1u);
    EXPECT_FALSE(store.poisoned());
  }
  EXPECT_TRUE(store.append(record(100, 3)).ok()) << "nothing was poisoned";
  EXPECT_EQ(store.size(), 2u);
}

TEST(FloorStoreAppend, AFailedDirectorySyncPoisonsTheStoreUntilReopened) {
  TempDir t;
  const std::string dir = t / "enroll";
  qel::test::FaultEnv env;
  {
    auto opened = SubnetFloorStore::open(dir, env);
    ASSERT_TRUE(opened.ok());
    auto& store = *opened->store;
    ASSERT_TRUE(store.append(record(60, 1)).ok());

    // The directory sync fails after the new snapshot has already replaced the old one.
    env.sync_directory_error = EIO;
    const auto refused = store.append(record(60, 2));
    env.sync_directory_error = 0;
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), SubnetRejectReason::state_not_persisted);
    EXPECT_TRUE(store.poisoned());
    // size() does not count the record that reached the file.
    EXPECT_EQ(store.size(), 1u);
    // The new content was published; its durability is what is uncertain.
    EXPECT_EQ(snapshot_of(t).size(), 42u + 2 * 62);

    const std::string published = snapshot_of(t);
    // A poisoned store refuses before writing, so the published bytes stay as they are.
    const auto later = store.append(record(60, 3));
    ASSERT_FALSE(later.ok()) << "a poisoned store refuses every append";
    EXPECT_EQ(later.error(), SubnetRejectReason::state_not_persisted);
    EXPECT_EQ(snapshot_of(t), published);
  }
  // Reopening publishes the snapshot again and the store is healthy.
  auto reopened = SubnetFloorStore::open(dir, env);
  ASSERT_TRUE(reopened.ok()) << reopened.error().text();
  // The reopen loads the record whose append was reported as failed, because its bytes had been
  // published.
  EXPECT_EQ(reopened->entries, (FloorStoreEntries{record(60, 1), record(60, 2)}));
  EXPECT_FALSE(reopened->store->poisoned());
  EXPECT_TRUE(reopened->store->append(record(60, 4)).ok());
}

TEST(FloorStoreOpen, AFailedDirectorySyncFailsTheOpen) {
  TempDir t;
  qel::test::FaultEnv env;
  env.sync_directory_error = EIO;
  // Creating a new directory under a failing directory sync reports Io.
  auto created = SubnetFloorStore::open(t / "enroll", env);
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().storage.kind, SK::Io) << created.error().text();
  env.sync_directory_error = 0;
  ASSERT_TRUE(SubnetFloorStore::open(t / "other", env).ok());
  env.sync_directory_error = EIO;
  // Reopening an existing directory under the same fault reports Poisoned instead.
  auto reopened = SubnetFloorStore::open(t / "other", env);
  ASSERT_FALSE(reopened.ok());
  EXPECT_EQ(reopened.error(), storage_error(SK::Poisoned));
  env.sync_directory_error = 0;
  EXPECT_TRUE(SubnetFloorStore::open(t / "other", env).ok()) << "the failed open let the lock go";
}

// Appends from several threads are serialised: every record lands once, and the snapshot holds them
// in the order the store accepted them.
TEST(FloorStoreAppend, ConcurrentAppendsAllLand) {
  TempDir t;
  const std::string dir = t / "enroll";
  auto opened = SubnetFloorStore::open(dir);
  ASSERT_TRUE(opened.ok());
  // Three threads each append 8 records of 40 bytes, tagged thread * 100 + index so that every tag
  // is distinct.
  constexpr uint32_t kThreads = 3, kEach = 8;
  std::vector<std::thread> threads;
  for (uint32_t i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (uint32_t j = 0; j < kEach; ++j) EXPECT_TRUE(opened->store->append(record(40, i * 100 + j)).ok());
    });
  }
  for (auto& th : threads) th.join();
  // The store is dropped so the reopen can take the lock.
  opened->store.reset();
  auto again = SubnetFloorStore::open(dir);
  ASSERT_TRUE(again.ok());
  ASSERT_EQ(again->entries.size(), kThreads * kEach);
  // next[k] is the index expected next from thread k: tag / 100 names the thread and tag % 100 the
  // index.
  std::vector<uint32_t> next(kThreads, 0);
  for (const auto& e : again->entries) {
    const uint32_t tag = wire::load_le<uint32_t>(e.data());
    ASSERT_LT(tag / 100, kThreads);
    EXPECT_EQ(tag % 100, next[tag / 100]++) << "each thread's records keep their order";
  }
}

// --- Replay ----------------------------------------------------------------------------------

TEST(FloorStoreReplay, StoredFloorsComeBackAfterAReopen) {
  const AuthorityId auth = bytes32(0xA1);
  const SubjectKey subject = bytes32(0x5E);
  const auto root = key_of(0x01);
  const std::vector<SubnetAuthority> authorities = {authority_of(auth, {root.public_key()})};
  const SubnetId s10 = SubnetId::from_levels(10);
  // s10_20 lies under s10, so a floor stored for s10 applies when querying s10_20.
  const SubnetId s10_20 = SubnetId::from_levels(10, 20);

  TempDir t;
  const std::string dir = t / "enroll";
  {
    auto opened = SubnetFloorStore::open(dir);
    ASSERT_TRUE(opened.ok());
    // Epoch 3 throughout. The subnet floor has sequence 1 and floor 7; the subject floor has
    // rights 0b1, sequence 1 and floor 4.
    const auto floor_bytes = encode_subnet_auth_message(subnet_floor(auth, 3, s10, 1, 7, root));
    const auto subject_bytes = encode_subnet_auth_message(subject_floor(auth, 3, s10, subject, 0b1, 1, 4, root));
    // These are the 158- and 191-byte lengths used in the format tests.
    EXPECT_EQ(floor_bytes.size(), 158u);
    EXPECT_EQ(subject_bytes.size(), 191u);
    ASSERT_TRUE(opened->store->append(floor_bytes).ok());
    ASSERT_TRUE(opened->store->append(subject_bytes).ok());
    // Sequence 2 raises the subnet floor to 9.
    ASSERT_TRUE(opened->store->append(encode_subnet_auth_message(subnet_floor(auth, 3, s10, 2, 9, root))).ok());
  }
  auto reopened = SubnetFloorStore::open(dir);
  ASSERT_TRUE(reopened.ok());
  ASSERT_EQ(reopened->entries.size(), 3u);
  SubnetFloors floors;
  ASSERT_TRUE(replay_floor_store(reopened->entries, authorities, floors).ok());
  // Replay applies the entries in stored order, so the later floor 9 is what s10_20 sees.
  EXPECT_EQ(subnet_floor_at(floors, auth, 3, s10_20), 9u);
  EXPECT_EQ(floor_change_count(floors, auth), 2u);
  // The subject floor of 4 revokes at 3 but not at 4.
  EXPECT_TRUE(subject_floor_revokes(floors, auth, 3, subject, s10_20, 0b1, 3, false));
  EXPECT_FALSE(subject_floor_revokes(floors, auth, 3, subject, s10_20, 0b1, 4, false));

  // A stored record that no longer verifies stops the replay with its reason.
  auto forged = subnet_floor(auth, 3, s10, 3, 10, root);
  // Changed after signing, so the signature no longer matches the record.
  forged.floor = 11;
  // Append stores bytes without verifying them; only replay checks signatures.
  ASSERT_TRUE(reopened->store->append(encode_subnet_auth_message(forged)).ok());
  reopened->store.reset();
  auto third = SubnetFloorStore::open(dir);
  ASSERT_TRUE(third.ok());
  SubnetFloors fresh;
  const auto replayed = replay_floor_store(third->entries, authorities, fresh);
  ASSERT_FALSE(replayed.ok());
  EXPECT_EQ(replayed.error(), SubnetRejectReason::invalid_signature);
  // The forged record carried floor 11 and was not applied; replay stopped at it.
  EXPECT_EQ(subnet_floor_at(fresh, auth, 3, s10), 9u) << "the records before it were applied";
}

// --- Texts -----------------------------------------------------------------------------------

TEST(FloorStoreErrors, Texts) {
  const std::pair<EnrollmentStorageError, const char*> storage[] = {
      {EnrollmentStorageError::of(SK::SecurityValidation), "enrollment storage security validation failed"},
      {EnrollmentStorageError::of(SK::AlreadyExists), "enrollment storage directory already exists"},
      {EnrollmentStorageError::of(SK::AlreadyOwned), "enrollment storage is already owned"},
      {EnrollmentStorageError::of_io(identity::FileError::os(ENOENT)),
       "enrollment storage I/O: No such file or directory (os error 2)"},
      {EnrollmentStorageError::of(SK::TooLarge), "enrollment snapshot exceeds its size limit"},
      {EnrollmentStorageError::of(SK::Poisoned),
       "enrollment storage durability uncertain; close and reopen before use"},
  };
  // Codes run from 0 upwards in the order of this table.
  uint8_t code = 0;
  for (const auto& [error, text] : storage) {
    EXPECT_EQ(error.text(), text);
    EXPECT_EQ(error.code(), code++);
    EXPECT_EQ(SubnetFloorStoreError::of(error).text(), std::string("subnet floor store: ") + text);
  }
  EXPECT_EQ(SubnetFloorStoreError::corrupt().text(), "subnet floor store is corrupt");
  // of_io with a message gets the same "enrollment storage I/O: " prefix as an OS error.
  const auto before_publication = EnrollmentStorageError::of_io("snapshot replacement failed before publication");
  EXPECT_EQ(before_publication.text(), "enrollment storage I/O: snapshot replacement failed before publication");
}

// --- Crash safety ----------------------------------------------------------------------------

// A writer killed at a random point while it appends never leaves a snapshot that fails to open,
// and never loses an append that it had seen succeed.
TEST(FloorStoreCrash, AKilledWriterLosesNoAcknowledgedAppend) {
  TempDir t;
  const std::string dir = t / "enroll";
  ASSERT_TRUE(SubnetFloorStore::open(dir).ok());
  // A fixed seed makes the kill delays repeat from run to run.
  std::mt19937 rng(20261212);
  constexpr int kRounds = 12;
  std::size_t stored = 0;
  for (int round = 0; round < kRounds; ++round) {
    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(progress[0]);
      auto opened = SubnetFloorStore::open(dir);
      if (!opened.ok()) ::_exit(1);
      // The child continues numbering from the stored count, so entry i is always record(1 + i %
      // 191, i), cycling through every length from 1 to 191. The loop ends only by _exit or by the
      // kill.
      for (uint32_t n = static_cast<uint32_t>(opened->entries.size());; ++n) {
        if (!opened->store->append(record(1 + n % 191, n)).ok()) ::_exit(2);
        // Acknowledge after the append returned: the parent counts these.
        if (::write(progress[1], &n, sizeof n) != sizeof n) ::_exit(3);
      }
    }
    ::close(progress[1]);
    // Once the writer has appended twice in this round (so every round adds to the store, however
    // loaded the machine is), kill it at a random point.
    std::size_t acknowledged = 0;
    uint32_t n = 0;
    // Wait for two acknowledgements, each within 10 seconds.
    for (int seen = 0; seen < 2; ++seen) {
      pollfd pfd{progress[0], POLLIN, 0};
      ASSERT_EQ(::poll(&pfd, 1, 10'000), 1) << "the writer made no progress";
      ASSERT_EQ(::read(progress[0], &n, sizeof n), static_cast<ssize_t>(sizeof n));
      // n is zero-based, so acknowledging n means n + 1 entries are stored.
      acknowledged = n + 1;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 4000));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The child must have died from the kill, not by one of its own _exit calls.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own, round " << round;
    while (::read(progress[0], &n, sizeof n) == sizeof n) acknowledged = n + 1;
    ::close(progress[0]);

    // Whatever point the kill hit, the directory must open without error.
    auto opened = SubnetFloorStore::open(dir);
    ASSERT_TRUE(opened.ok()) << "round " << round << ": " << opened.error().text();
    const auto& entries = opened->entries;
    // Every acknowledged append survives. At most one more may appear, when the kill came after
    // publication but before the acknowledgement was written.
    ASSERT_GE(entries.size(), acknowledged) << "round " << round;
    ASSERT_LE(entries.size(), acknowledged + 1) << "round " << round;
    // Entries match the child's numbering, so nothing was reordered or torn.
    for (uint32_t i = 0; i < entries.size(); ++i) ASSERT_EQ(entries[i], record(1 + i % 191, i)) << i;
    stored = entries.size();
  }
  // Each round adds at least two entries, so the total exceeds the number of rounds.
  EXPECT_GT(stored, static_cast<std::size_t>(kRounds)) << "the writers must have appended while being killed";
}

}  // namespace
}  // namespace qel::subnet

namespace qel::subnet {
inline namespace QEL_TEST_LOCAL {

TEST(FloorStoreOpen, RemovesSnapshotTemporariesAKilledWriterLeft) {
  TempDir t;
  const std::string dir = t / "enroll";
  ASSERT_TRUE(SubnetFloorStore::open(dir).ok());
  // Regular files whose names start with "enrollment.snapshot.tmp." are removed by the next open.
  qel::test::write_bytes(dir + "/enrollment.snapshot.tmp.123.0.00112233aabbccdd", std::vector<uint8_t>{1, 2, 3});
  qel::test::write_bytes(dir + "/enrollment.snapshot.tmp.9", std::vector<uint8_t>{4});
  qel::test::write_bytes(dir + "/enrollment.snapshot.tmpx", std::vector<uint8_t>{5});  // not ours: the name differs
  // A directory with that prefix is kept, like the tmpx file whose name lacks the dot.
  ASSERT_EQ(::mkdir((dir + "/enrollment.snapshot.tmp.dir").c_str(), 0700), 0);
  const std::string before = snapshot_of(t);

  ASSERT_TRUE(SubnetFloorStore::open(dir).ok());
  struct stat st;
  EXPECT_NE(::lstat((dir + "/enrollment.snapshot.tmp.123.0.00112233aabbccdd").c_str(), &st), 0);
  EXPECT_NE(::lstat((dir + "/enrollment.snapshot.tmp.9").c_str(), &st), 0);
  EXPECT_EQ(::lstat((dir + "/enrollment.snapshot.tmpx").c_str(), &st), 0);
  EXPECT_EQ(::lstat((dir + "/enrollment.snapshot.tmp.dir").c_str(), &st), 0);
  // Cleanup leaves the snapshot itself as it was.
  EXPECT_EQ(snapshot_of(t), before);
}

TEST(FloorStoreOpen, ARefusedOwnerLeavesTheTemporariesAlone) {
  TempDir t;
  const std::string dir = t / "enroll";
  auto owner = SubnetFloorStore::open(dir);
  ASSERT_TRUE(owner.ok());
  // The owner's writer may be between its write and its rename right now.
  qel::test::write_bytes(dir + "/enrollment.snapshot.tmp.1.1.0000000000000000", std::vector<uint8_t>{1});
  // The open is refused because the owner holds the lock, and a refused open removes nothing.
  ASSERT_FALSE(SubnetFloorStore::open(dir).ok());
  struct stat st;
  EXPECT_EQ(::lstat((dir + "/enrollment.snapshot.tmp.1.1.0000000000000000").c_str(), &st), 0);
}

}  // namespace
}  // namespace qel::subnet

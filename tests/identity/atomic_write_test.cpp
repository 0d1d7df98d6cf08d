/*
 * Checks the identity layer's persistence code. write_file_atomically writes to a uniquely named
 * temporary file beside the target, syncs it, renames it over the target and syncs the directory.
 * FaultEnv injects errors and counts the sync calls. write_state_file adds a path registry: a
 * failed directory sync poisons both the store key and the resolved path until
 * path_registry_clear. The last test forks a writer and kills it mid-loop, then requires the file
 * to parse and open every time.
 */
#include "src/adapter/qel/identity/path_registry.hpp"
#include "src/adapter/qel/identity/revocation_store.hpp"
#include "src/adapter/qel/identity/secure_file.hpp"

#include "tests/support/fault_env.hpp"
#include "tests/support/fs_helpers.hpp"
#include "tests/support/temp_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <set>
#include <thread>

namespace qel::identity {
inline namespace QEL_TEST_LOCAL {

using test::FaultEnv;
using test::read_file;
using test::TempDir;
using test::write_file;

// Views the string's characters as bytes without copying, so the span is valid only while s's
// storage lives.
std::span<const uint8_t> as_bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Lists a directory's names without . and ..; a directory that cannot be opened yields an empty
// set. The tests use it to detect leftover temporary files.
std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") out.insert(name);
  }
  ::closedir(d);
  return out;
}

// Missing parent directories are created and the file ends up with mode 0600. Each successful
// write syncs the file once and the directory once, so two writes count 2 and 2.
TEST(WriteFileAtomically, ReplacesTheTargetAndLeavesNothingElse) {
  TempDir t;
  FaultEnv env;
  const std::string target = t / "sub/dir/state.json";
  ASSERT_TRUE(write_file_atomically(target, as_bytes("first"), env).ok());
  EXPECT_EQ(read_file(target), "first");
  ASSERT_TRUE(write_file_atomically(target, as_bytes("second"), env).ok());
  EXPECT_EQ(read_file(target), "second");
  EXPECT_EQ(test::mode_of(target), 0600u);
  EXPECT_EQ(entries(t / "sub/dir"), std::set<std::string>{"state.json"});
  EXPECT_EQ(env.sync_file_calls, 2);
  EXPECT_EQ(env.sync_directory_calls, 2);
}

// Two interrupted syncs followed by a successful one make three calls, and the write still
// succeeds.
TEST(WriteFileAtomically, RetriesAnInterruptedSync) {
  TempDir t;
  FaultEnv env;
  env.interrupt_next_syncs = 2;
  ASSERT_TRUE(write_file_atomically(t / "f", as_bytes("x"), env).ok());
  EXPECT_EQ(env.sync_file_calls, 3);
}

// The temporary name is the target followed by .tmp, the process id, a per-process counter and the
// 8 random bytes in lowercase hex; each call advances the counter by one.
TEST(TempPathFor, NamesTheTemporaryFileBesideTheTarget) {
  FaultEnv env;
  env.fixed_random = std::array<uint8_t, 8>{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  const uint64_t n = temp_name_counter_for_testing();
  EXPECT_EQ(temp_path_for("/x/state.json", env).value(),
            fmt::format("/x/state.json.tmp.{}.{}.0123456789abcdef", ::getpid(), n));
  EXPECT_EQ(temp_name_counter_for_testing(), n + 1);

  // When the random source fails, no name is formed, and the error carries kind TempNameEntropy
  // with the errno text.
  env.random_error = EAGAIN;
  auto failed = temp_path_for("/x/state.json", env);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, FileError::Kind::TempNameEntropy);
  EXPECT_EQ(failed.error().text(), "temp-name entropy unavailable: getrandom: Resource temporarily unavailable (os "
                                   "error 11)");
}

// Attempts use successive counter values, and fixed_random keeps the hex suffix constant.
// Pre-creating files for the next n counter values therefore makes the first n attempts collide.
// With four names taken the write fails with TempNamesTaken and the target keeps its content; with
// three taken, the fourth attempt succeeds.
TEST(WriteFileAtomically, GivesUpAfterFourCollidingTemporaryNames) {
  TempDir t;
  FaultEnv env;
  env.fixed_random = std::array<uint8_t, 8>{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00, 0x11};
  const std::string target = t / "state.json";
  write_file(target, "original");
  // Reads the counter afresh on each call, because the failed attempts before it have already
  // advanced it.
  const auto occupy = [&](int count) {
    const uint64_t n = temp_name_counter_for_testing();
    for (int i = 0; i < count; ++i) {
      write_file(fmt::format("{}.tmp.{}.{}.aabbccddeeff0011", target, ::getpid(), n + static_cast<uint64_t>(i)), "");
    }
  };

  occupy(4);
  auto refused = write_file_atomically(target, as_bytes("new"), env);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, FileError::Kind::TempNamesTaken);
  EXPECT_EQ(refused.error().text(), "could not create a fresh temp file after 4 attempts");
  EXPECT_EQ(read_file(target), "original");

  occupy(3);  // the fourth name is free
  ASSERT_TRUE(write_file_atomically(target, as_bytes("new"), env).ok());
  EXPECT_EQ(read_file(target), "new");
}

// A failure in the write, the file sync or the rename is returned as FileError::os(errno) with the
// OS message. In each case the original content stays, the temporary file is removed and the
// directory is never synced.
TEST(WriteFileAtomically, AFailureBeforeTheRenameLeavesTheTargetAndNoTemporaryFile) {
  struct Case {
    const char* name;
    int FaultEnv::*field;
    int error;
    const char* text;
  };
  const Case cases[] = {
      {"write", &FaultEnv::write_error, ENOSPC, "No space left on device (os error 28)"},
      {"sync", &FaultEnv::sync_file_error, EIO, "Input/output error (os error 5)"},
      {"rename", &FaultEnv::rename_error, EXDEV, "Invalid cross-device link (os error 18)"},
  };
  for (const Case& c : cases) {
    TempDir t;
    FaultEnv env;
    // Sets the selected FaultEnv error field through the pointer to member.
    env.*(c.field) = c.error;
    write_file(t / "state.json", "original");
    auto r = write_file_atomically(t / "state.json", as_bytes("new"), env);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), FileError::os(c.error)) << c.name;
    EXPECT_EQ(r.error().text(), c.text) << c.name;
    EXPECT_EQ(read_file(t / "state.json"), "original") << c.name;
    EXPECT_EQ(entries(t.path()), std::set<std::string>{"state.json"}) << c.name;
    EXPECT_EQ(env.sync_directory_calls, 0) << c.name;
  }
}

// With nothing poisoned, lookups by identity key, by path key and for a nonexistent path all
// report false.
TEST(PathRegistry, IsEmptyUntilSomethingIsPoisoned) {
  TempDir t;
  write_file(t / "s.json", "{}");
  EXPECT_FALSE(path_registry_contains(StoreKey::identity(1, 2), t / "s.json"));
  EXPECT_FALSE(path_registry_contains(StoreKey::of_path(t / "s.json"), t / "s.json"));
  EXPECT_FALSE(path_registry_contains(StoreKey::of_path("/nonexistent/x"), "/nonexistent/x"));
}

TEST(PathRegistry, AFailedDirectorySyncPoisonsTheStoreForEveryHolder) {
  TempDir t;
  FaultEnv env;
  const std::string path = t / "state.json";
  const StoreKey key = StoreKey::identity(77, 12345);
  write_file(path, "old");

  env.sync_directory_error = EIO;
  // The rename has already happened when the directory sync fails. The error therefore has kind
  // DirectorySync and names the path, and the key and the path are both poisoned.
  auto r = write_state_file(key, path, as_bytes("new"), env);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), FileError::at_stage(FileError::Kind::DirectorySync, EIO, path));
  EXPECT_EQ(read_file(path), "new") << "the content is in place, only its durability is uncertain";

  // The key is poisoned, and so is the path under any key and any spelling of it.
  EXPECT_TRUE(path_registry_contains(key, "/elsewhere"));
  EXPECT_TRUE(path_registry_contains(StoreKey::identity(1, 1), path));
  EXPECT_TRUE(path_registry_contains(StoreKey::identity(1, 1), t.path() + "//./state.json"));
  // A symlink to the directory is one more spelling that resolves to the same file.
  ASSERT_EQ(::symlink(t.path().c_str(), (t / "alias").c_str()), 0);
  EXPECT_TRUE(path_registry_contains(StoreKey::identity(1, 1), t / "alias/state.json"));

  // Removing only the key leaves the path poisoned; clearing through the store clears both.
  path_registry_remove_key(key);
  EXPECT_TRUE(path_registry_contains(key, path));
  std::mutex store_mutex;
  // The path is poisoned again under the key, so the clear below has both entries to remove;
  // path_registry_clear takes a store mutex, which the test supplies itself.
  path_registry_poison(key, path);
  path_registry_clear(key, path, store_mutex);
  EXPECT_FALSE(path_registry_contains(key, path));
  EXPECT_FALSE(path_registry_contains(key, "/elsewhere"));

  // A successful write poisons nothing.
  env.sync_directory_error = 0;
  ASSERT_TRUE(write_state_file(key, path, as_bytes("newer"), env).ok());
  EXPECT_FALSE(path_registry_contains(key, path));
}

// Path keys compare by normalized components: repeated slashes, . components and a trailing slash
// are dropped, but .. is kept literally. A path key never equals an identity key.
TEST(StoreKey, ComparesPathsComponentByComponent) {
  EXPECT_EQ(StoreKey::of_path("/a//b/./c/"), StoreKey::of_path("/a/b/c"));
  EXPECT_NE(StoreKey::of_path("/a/b/../c"), StoreKey::of_path("/a/c"));
  EXPECT_NE(StoreKey::of_path("/a/b"), StoreKey::identity(0, 0));
  EXPECT_EQ(StoreKey::identity(3, 4), StoreKey::identity(3, 4));
  EXPECT_NE(StoreKey::identity(3, 4), StoreKey::identity(3, 5));
  EXPECT_EQ(path_component_key("./a//b/"), "./a/b");
}

// Builds a version-1 state file holding floor % 16 + 1 entries that differ in org[0]; for example,
// floor 18 gives 3 entries.
std::string state_with_floor(uint32_t floor) {
  PersistedStateFile file{1, {}};
  PersistedFloor f;
  f.org.fill(0x11);
  f.member = EntityId(std::array<uint8_t, 32>{0x22});
  f.floor = floor;
  // Grow the file with the floor so partial writes would be visible as truncated JSON.
  for (uint32_t i = 0; i <= floor % 16; ++i) {
    f.org[0] = static_cast<uint8_t>(i);
    file.floors.push_back(f);
  }
  return serialize_persisted_state_file(file);
}

// Each round forks a child that rewrites the file in a loop with rising floors and sends one byte
// on a pipe after each success. The parent waits for two bytes, sleeps for up to 3 ms and kills
// the child. The surviving file must then parse and open as a RevocationStore.
TEST(WriteFileAtomically, AProcessKilledMidReplacementNeverLeavesAnUnloadableFile) {
  TempDir t;
  const std::string path = t / "revocation-state.json";
  ASSERT_TRUE(write_file_atomically(path, as_bytes(state_with_floor(1))).ok());
  std::mt19937 rng(20261212);
  constexpr int kRounds = 25;
  uint32_t highest = 0;
  for (int round = 0; round < kRounds; ++round) {
    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // In the child, the pipe's write end is made non-blocking so that a full pipe cannot stall the
    // writer. A failed write exits with status 1, which the parent tells apart from a kill.
    if (child == 0) {
      ::close(progress[0]);
      ::fcntl(progress[1], F_SETFL, O_NONBLOCK);
      for (uint32_t i = 2;; ++i) {
        const std::string content = state_with_floor(i);
        if (!write_file_atomically(path, as_bytes(content)).ok()) ::_exit(1);
        const char c = 'w';
        (void)!::write(progress[1], &c, 1);
      }
    }
    ::close(progress[1]);
    // Once the writer has replaced the file twice in this round (so a loaded machine still gets
    // past the first replacement), kill it at a random point.
    for (int seen = 0; seen < 2; ++seen) {
      pollfd pfd{progress[0], POLLIN, 0};
      ASSERT_EQ(::poll(&pfd, 1, 5000), 1) << "the writer made no progress";
      char c = 0;
      ASSERT_EQ(::read(progress[0], &c, 1), 1);
    }
    // The random delay spreads the kill over different steps of the write, rename and sync
    // sequence.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(progress[0]);
    // WIFSIGNALED separates the parent's SIGKILL from the child's own _exit(1).
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own, round " << round;

    auto parsed = parse_persisted_state_file(read_file(path));
    ASSERT_TRUE(parsed.ok()) << "round " << round << ": " << parsed.error();
    EXPECT_EQ(parsed->version, 1u);
    ASSERT_FALSE(parsed->floors.empty());
    // Every round waits for two writes, so floors 2 and 3 have been written before the kill and
    // highest must end above 2.
    highest = std::max(highest, parsed->floors[0].floor);
    auto opened = RevocationStore::open(path);
    ASSERT_TRUE(opened.ok()) << "round " << round << ": " << opened.error().text();
  }
  EXPECT_GT(highest, 2u) << "the writer must have replaced the file while being killed";
}

}  // namespace
}  // namespace qel::identity

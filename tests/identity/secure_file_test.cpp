#include "src/adapter/qel/identity/secure_file.hpp"

#include "tests/support/fs_helpers.hpp"
#include "tests/support/lock_waiters.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace qel::identity {
namespace {

using test::exists;
using test::make_dir;
using test::mode_of;
using test::TempDir;
using test::write_file;

const std::string kEmDash = "\u2014";

std::string ancestor_reason(const std::string& path, const std::string& problem) {
  return "ancestor " + path + " " + problem + " " + kEmDash +
         " another account could replace the authority directory entry through it";
}

TEST(NormalizePath, CleansLexicallyWithoutResolving) {
  EXPECT_EQ(normalize_path("/a//b/./c/").value(), "/a/b/c");
  EXPECT_EQ(normalize_path("/a/b/c").value(), "/a/b/c");
  EXPECT_EQ(normalize_path("/a/../b").value(), "/a/../b");
  EXPECT_EQ(normalize_path("/").value(), "/");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  const std::string base = std::string(cwd) == "/" ? "" : std::string(cwd);
  EXPECT_EQ(normalize_path("x/./y//").value(), base + "/x/y");
}

TEST(ParentPath, DropsTheLastComponent) {
  EXPECT_EQ(parent_path("/a/b"), "/a");
  EXPECT_EQ(parent_path("/a/b/"), "/a");
  EXPECT_EQ(parent_path("/a"), "/");
  EXPECT_EQ(parent_path("a"), ".");
  EXPECT_EQ(parent_path("/"), "");
}

TEST(EnsureAuthorityDirectory, AcceptsOwnDirectoriesAndTightensThemTo0700) {
  TempDir t;
  for (const mode_t mode : {0700, 0755, 0750, 0500}) {
    const std::string dir = t / fmt::format("d{:o}", mode);
    make_dir(dir, mode);
    EXPECT_TRUE(ensure_authority_directory(dir).ok()) << fmt::format("{:o}", mode);
    EXPECT_EQ(mode_of(dir), 0700u);
  }
}

TEST(EnsureAuthorityDirectory, RefusesWhatAnotherAccountCouldControl) {
  TempDir t;
  struct Case {
    std::string name;
    mode_t mode;
    std::string reason;
  };
  const Case cases[] = {
      {"g", 0775, "group/other-writable (mode 0775)"},
      {"o", 0702, "group/other-writable (mode 0702)"},
      {"s", 01777, "group/other-writable (mode 0777)"},
  };
  for (const Case& c : cases) {
    const std::string dir = t / c.name;
    make_dir(dir, c.mode);
    auto r = ensure_authority_directory(dir);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), (DirectoryError{DirectoryError::Kind::Untrusted, dir, c.reason}));
    EXPECT_EQ(mode_of(dir), c.mode) << "a refused directory keeps its mode";
  }

  // A symbolic link to a good directory, and a regular file.
  make_dir(t / "good", 0700);
  ASSERT_EQ(::symlink((t / "good").c_str(), (t / "link").c_str()), 0);
  write_file(t / "file", "x");
  for (const char* name : {"link", "file"}) {
    auto r = ensure_authority_directory(t / name);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, DirectoryError::Kind::Untrusted);
    EXPECT_EQ(r.error().detail, "path exists but is not a directory");
  }
}

TEST(EnsureAuthorityDirectory, RefusesADirectoryOwnedByAnotherUser) {
  if (!test::running_as_root()) GTEST_SKIP() << "needs chown";
  TempDir t;
  const std::string dir = t / "theirs";
  make_dir(dir, 0700);
  ASSERT_EQ(::chown(dir.c_str(), test::kOtherUid, test::kOtherUid), 0);
  auto r = ensure_authority_directory(dir);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().detail, fmt::format("owned by uid 4242, not the current effective user {}", ::geteuid()));
}

TEST(EnsureAuthorityDirectory, CreatesAMissingChainTopDownEachLevel0700) {
  TempDir t;
  const std::string dir = t / "a/b/c";
  ASSERT_TRUE(ensure_authority_directory(dir).ok());
  for (const char* level : {"a", "a/b", "a/b/c"}) EXPECT_EQ(mode_of(t / level), 0700u) << level;
  EXPECT_TRUE(is_trusted_directory(dir));
}

TEST(EnsureAuthorityDirectory, ReportsOperatingSystemFailuresAsIo) {
  TempDir t;
  write_file(t / "file", "x");
  const std::string dir = t / "file/auth";
  auto r = ensure_authority_directory(dir);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), (DirectoryError{DirectoryError::Kind::Io, dir, "authority directory: Not a directory (os error 20)"}));
  EXPECT_FALSE(is_trusted_directory(dir));
}

TEST(CheckDirectoryAncestors, JudgesTheCanonicalChainOfTheNearestExistingAncestor) {
  TempDir t;
  // A shared temporary directory (sticky, world-writable) is acceptable.
  make_dir(t / "shared", 01777);
  EXPECT_TRUE(ensure_authority_directory(t / "shared/auth").ok());

  // World-writable without the sticky bit: refused, also for a missing directory below it.
  make_dir(t / "open", 0777);
  for (const char* sub : {"open/auth", "open/missing/auth"}) {
    auto r = ensure_authority_directory(t / sub);
    ASSERT_FALSE(r.ok()) << sub;
    EXPECT_EQ(r.error(), (DirectoryError{DirectoryError::Kind::Untrusted, t / sub,
                                         ancestor_reason(t / "open",
                                                         "group/other-writable without the sticky bit (mode 0777)")}));
  }
  EXPECT_FALSE(exists(t / "open/missing")) << "nothing is created below an untrusted ancestor";

  // A symbolic link among the ancestors is judged by its target's chain.
  ASSERT_EQ(::symlink((t / "open").c_str(), (t / "via").c_str()), 0);
  auto through_link = check_directory_ancestors(t / "via/auth");
  ASSERT_FALSE(through_link.ok());
  EXPECT_EQ(through_link.error().detail,
            ancestor_reason(t / "open", "group/other-writable without the sticky bit (mode 0777)"));
  ASSERT_EQ(::symlink((t / "shared").c_str(), (t / "via-shared").c_str()), 0);
  EXPECT_TRUE(check_directory_ancestors(t / "via-shared/auth").ok());
}

TEST(CheckDirectoryAncestors, RefusesAnAncestorOwnedByAnotherUserEvenAt0755) {
  if (!test::running_as_root()) GTEST_SKIP() << "needs chown";
  TempDir t;
  make_dir(t / "theirs", 0755);
  ASSERT_EQ(::chown((t / "theirs").c_str(), test::kOtherUid, test::kOtherUid), 0);
  auto r = ensure_authority_directory(t / "theirs/auth");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().detail,
            ancestor_reason(t / "theirs", fmt::format("owned by uid 4242, neither the current user {} nor root",
                                                      ::geteuid())));
}

TEST(OpenAuthorityFile, OpensRegularFilesAndRefusesEverythingElse) {
  TempDir t;
  write_file(t / "good", "content");
  ASSERT_EQ(::symlink((t / "good").c_str(), (t / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  make_dir(t / "dir", 0700);

  auto good = open_authority_file(t / "good");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(read_to_end(good->get())->data()), 7), "content");

  auto link = open_authority_file(t / "link");
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error(), IoError::invalid_input("refusing symlink: authority files must be regular files"));
  for (const char* name : {"fifo", "dir"}) {
    auto r = open_authority_file(t / name);  // a FIFO must not stall the open
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error(), IoError::invalid_input("refusing non-regular file: authority files must be regular files"));
  }
  auto missing = open_authority_file(t / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, IoError::Kind::NotFound);
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
}

TEST(OpenPrivateFile, AcceptsOnlyASingleLinkOwnerOnlyFileOfTheEffectiveUser) {
  TempDir t;
  write_file(t / "ok", "secret", 0600);
  write_file(t / "readonly", "secret", 0400);
  write_file(t / "loose", "secret", 0640);
  write_file(t / "linked", "secret", 0600);
  ASSERT_EQ(::link((t / "linked").c_str(), (t / "linked2").c_str()), 0);
  ASSERT_EQ(::symlink((t / "ok").c_str(), (t / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  make_dir(t / "dir", 0700);

  EXPECT_EQ(open_private_file(t / "ok").kind, PrivateFileOpen::Kind::Opened);
  EXPECT_TRUE(open_private_file(t / "ok").file.valid());
  EXPECT_EQ(open_private_file(t / "readonly").kind, PrivateFileOpen::Kind::Opened);
  for (const char* name : {"loose", "linked", "link", "fifo", "dir"}) {
    EXPECT_EQ(open_private_file(t / name).kind, PrivateFileOpen::Kind::Rejected) << name;
  }
  const auto missing = open_private_file(t / "missing");
  EXPECT_EQ(missing.kind, PrivateFileOpen::Kind::Io);
  EXPECT_EQ(missing.error.kind, IoError::Kind::NotFound);
}

TEST(OpenPrivateFile, RejectsAFileOwnedByAnotherUser) {
  if (!test::running_as_root()) GTEST_SKIP() << "needs chown";
  TempDir t;
  write_file(t / "theirs", "secret", 0600);
  ASSERT_EQ(::chown((t / "theirs").c_str(), test::kOtherUid, test::kOtherUid), 0);
  EXPECT_EQ(open_private_file(t / "theirs").kind, PrivateFileOpen::Kind::Rejected);
}

TEST(LockStateFile, CreatesAnOwnerOnlySideFileThatOutlivesTheLock) {
  TempDir t;
  { auto lock = lock_state_file(t / "state.json");
    ASSERT_TRUE(lock.ok()) << lock.error(); }
  EXPECT_EQ(mode_of(t / "state.json.lock"), 0600u);
  EXPECT_FALSE(exists(t / "state.json")) << "the state file itself is not touched";
  EXPECT_TRUE(lock_state_file(t / "state.json").ok()) << "released on close, taken again";
}

TEST(LockStateFile, RefusesAHardLinkedOrNonRegularSideFile) {
  TempDir t;
  write_file(t / "a.json.lock", "");
  ASSERT_EQ(::link((t / "a.json.lock").c_str(), (t / "other").c_str()), 0);
  auto linked = lock_state_file(t / "a.json");
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error(), "state lock: refusing .lock sidecar with 2 hard links (expected 1) " + kEmDash +
                                " a hard-linked sidecar would alias two backing paths");

  // A FIFO with a reader opens for writing without blocking, and is then refused as non-regular.
  ASSERT_EQ(::mkfifo((t / "b.json.lock").c_str(), 0600), 0);
  const int reader = ::open((t / "b.json.lock").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  auto fifo = lock_state_file(t / "b.json");
  ::close(reader);
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error(), "state lock: refusing non-regular file: inodes must be regular files");

  make_dir(t / "c.json.lock", 0700);
  auto dir = lock_state_file(t / "c.json");
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error(), "state lock: Is a directory (os error 21)");

  ASSERT_EQ(::symlink((t / "elsewhere").c_str(), (t / "d.json.lock").c_str()), 0);
  EXPECT_FALSE(lock_state_file(t / "d.json").ok());
  EXPECT_FALSE(exists(t / "elsewhere")) << "a symbolic link is never followed to create its target";
}

// Waits (at most ten seconds) for one byte on `fd` and reads it; whether it was `expected`.
bool read_byte(int fd, char expected) {
  pollfd pfd{fd, POLLIN, 0};
  if (::poll(&pfd, 1, 10'000) != 1) return false;
  char c = 0;
  return ::read(fd, &c, 1) == 1 && c == expected;
}

TEST(LockStateFile, SerialisesTwoProcesses) {
  TempDir t;
  const std::string state = t / "state.json";
  int to_parent[2], to_child[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  ASSERT_EQ(::pipe(to_child), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lock = lock_state_file(state);
    if (!lock.ok()) ::_exit(2);
    char c = 'L';
    if (::write(to_parent[1], &c, 1) != 1) ::_exit(3);
    if (::read(to_child[0], &c, 1) != 1) ::_exit(4);  // hold the lock until told
    ::_exit(0);
  }
  ::close(to_parent[1]);
  ::close(to_child[0]);
  ::fcntl(to_parent[0], F_SETFL, O_NONBLOCK);
  ASSERT_TRUE(read_byte(to_parent[0], 'L'));

  // The child holds the lock: a non-blocking attempt fails, and a blocking one waits.
  const int probe = ::open((state + ".lock").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(errno, EWOULDBLOCK);
  ::close(probe);

  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    auto lock = lock_state_file(state);
    acquired = lock.ok();
  });
  ASSERT_TRUE(test::wait_for_lock_waiter(state + ".lock"));
  EXPECT_FALSE(acquired.load()) << "the blocking lock must wait for the other process";
  const char release = 'R';
  ASSERT_EQ(::write(to_child[1], &release, 1), 1);
  waiter.join();
  EXPECT_TRUE(acquired.load());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(to_parent[0]);
  ::close(to_child[1]);
}

}  // namespace
}  // namespace qel::identity

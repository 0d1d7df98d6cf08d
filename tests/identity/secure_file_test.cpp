/*
 * Tests the layer that vets and handles authority files: it checks directories, their ancestors,
 * regular and private files, size-limited and exact-size reads, atomic writes and lock side files.
 * Most tests build a fresh TempDir, shape its entries with chosen modes, links and owners, and
 * compare the returned FileError, the resulting modes, or what was or was not created. A FaultEnv
 * stands in for the operating system where a call must fail, report a stale size or read in small
 * chunks. It also counts read calls. Tests that need chown skip themselves unless run as root.
 */
#include "src/adapter/qel/identity/secure_file.hpp"

#include "tests/support/fault_env.hpp"
#include "tests/support/fs_helpers.hpp"
#include "tests/support/lock_waiters.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

namespace qel::identity {
inline namespace QEL_TEST_LOCAL {

using test::exists;
using test::FaultEnv;
using test::InDirectory;
using test::make_dir;
using test::mode_of;
using test::TempDir;
using test::write_file;

const std::string kEmDash = "\u2014";

// Builds the detail text expected when an ancestor of the authority directory is refused, so each
// case states only the path and the problem.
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
  // A relative path is made absolute under the current directory; with a cwd of "/" the base is
  // empty, so "x/./y//" gives "/x/y" and not "//x/y".
  EXPECT_EQ(normalize_path("x/./y//").value(), base + "/x/y");
}

TEST(ParentPath, DropsTheLastComponent) {
  EXPECT_EQ(parent_path("/a/b"), "/a");
  EXPECT_EQ(parent_path("/a/b/"), "/a");
  EXPECT_EQ(parent_path("/a"), "/");
  EXPECT_EQ(parent_path("a"), ".");
  // The root has no parent and yields an empty string, while a bare relative name yields ".".
  EXPECT_EQ(parent_path("/"), "");
}

TEST(EnsureAuthorityDirectory, AcceptsOwnDirectoriesAndTightensThemTo0700) {
  TempDir t;
  // Each of these modes has nothing writable by group or other, so all are accepted; even 0500,
  // which lacks owner write, ends up 0700.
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
  // The expected reason shows only the permission bits, so the sticky 01777 is reported as mode
  // 0777; the sticky bit does not save the authority directory itself, unlike an ancestor.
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
    EXPECT_EQ(r.error(), FileError::untrusted(dir, c.reason));
    EXPECT_EQ(mode_of(dir), c.mode) << "a refused directory keeps its mode";
  }

  // A symbolic link to a good directory, and a regular file.
  make_dir(t / "good", 0700);
  ASSERT_EQ(::symlink((t / "good").c_str(), (t / "link").c_str()), 0);
  write_file(t / "file", "x");
  // The final component is not followed: a symbolic link to an accepted 0700 directory is refused
  // just like a regular file.
  for (const char* name : {"link", "file"}) {
    auto r = ensure_authority_directory(t / name);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), FileError::untrusted(t / name, "path exists but is not a directory"));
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
  // The expected text assumes test::kOtherUid is 4242; the effective uid is root's here because
  // the test skips otherwise.
  EXPECT_EQ(r.error().detail, fmt::format("owned by uid 4242, not the current effective user {}", ::geteuid()));
}

TEST(EnsureAuthorityDirectory, CreatesAMissingChainTopDownEachLevel0700) {
  TempDir t;
  const std::string dir = t / "a/b/c";
  ASSERT_TRUE(ensure_authority_directory(dir).ok());
  // Every level created on the way down gets 0700, not only the last one.
  for (const char* level : {"a", "a/b", "a/b/c"}) EXPECT_EQ(mode_of(t / level), 0700u) << level;
  EXPECT_TRUE(ensure_authority_directory(dir).ok()) << "an existing trusted directory passes again";
}

TEST(EnsureAuthorityDirectory, ReportsOperatingSystemFailuresAsIo) {
  TempDir t;
  write_file(t / "file", "x");
  const std::string dir = t / "file/auth";
  auto r = ensure_authority_directory(dir);
  ASSERT_FALSE(r.ok());
  // The regular file in the middle of the path makes the OS call fail with ENOTDIR, reported under
  // the directory stage; the rendered text carries the stage and errno but not the path.
  EXPECT_EQ(r.error(), FileError::at_stage(FileError::Kind::DirectoryOs, ENOTDIR, dir));
  EXPECT_EQ(r.error().text(), "authority directory: Not a directory (os error 20)");
}

TEST(CheckDirectoryAncestors, JudgesTheCanonicalChainOfTheNearestExistingAncestor) {
  TempDir t;
  // A shared temporary directory (sticky, world-writable) is acceptable.
  make_dir(t / "shared", 01777);
  // An ancestor that is sticky and world-writable is accepted, and the missing "auth" below it is
  // created.
  EXPECT_TRUE(ensure_authority_directory(t / "shared/auth").ok());

  // World-writable without the sticky bit: refused, also for a missing directory below it.
  make_dir(t / "open", 0777);
  for (const char* sub : {"open/auth", "open/missing/auth"}) {
    auto r = ensure_authority_directory(t / sub);
    ASSERT_FALSE(r.ok()) << sub;
    // Both the direct child and a deeper missing chain report the same ancestor, t/open, as the
    // reason.
    EXPECT_EQ(r.error(), FileError::untrusted(t / sub, ancestor_reason(t / "open", "group/other-writable without "
                                                                                   "the sticky bit (mode 0777)")));
  }
  // The ancestor check runs before any directory is made, so the refused deeper case leaves no
  // "missing" behind.
  EXPECT_FALSE(exists(t / "open/missing")) << "nothing is created below an untrusted ancestor";

  // A symbolic link among the ancestors is judged by its target's chain.
  ASSERT_EQ(::symlink((t / "open").c_str(), (t / "via").c_str()), 0);
  // The symlink "via" points at the refused t/open, and the error names that target rather than
  // the link.
  auto through_link = check_directory_ancestors(t / "via/auth");
  ASSERT_FALSE(through_link.ok());
  EXPECT_EQ(through_link.error().detail,
            ancestor_reason(t / "open", "group/other-writable without the sticky bit (mode 0777)"));
  ASSERT_EQ(::symlink((t / "shared").c_str(), (t / "via-shared").c_str()), 0);
  EXPECT_TRUE(check_directory_ancestors(t / "via-shared/auth").ok());
}

// A relative directory is judged by its absolute path under the current directory: "auth" inside
// a world-writable directory without the sticky bit is refused exactly as its absolute spelling.
TEST(CheckDirectoryAncestors, JudgesARelativeDirectoryByItsAbsolutePath) {
  TempDir t;
  make_dir(t / "open", 0777);
  make_dir(t / "shared", 01777);
  const std::string open_reason = ancestor_reason(t / "open", "group/other-writable without the sticky bit (mode 0777)");
  {
    InDirectory here(t / "open");
    // Every spelling, whether relative, with "./", with a trailing slash, deeper, or absolute, is
    // refused; the error keeps the caller's spelling as its path but names the absolute ancestor
    // in its reason.
    for (const std::string& dir : std::vector<std::string>{"auth", "./auth", "auth/", "deeper/auth", t / "open/auth"}) {
      auto checked = check_directory_ancestors(dir);
      ASSERT_FALSE(checked.ok()) << dir;
      EXPECT_EQ(checked.error(), FileError::untrusted(dir, open_reason)) << dir;
      auto ensured = ensure_authority_directory(dir);
      ASSERT_FALSE(ensured.ok()) << dir;
      EXPECT_EQ(ensured.error(), FileError::untrusted(dir, open_reason)) << dir;
    }
  }
  EXPECT_FALSE(exists(t / "open/auth")) << "nothing is created below an untrusted ancestor";
  EXPECT_FALSE(exists(t / "open/deeper"));
  {
    InDirectory here(t / "shared");
    EXPECT_TRUE(check_directory_ancestors("auth").ok());
    // The same relative name under a sticky world-writable directory passes both checks and is
    // created 0700.
    ASSERT_TRUE(ensure_authority_directory("auth").ok());
  }
  EXPECT_EQ(mode_of(t / "shared/auth"), 0700u);
}

TEST(CheckDirectoryAncestors, RefusesAnAncestorOwnedByAnotherUserEvenAt0755) {
  if (!test::running_as_root()) GTEST_SKIP() << "needs chown";
  TempDir t;
  make_dir(t / "theirs", 0755);
  ASSERT_EQ(::chown((t / "theirs").c_str(), test::kOtherUid, test::kOtherUid), 0);
  auto r = ensure_authority_directory(t / "theirs/auth");
  ASSERT_FALSE(r.ok());
  // An ancestor owned by someone else is refused even though it is not group- or other-writable;
  // for ancestors, the current user or root is an acceptable owner.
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
  // read_to_end yields the bytes up to its 64-byte limit; the first 7 are compared with the 7-byte
  // content.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(read_to_end(good->get(), 64)->data()), 7), "content");

  auto link = open_authority_file(t / "link");
  ASSERT_FALSE(link.ok());
  // A symlink gets its own Kind, while FIFOs and directories share NotRegular.
  EXPECT_EQ(link.error().kind, FileError::Kind::Symlink);
  EXPECT_EQ(link.error().text(), "refusing symlink: authority files must be regular files");
  for (const char* name : {"fifo", "dir"}) {
    auto r = open_authority_file(t / name);  // a FIFO must not stall the open
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().kind, FileError::Kind::NotRegular);
    EXPECT_EQ(r.error().text(), "refusing non-regular file: authority files must be regular files");
  }
  auto missing = open_authority_file(t / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().not_found());
  // A missing file is reported as a plain OS error with no prefix and tests true for not_found.
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
}

TEST(ReadToEnd, RefusesAFileLargerThanItsLimitWithoutReadingIt) {
  TempDir t;
  write_file(t / "at", std::string(100, 'a'));
  write_file(t / "over", std::string(101, 'a'));
  write_file(t / "empty", "");
  FaultEnv env;
  for (const char* name : {"at", "empty"}) {
    auto file = open_authority_file(t / name);
    ASSERT_TRUE(file.ok());
    // A file of exactly the limit and an empty file are both accepted; the limit is inclusive.
    auto bytes = read_to_end(file->get(), 100, env);
    ASSERT_TRUE(bytes.ok()) << name;
    EXPECT_EQ(bytes->size(), std::string(name) == "at" ? 100u : 0u);
  }
  auto file = open_authority_file(t / "over");
  ASSERT_TRUE(file.ok());
  // The counter is reset so that only reads made for the oversized file are counted.
  env.read_calls = 0;
  auto refused = read_to_end(file->get(), 100, env);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), FileError::too_large(100));
  EXPECT_EQ(refused.error().text(), "file larger than 100 bytes, the most its format allows");
  EXPECT_EQ(env.read_calls, 0) << "the size alone refuses it";
}

// A file whose reported size is small but that holds more (it grew after the size was read) is
// read no further than one byte past the limit.
TEST(ReadToEnd, StopsOneBytePastTheLimitWhenTheFileGrewAfterItsSizeWasRead) {
  // Reports a size of 1 whatever the file holds, so the up-front size check passes and only the
  // read loop can notice the growth.
  struct StaleSize : FaultEnv {
    Result<struct stat, FileError> fstat(int fd) override {
      auto st = FaultEnv::fstat(fd);
      if (st) st->st_size = 1;
      return st;
    }
  };
  TempDir t;
  write_file(t / "grown", std::string(4096, 'g'));
  StaleSize env;
  env.read_chunk = 7;
  auto file = open_authority_file(t / "grown");
  ASSERT_TRUE(file.ok());
  auto refused = read_to_end(file->get(), 100, env);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), FileError::too_large(100));
  // With 7-byte chunks, 14 reads reach 98 bytes and the reading stops at 101, limit plus one,
  // which is not a multiple of 7; the reads are capped at that point rather than running to 4096.
  EXPECT_EQ(::lseek(file->get(), 0, SEEK_CUR), 101) << "exactly one byte past the limit was read";

  auto fitting = open_authority_file(t / "grown");
  // The same stale size does not stop a full read when the limit covers the real content; the
  // reported size only gates the read and does not bound it.
  auto whole = read_to_end(fitting->get(), 4096, env);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole->size(), 4096u);
}

// A secret is read into the caller's buffer of its exact size; a file of another size or a read
// that fails part way leaves that buffer wiped.
TEST(ReadSecretExactly, FillsTheBufferOrLeavesItWiped) {
  TempDir t;
  write_file(t / "exact", std::string(32, '\x5a'));
  write_file(t / "short", std::string(31, '\x5a'));
  write_file(t / "long", std::string(33, '\x5a'));
  const auto all = [](std::span<const uint8_t> b, uint8_t v) {
    return std::all_of(b.begin(), b.end(), [v](uint8_t x) { return x == v; });
  };
  struct Case {
    const char* name;
    int read_error;
    FileError expect;
  };
  // Short and long files fail because their size differs from the 32-byte buffer; only the exact
  // file has a read error injected, so each case takes a different failure path.
  const Case cases[] = {
      {"short", 0, FileError::of(FileError::Kind::SizeChanged)},
      {"long", 0, FileError::of(FileError::Kind::SizeChanged)},
      {"exact", EIO, FileError::os(EIO)},
  };
  for (const Case& c : cases) {
    FaultEnv env;
    env.read_chunk = 10;
    env.read_error = c.read_error;
    // reads_before_error is inert for short and long because their read_error is 0; they read 10,
    // 10, 10 and then 1 or 3 bytes.
    env.reads_before_error = 2;  // 20 bytes are in the buffer when the read fails
    std::array<uint8_t, 32> out{};
    auto file = open_authority_file(t / c.name);
    ASSERT_TRUE(file.ok());
    auto read = read_secret_exactly(file->get(), out, env);
    ASSERT_FALSE(read.ok()) << c.name;
    EXPECT_EQ(read.error(), c.expect) << c.name;
    EXPECT_GE(env.read_calls, 3) << c.name << ": part of the secret was read first";
    // The file bytes are 0x5a and the buffer starts zeroed, so all zeros shows the partial secret
    // was wiped and not merely unwritten.
    EXPECT_TRUE(all(out, 0)) << c.name << ": the partial secret was left in the buffer";
  }
  FaultEnv env;
  env.read_chunk = 10;
  std::array<uint8_t, 32> out{};
  auto file = open_authority_file(t / "exact");
  ASSERT_TRUE(read_secret_exactly(file->get(), out, env).ok());
  EXPECT_TRUE(all(out, 0x5a));
}

// Every file operation of the layer goes through its environment, so each can be made to fail and
// shows up as the stage's own error.
TEST(FileEnvFaults, EachCallOfTheLayerCanBeMadeToFail) {
  using K = FileError::Kind;
  // Each case arms one fault in a fresh FaultEnv, runs one operation, and expects the error it
  // surfaces; directory, ancestor and lock failures are tagged with their stage, while file opens,
  // status, writes and syncs come back as plain OS errors.
  struct Case {
    const char* name;
    std::function<void(FaultEnv&)> arm;
    std::function<std::optional<FileError>(FaultEnv&, const TempDir&)> run;
    FileError expect;
  };
  // Turns a result into its error, or into nullopt on success, so that successful runs can be
  // detected by the ASSERT below.
  const auto status_error = [](auto result) -> std::optional<FileError> {
    if (result.ok()) return std::nullopt;
    return result.error();
  };
  const Case cases[] = {
      {"mkdir of a missing directory", [](FaultEnv& e) { e.make_directory_error = EACCES; },
       [&](FaultEnv& e, const TempDir& t) { return status_error(ensure_authority_directory(t / "new", e)); },
       FileError::at_stage(K::DirectoryOs, EACCES, "")},
      {"chmod of the directory", [](FaultEnv& e) { e.change_mode_error = EPERM; },
       [&](FaultEnv& e, const TempDir& t) { return status_error(ensure_authority_directory(t / "dir", e)); },
       FileError::at_stage(K::DirectoryOs, EPERM, "")},
      {"lstat of the directory", [](FaultEnv& e) { e.lstat_error = EIO; e.fail_path = "/dir"; },
       [&](FaultEnv& e, const TempDir& t) { return status_error(ensure_authority_directory(t / "dir", e)); },
       FileError::at_stage(K::DirectoryOs, EIO, "")},
      {"canonical path of an ancestor", [](FaultEnv& e) { e.real_path_error = ENOMEM; },
       [&](FaultEnv& e, const TempDir& t) { return status_error(check_directory_ancestors(t / "dir", e)); },
       FileError::at_stage(K::AncestorOs, ENOMEM, "")},
      {"current directory of a relative path", [](FaultEnv& e) { e.current_directory_error = EACCES; },
       [&](FaultEnv& e, const TempDir&) { return status_error(ensure_authority_directory("relative", e)); },
       FileError::at_stage(K::DirectoryOs, EACCES, "")},
      {"open of an authority file", [](FaultEnv& e) { e.open_error = EMFILE; },
       [&](FaultEnv& e, const TempDir& t) { return status_error(open_authority_file(t / "file", e)); },
       FileError::os(EMFILE)},
      {"status of an authority file", [](FaultEnv& e) { e.fstat_error = EIO; },
       [&](FaultEnv& e, const TempDir& t) { return status_error(open_authority_file(t / "file", e)); },
       FileError::os(EIO)},
      {"open of a private file", [](FaultEnv& e) { e.open_error = ENFILE; },
       [&](FaultEnv& e, const TempDir& t) { return status_error(open_private_file(t / "file", e)); },
       FileError::os(ENFILE)},
      {"open of the lock side file", [](FaultEnv& e) { e.open_error = EACCES; e.fail_path = ".lock"; },
       [&](FaultEnv& e, const TempDir& t) { return status_error(lock_state_file(t / "state", e)); },
       FileError::at_stage(K::LockOs, EACCES, "")},
      {"the advisory lock", [](FaultEnv& e) { e.lock_error = ENOLCK; },
       [&](FaultEnv& e, const TempDir& t) { return status_error(lock_state_file(t / "state", e)); },
       FileError::at_stage(K::LockOs, ENOLCK, "")},
      {"mkdir of a missing parent before a write", [](FaultEnv& e) { e.make_directory_error = EROFS; },
       [&](FaultEnv& e, const TempDir& t) {
         // "sub" is missing, so the write must create it first; that mkdir failure is reported as
         // a plain OS error and not as a directory-stage error.
         return status_error(write_file_atomically(t / "sub/state", std::span<const uint8_t>(), e));
       },
       FileError::os(EROFS)},
      {"open of the parent to sync it", [](FaultEnv& e) { e.open_error = EMFILE; },
       [&](FaultEnv& e, const TempDir& t) { return status_error(sync_parent_directory(t / "file", e)); },
       FileError::os(EMFILE)},
  };
  for (const Case& c : cases) {
    TempDir t;
    // The fixture is rebuilt for every case, so the entry each operation targets exists and a
    // fault left by one case cannot leak into the next.
    make_dir(t / "dir", 0700);
    write_file(t / "file", "x");
    FaultEnv env;
    c.arm(env);
    std::optional<FileError> e = c.run(env, t);
    ASSERT_TRUE(e) << c.name << " succeeded";
    e->path.clear();  // the path is checked by the tests of each operation
    EXPECT_EQ(*e, c.expect) << c.name << ": " << e->text();
  }
}

TEST(FileEnvFaults, AFailedCleanUpStillReportsTheFailureThatCausedIt) {
  TempDir t;
  FaultEnv env;
  // Rename is made to fail, and the removal that cleans up after it fails too; the caller still
  // sees the rename's EXDEV and not the cleanup's EACCES.
  env.rename_error = EXDEV;
  env.remove_error = EACCES;
  write_file(t / "state", "original");
  auto r = write_file_atomically(t / "state", std::span<const uint8_t>(), env);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), FileError::os(EXDEV));
  // Because the rename never happened, the state file keeps its original content.
  EXPECT_EQ(test::read_file(t / "state"), "original");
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

  ASSERT_TRUE(open_private_file(t / "ok").ok());
  EXPECT_TRUE(open_private_file(t / "ok")->valid());
  // Read-only 0400 passes: only extra group or other bits are refused, not the absence of owner
  // write.
  EXPECT_TRUE(open_private_file(t / "readonly").ok());
  // Loose mode, a second hard link, a symlink, a FIFO and a directory are all refused with the
  // same NotPrivate kind.
  for (const char* name : {"loose", "linked", "link", "fifo", "dir"}) {
    const auto refused = open_private_file(t / name);
    ASSERT_FALSE(refused.ok()) << name;
    EXPECT_EQ(refused.error().kind, FileError::Kind::NotPrivate) << name;
  }
  const auto missing = open_private_file(t / "missing");
  ASSERT_FALSE(missing.ok());
  // A missing file is not treated as a privacy failure but stays a not-found error.
  EXPECT_TRUE(missing.error().not_found());
}

TEST(OpenPrivateFile, RejectsAFileOwnedByAnotherUser) {
  if (!test::running_as_root()) GTEST_SKIP() << "needs chown";
  TempDir t;
  write_file(t / "theirs", "secret", 0600);
  ASSERT_EQ(::chown((t / "theirs").c_str(), test::kOtherUid, test::kOtherUid), 0);
  ASSERT_FALSE(open_private_file(t / "theirs").ok());
  EXPECT_EQ(open_private_file(t / "theirs").error().kind, FileError::Kind::NotPrivate);
}

TEST(LockStateFile, CreatesAnOwnerOnlySideFileThatOutlivesTheLock) {
  TempDir t;
  { auto lock = lock_state_file(t / "state.json");
    ASSERT_TRUE(lock.ok()) << lock.error().text(); }
  // The side file is the state path plus ".lock" and is created owner-only.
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
  // The reason quotes the link count (2 here, from "other") against the single link expected.
  EXPECT_EQ(linked.error().text(), "state lock: refusing .lock sidecar with 2 hard links (expected 1) " + kEmDash +
                                       " a hard-linked sidecar would alias two backing paths");

  // A FIFO with a reader opens for writing without blocking, and is then refused as non-regular.
  ASSERT_EQ(::mkfifo((t / "b.json.lock").c_str(), 0600), 0);
  const int reader = ::open((t / "b.json.lock").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  auto fifo = lock_state_file(t / "b.json");
  ::close(reader);
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error().text(), "state lock: refusing non-regular file: inodes must be regular files");

  make_dir(t / "c.json.lock", 0700);
  auto dir = lock_state_file(t / "c.json");
  ASSERT_FALSE(dir.ok());
  // A directory named like the side file fails at the open itself, so it is reported as a
  // lock-stage OS error (EISDIR) rather than as a non-regular refusal.
  EXPECT_EQ(dir.error().text(), "state lock: Is a directory (os error 21)");

  ASSERT_EQ(::symlink((t / "elsewhere").c_str(), (t / "d.json.lock").c_str()), 0);
  EXPECT_FALSE(lock_state_file(t / "d.json").ok());
  // A dangling symlink as side file is refused without creating "elsewhere", so the open does not
  // follow links to create.
  EXPECT_FALSE(exists(t / "elsewhere")) << "a symbolic link is never followed to create its target";
}

// Waits (at most ten seconds) for one byte on `fd` and reads it; whether it was `expected`.
bool read_byte(int fd, char expected) {
  pollfd pfd{fd, POLLIN, 0};
  // poll returns 1 when the descriptor is readable; 0 after the 10-second timeout or -1 on error
  // both count as failure.
  if (::poll(&pfd, 1, 10'000) != 1) return false;
  char c = 0;
  return ::read(fd, &c, 1) == 1 && c == expected;
}

// The child takes the lock and signals 'L', then holds the lock until the parent writes 'R'; the
// parent meanwhile proves a second locker is refused or kept waiting.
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
    // The child leaves with _exit so that test framework handlers and buffers duplicated by fork
    // do not run; distinct codes 2 to 4 name the step that failed, and the parent expects 0.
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
  // This thread blocks inside lock_state_file until the child exits and its lock goes away.
  std::thread waiter([&] {
    auto lock = lock_state_file(state);
    acquired = lock.ok();
  });
  ASSERT_TRUE(test::wait_for_lock_waiter(state + ".lock"));
  // acquired is checked only after the waiter helper reports a waiter, so a false here means the
  // thread is really blocked and not merely unstarted.
  EXPECT_FALSE(acquired.load()) << "the blocking lock must wait for the other process";
  const char release = 'R';
  // On reading 'R' the child exits, closing its descriptor and releasing the lock the thread is
  // waiting for.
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

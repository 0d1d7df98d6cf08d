#include "wire/src/rename_no_replace.hpp"

#include "tests/support/fs_helpers.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <utility>

namespace qel::wire {
inline namespace QEL_TEST_LOCAL {

// What is at `path` (its type, without following a link) and what reading it gives.
std::string seen_at(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "nothing";
  return std::to_string(st.st_mode & S_IFMT) + ":" + test::read_file(path);
}

TEST(RenameNoReplace, MovesTheFileToAFreeName) {
  test::TempDir dir;
  test::write_file(dir / "from", "kept");
  EXPECT_EQ(rename_no_replace((dir / "from").c_str(), (dir / "to").c_str()), 0);
  EXPECT_FALSE(test::exists(dir / "from"));
  EXPECT_EQ(test::read_file(dir / "to"), "kept");
}

// Whatever is at the new name stays as it was, and so does the file that was to move.
TEST(RenameNoReplace, RefusesEveryKindOfTakenName) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> take;
  };
  const Case cases[] = {
      {"a file", [](const std::string& to) { test::write_file(to, "there"); }},
      {"a directory", [](const std::string& to) { ASSERT_EQ(::mkdir(to.c_str(), 0700), 0); }},
      {"a dangling link", [](const std::string& to) { ASSERT_EQ(::symlink("nowhere", to.c_str()), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    test::write_file(dir / "from", "moving");
    c.take(dir / "to");
    const std::string before = seen_at(dir / "to");
    EXPECT_EQ(rename_no_replace((dir / "from").c_str(), (dir / "to").c_str()), EEXIST);
    EXPECT_EQ(test::read_file(dir / "from"), "moving");
    EXPECT_EQ(seen_at(dir / "to"), before);
    EXPECT_FALSE(test::exists(dir / "nowhere"));
  }
}

TEST(RenameNoReplace, AMissingFileIsItsError) {
  test::TempDir dir;
  EXPECT_EQ(rename_no_replace((dir / "absent").c_str(), (dir / "to").c_str()), ENOENT);
  EXPECT_FALSE(test::exists(dir / "to"));
}

// A file system that cannot rename without replacing: the rename's own call fails with `errno`
// EINVAL or ENOSYS, and the link-and-unlink way stands in.
int cannot_rename_einval(const char*, const char*) {
  errno = EINVAL;
  return -1;
}
int cannot_rename_enosys(const char*, const char*) {
  errno = ENOSYS;
  return -1;
}
int unlink_busy(const char*) {
  errno = EBUSY;
  return -1;
}

RenameCalls without_rename(int (*rename)(const char*, const char*)) {
  RenameCalls calls = RenameCalls::system();
  calls.rename_no_replace = rename;
  return calls;
}

// Through the link and the removal of the old name: the file moves to a free name, a taken name
// is refused with EEXIST and left as it was, and a removal that fails is reported (its errno),
// the file then under both names.
TEST(RenameNoReplace, WhereTheFileSystemCannotRenameALinkAndARemovalStandIn) {
  for (const auto& [what, rename] : {std::pair{"EINVAL", &cannot_rename_einval}, std::pair{"ENOSYS", &cannot_rename_enosys}}) {
    SCOPED_TRACE(what);
    const RenameCalls calls = without_rename(rename);
    {
      test::TempDir dir;
      test::write_file(dir / "from", "kept");
      EXPECT_EQ(rename_no_replace((dir / "from").c_str(), (dir / "to").c_str(), calls), 0);
      EXPECT_FALSE(test::exists(dir / "from"));
      EXPECT_EQ(test::read_file(dir / "to"), "kept");
    }
    {
      test::TempDir dir;
      test::write_file(dir / "from", "moving");
      test::write_file(dir / "to", "there");
      EXPECT_EQ(rename_no_replace((dir / "from").c_str(), (dir / "to").c_str(), calls), EEXIST);
      EXPECT_EQ(test::read_file(dir / "from"), "moving");
      EXPECT_EQ(test::read_file(dir / "to"), "there");
    }
    {
      test::TempDir dir;
      test::write_file(dir / "from", "twice");
      RenameCalls failing = calls;
      failing.unlink = &unlink_busy;
      EXPECT_EQ(rename_no_replace((dir / "from").c_str(), (dir / "to").c_str(), failing), EBUSY)
          << "a failed removal is no success";
      EXPECT_EQ(test::read_file(dir / "from"), "twice");
      EXPECT_EQ(test::read_file(dir / "to"), "twice");
    }
  }
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::wire

// The bookmark store: where the file is looked up, what a file loads as, how a damaged file is
// moved aside (never over an existing name), the start-up message, and the cluster picker's order.

#include "drox/src/bookmarks.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace qel::drox {
inline namespace QEL_TEST_LOCAL {

namespace fs = std::filesystem;

// Fixed wall-clock reading in milliseconds that the manual clock starts at; it becomes the stamp
// in every moved-aside name, so a damaged file lands at bookmarks.toml.corrupt-1765000000123
// unless the clock is advanced.
constexpr uint64_t kWallMs = 1'765'000'000'123;

// Stands in for the process environment: variable lookups come from vars, the password-database
// home from passwd, and time from a manual clock that only moves when a test advances it.
struct FakeEnv {
  std::map<std::string, std::string> vars;
  std::optional<std::string> passwd = "/home/from-passwd";
  ManualClock clock{MonoTime{}, WallTime{std::chrono::milliseconds(kWallMs)}};

  // The callbacks capture this by pointer, so the FakeEnv must outlive every BookmarkEnv it hands
  // out, and later edits to vars, passwd or the clock are seen by envs already made.
  BookmarkEnv env() {
    BookmarkEnv e;
    e.getenv = [this](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    e.passwd_home = [this] { return passwd; };
    e.clock = &clock;
    return e;
  }
};

// Parent directories are created first so a test can place the file in a configuration folder that
// does not exist yet; binary mode keeps the bytes exactly as given, which the byte-for-byte
// comparisons after a move rely on.
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Loads as start-up does, with standard error in a pipe: the store and what was printed.
std::pair<BookmarkStore, std::string> load_printing(FakeEnv& env) {
  // load_bookmarks writes its start-up line before anything reads the pipe, so that line has to
  // fit in the pipe's buffer; a single line does.
  int fds[2];
  if (::pipe(fds) != 0) {
    ADD_FAILURE() << "pipe";
    // A default store and no text, so the calling test fails on its comparisons instead of
    // blocking.
    return {};
  }
  BookmarkStore store = load_bookmarks(env.env(), fds[1]);
  ::close(fds[1]);
  std::string printed;
  char buf[1024];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) printed.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  return {std::move(store), std::move(printed)};
}

// A configuration directory in a temporary folder, with the file's path.
struct ConfigFixture {
  qel::test::TempDir dir;
  FakeEnv env;
  fs::path file;
  // Pointing XDG_CONFIG_HOME at the temporary folder makes the store resolve to
  // <dir>/qel-drox/bookmarks.toml, so each fixture has its own file and the real configuration is
  // never touched.
  ConfigFixture() {
    env.vars["XDG_CONFIG_HOME"] = dir.path();
    file = fs::path(dir.path()) / "qel-drox" / "bookmarks.toml";
  }
  // Where a damaged file is expected after a move: the stamp from kWallMs plus an optional suffix
  // such as "-1", the counter the store adds when the plain name is taken.
  fs::path corrupt(const std::string& suffix = "") const {
    return file.parent_path() / ("bookmarks.toml.corrupt-" + std::to_string(kWallMs) + suffix);
  }
};

TEST(BookmarkPath, FromTheEnvironmentOrThePasswordDatabase) {
  struct Case {
    std::optional<std::string> xdg, home, passwd;
    std::optional<std::string> expect;
  };
  // Read in order, the cases show the lookup: an absolute XDG_CONFIG_HOME wins; a relative or
  // empty one is passed over for HOME/.config; an empty or unset HOME falls back to the password
  // database; with nothing usable there is no path at all.
  const Case cases[] = {
      {"/xdg", "/home/u", "/pw", "/xdg/qel-drox/bookmarks.toml"},
      {"relative/xdg", "/home/u", "/pw", "/home/u/.config/qel-drox/bookmarks.toml"},
      {"", "/home/u", "/pw", "/home/u/.config/qel-drox/bookmarks.toml"},
      {std::nullopt, "", "/pw", "/pw/.config/qel-drox/bookmarks.toml"},
      {std::nullopt, std::nullopt, "/pw", "/pw/.config/qel-drox/bookmarks.toml"},
      {std::nullopt, "", std::nullopt, std::nullopt},
      {"relative", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    FakeEnv f;
    if (c.xdg) f.vars["XDG_CONFIG_HOME"] = *c.xdg;
    if (c.home) f.vars["HOME"] = *c.home;
    // nullopt here means the password database gives no home.
    f.passwd = c.passwd;
    const auto path = bookmark_path(f.env());
    // Presence is asserted before the string comparison, so *c.expect is only read when both sides
    // have a path.
    ASSERT_EQ(path.has_value(), c.expect.has_value()) << c.xdg.value_or("-") << " " << c.home.value_or("-");
    if (path) {
      EXPECT_EQ(path->string(), *c.expect);
    }
  }
}

TEST(BookmarkLoad, ValidFilesLoadInFileOrder) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Bookmark> expect;
  };
  // Unknown keys at the top level and inside a cluster are ignored, a missing default_identity and
  // pinned come out as none and false, and the array form fills the four fields by position.
  const Case cases[] = {
      {"empty file", "", {}},
      {"defaults",
       "[[cluster]]\nname = \"prod\"\nendpoint = \"10.0.0.1:7000\"\n",
       {{"prod", "10.0.0.1:7000", std::nullopt, false}}},
      {"every field and unknown keys",
       "version = 1\ncolour = \"blue\"\n[[cluster]]\nname = \"b\"\nendpoint = \"e1\"\n"
       "default_identity = \"ops\"\npinned = true\nextra = 3\n[[cluster]]\nname = \"a\"\nendpoint = \"e2\"\n",
       {{"b", "e1", "ops", true}, {"a", "e2", std::nullopt, false}}},
      {"array form", "cluster = [[\"lab\", \"127.0.0.1:1\", \"me\", true]]\n", {{"lab", "127.0.0.1:1", "me", true}}},
  };
  for (const Case& c : cases) {
    ConfigFixture fx;
    write_file(fx.file, c.text);
    auto store = try_load_bookmarks(fx.env.env());
    ASSERT_TRUE(store) << c.name << ": " << store.error().text();
    EXPECT_EQ(store->clusters, c.expect) << c.name;
    EXPECT_EQ(store->location, fx.file) << c.name;
    EXPECT_EQ(read_file(fx.file), c.text) << c.name << ": the file is never written";
  }
}

TEST(BookmarkLoad, AMissingFileIsASilentEmptyStoreWithItsLocation) {
  ConfigFixture fx;
  auto store = try_load_bookmarks(fx.env.env());
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->clusters.empty());
  EXPECT_EQ(store->location, fx.file);
  // Loading only reads; a missing file must not lead to the configuration directory being created.
  EXPECT_FALSE(fs::exists(fx.file.parent_path())) << "no directory is created";
}

TEST(BookmarkLoad, DamagedFilesAreMovedAsideSilently) {
  // Each of these counts as damage: a version of the wrong sign, size or type, any entry without
  // an endpoint, array entries of three or five fields, fields of the wrong type, a single table
  // or a plain array where an array of tables is needed, a repeated key, and text that is not
  // TOML.
  const std::string cases[] = {
      "version = -1\n",
      "version = 4294967296\n",
      "version = \"1\"\n",
      "[[cluster]]\nname = \"a\"\nendpoint = \"e\"\n[[cluster]]\nname = \"no endpoint\"\n",
      "cluster = [[\"a\", \"e\", \"id\"]]\n",
      "cluster = [[\"a\", \"e\", \"id\", true, 5]]\n",
      "[[cluster]]\nname = 7\nendpoint = \"e\"\n",
      "[[cluster]]\nname = \"a\"\nendpoint = \"e\"\npinned = \"yes\"\n",
      "[cluster]\nname = \"a\"\n",
      "cluster = [\"a\"]\n",
      "version = 1\nversion = 1\n",
      "this is not toml",
  };
  for (const std::string& text : cases) {
    ConfigFixture fx;
    write_file(fx.file, text);
    auto store = try_load_bookmarks(fx.env.env());
    // Damage is not an error: the load succeeds with an empty store that still carries the file's
    // location.
    ASSERT_TRUE(store) << text << ": " << store.error().text();
    EXPECT_TRUE(store->clusters.empty()) << text;
    EXPECT_EQ(store->location, fx.file);
    // The file is renamed rather than copied: the original name is gone and the moved file holds
    // exactly the bytes written.
    EXPECT_FALSE(fs::exists(fx.file)) << text;
    EXPECT_EQ(read_file(fx.corrupt()), text) << text;
  }
}

TEST(BookmarkLoad, AShortArrayNamesTheCountAndTheExpectedShape) {
  // parse_bookmark_file works on text alone, so the message for two fields against the four a
  // Bookmark needs can be checked without a file.
  auto file = parse_bookmark_file("cluster = [[\"a\", \"e\"]]\n");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), "invalid length 2, expected struct Bookmark with 4 elements");
}

TEST(BookmarkLoad, AnUnsupportedVersionPrintsAndStaysInPlace) {
  ConfigFixture fx;
  write_file(fx.file, "version = 2\n");
  // Version 2 is well-formed but refused: unlike damage it comes back as an error, and the file
  // keeps its name and content.
  auto store = try_load_bookmarks(fx.env.env());
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().text(), "bookmark file version 2 unsupported (expected 1)");
  EXPECT_EQ(read_file(fx.file), "version = 2\n");

  // load_bookmarks turns that same error into one line on standard error and a store with neither
  // clusters nor location, whereas try_load_bookmarks on damage keeps the location.
  const auto [empty, printed] = load_printing(fx.env);
  EXPECT_EQ(printed,
            "[drox] bookmark store: bookmark file version 2 unsupported (expected 1) — using empty store\n");
  EXPECT_EQ(empty, BookmarkStore{}) << "no clusters and no location";
}

TEST(BookmarkLoad, ReadFailuresAndNoConfigDirectoryAreMessages) {
  {
    ConfigFixture fx;
    // A directory at the file's path exists but cannot be read as a file, giving the Io kind with
    // the system's error text.
    fs::create_directories(fx.file);  // exists, but reading it fails
    auto store = try_load_bookmarks(fx.env.env());
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind, BookmarkError::Kind::Io);
    EXPECT_EQ(store.error().text(),
              "bookmark I/O: read " + fx.file.string() + ": Is a directory (os error 21)");
  }
  {
    ConfigFixture fx;
    // Bytes that are not valid UTF-8 are treated as a read failure, not as damage, so the file is
    // left in place.
    write_file(fx.file, "[[cluster]]\nname = \"\xff\"\nendpoint = \"e\"\n");
    auto store = try_load_bookmarks(fx.env.env());
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().text(),
              "bookmark I/O: read " + fx.file.string() + ": stream did not contain valid UTF-8");
    EXPECT_TRUE(fs::exists(fx.file)) << "an unreadable file is not moved";
  }
  {
    FakeEnv f;
    // With no XDG_CONFIG_HOME, no HOME and no password-database home, no path can be formed and
    // loading fails before any file is touched.
    f.passwd.reset();
    auto store = try_load_bookmarks(f.env());
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().text(), "no config directory available");
  }
}

// Only a regular file is read: a FIFO, a device or a link to one would hold start-up or feed it
// for ever. Each is a read failure with its message; nothing is moved.
TEST(BookmarkLoad, AnythingButARegularFileIsRefusedWithoutReading) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"link to /dev/urandom", [](const fs::path& p) { fs::create_symlink("/dev/urandom", p); }},
  };
  for (const Case& c : cases) {
    ConfigFixture fx;
    fs::create_directories(fx.file.parent_path());
    // make creates the special entry at the bookmark file's own path, inside a directory made just
    // before.
    c.make(fx.file);
    auto store = try_load_bookmarks(fx.env.env());
    ASSERT_FALSE(store) << c.name;
    EXPECT_EQ(store.error().text(), "bookmark I/O: read " + fx.file.string() + ": not a regular file") << c.name;
    // symlink_status looks at the entry itself, so a link to a device still counts as present even
    // though its target is not a regular file.
    EXPECT_TRUE(fs::exists(fs::symlink_status(fx.file))) << c.name << ": left in place";
  }
  // A link to a regular file is read through.
  ConfigFixture fx;
  const fs::path real = fs::path(fx.dir.path()) / "real.toml";
  write_file(real, "[[cluster]]\nname = \"a\"\nendpoint = \"e\"\n");
  fs::create_directories(fx.file.parent_path());
  // The link points outside the configuration folder to an ordinary file; the regular-file check
  // follows it and the load succeeds.
  fs::create_symlink(real, fx.file);
  auto store = try_load_bookmarks(fx.env.env());
  ASSERT_TRUE(store) << store.error().text();
  EXPECT_EQ(store->clusters.size(), 1u);
}

// A file over the size limit is not damaged, only too large to read: it is refused with the one
// start-up line and left where it is, untouched, so the operator's clusters are still there to
// trim. A file of exactly the limit loads.
TEST(BookmarkLoad, AFileOverTheSizeLimitIsRefusedAndLeftInPlace) {
  const std::string entry = "[[cluster]]\nname = \"c\"\nendpoint = \"10.0.0.1:7000\"\n";
  std::string at_limit;
  while (at_limit.size() + entry.size() <= kMaxBookmarkFileBytes) at_limit += entry;
  at_limit.append(kMaxBookmarkFileBytes - at_limit.size(), '\n');
  {
    ConfigFixture fx;
    write_file(fx.file, at_limit);
    auto store = try_load_bookmarks(fx.env.env());
    ASSERT_TRUE(store) << store.error().text();
    // Because the padding is shorter than one entry, size divided by entry length is the entry
    // count, 20971 for that limit.
    EXPECT_EQ(store->clusters.size(), at_limit.size() / entry.size()) << "a file of exactly the limit loads";
  }
  ConfigFixture fx;
  // One byte over the limit, so the size check alone decides the refusal.
  const std::string over = at_limit + "\n";
  write_file(fx.file, over);
  auto store = try_load_bookmarks(fx.env.env());
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().kind, BookmarkError::Kind::Io);
  EXPECT_EQ(store.error().text(), "bookmark I/O: read " + fx.file.string() + ": file larger than 1048576 bytes");

  const auto [empty, printed] = load_printing(fx.env);
  EXPECT_EQ(printed, "[drox] bookmark store: bookmark I/O: read " + fx.file.string() +
                         ": file larger than 1048576 bytes — using empty store\n");
  EXPECT_EQ(empty, BookmarkStore{});

  EXPECT_EQ(read_file(fx.file), over) << "left where it is, unchanged";
  std::vector<std::string> names;
  // Listing the folder shows that no corrupt-stamped copy was made next to the untouched file.
  for (const auto& e : fs::directory_iterator(fx.file.parent_path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"bookmarks.toml"}) << "nothing moved aside";
}

// Text that an earlier TOML reader met with undefined behaviour or an assertion: non-ASCII text
// where whitespace may stand, a bracketed key of punctuation, and nesting or literals beyond what
// a reader can take. Each reads as a document or as a reader's error, never a crash.
TEST(BookmarkLoad, NonAsciiTextAndReaderLimitsParseSafely) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::vector<Bookmark>> loads;  // none: damaged
  };
  // Each case either parses to the listed clusters or is rejected by the reader; 100 opening
  // brackets as a value are refused while the same brackets inside a quoted string are plain text,
  // and 64 binary ones are refused while 40 load.
  const Case cases[] = {
      {"accented cluster name",
       "[[cluster]]\nname = \"Z\xc3\xbcrich \xc3\xa9t\xc3\xa9\"\nendpoint = \"e\"\n",
       std::vector<Bookmark>{{"Z\xc3\xbcrich \xc3\xa9t\xc3\xa9", "e", std::nullopt, false}}},
      {"multi-line string holding a section sign", "note = \"\"\"\nsee \xc2\xa7 4\n\"\"\"\n",
       std::vector<Bookmark>{}},
      {"ideographic space inside a string", "note = \"a\xe3\x80\x80" "b\"\n", std::vector<Bookmark>{}},
      {"a line that starts with an accented letter", "\xc3\xa9 = 1\n", std::nullopt},
      {"non-ASCII after a broken byte-order mark", "\xef\xbb\xbe\x76", std::nullopt},
      {"punctuation as a table key", "[;]\n", std::nullopt},
      {"a broken sequence in a literal string", "ver = '\x97\x97'\n", std::nullopt},
      {"a broken sequence in a multi-line literal string", "ver = '''\x97\n'''\n", std::nullopt},
      {"a broken sequence in a literal key", "'\x97' = 1\n", std::nullopt},
      {"nesting deeper than the reader takes", "a = " + std::string(100, '[') + std::string(100, ']') + "\n",
       std::nullopt},
      {"nesting inside a string is text", "a = \"" + std::string(100, '[') + "\"\n", std::vector<Bookmark>{}},
      {"a binary literal too long for 64 bits", "x = 0b" + std::string(64, '1') + "\n", std::nullopt},
      {"a binary literal that fits", "x = 0b" + std::string(40, '1') + "\n", std::vector<Bookmark>{}},
  };
  for (const Case& c : cases) {
    auto file = parse_bookmark_file(c.text);
    // The ok flag is compared first; the reader's error is only printed when parsing failed.
    ASSERT_EQ(file.ok(), c.loads.has_value()) << c.name << ": " << (file ? "" : file.error());
    if (file) {
      EXPECT_EQ(file->clusters, *c.loads) << c.name;
    }
  }
}

TEST(BookmarkMoveAside, TakenNamesGetACounterAndAreNeverReplaced) {
  ConfigFixture fx;
  // The plain stamped name and -1 are taken by files, and -2 by a link whose target does not
  // exist, so the damaged file has to go to -3.
  write_file(fx.corrupt(), "first");
  write_file(fx.corrupt("-1"), "second");
  // A dangling link at the next name counts as taken: nothing is written through it or over it.
  fs::create_symlink(fs::path(fx.dir.path()) / "nowhere", fx.corrupt("-2"));
  write_file(fx.file, "not toml at all");
  auto store = try_load_bookmarks(fx.env.env());
  ASSERT_TRUE(store) << store.error().text();
  EXPECT_EQ(read_file(fx.corrupt()), "first");
  EXPECT_EQ(read_file(fx.corrupt("-1")), "second");
  EXPECT_TRUE(fs::is_symlink(fx.corrupt("-2")));
  // The link's target still does not exist, so nothing was written through the link.
  EXPECT_FALSE(fs::exists(fs::path(fx.dir.path()) / "nowhere"));
  EXPECT_EQ(read_file(fx.corrupt("-3")), "not toml at all");

  // The stamp is the wall clock's milliseconds.
  fx.env.clock.advance(std::chrono::milliseconds(5));
  write_file(fx.file, "again [");
  ASSERT_TRUE(try_load_bookmarks(fx.env.env()));
  EXPECT_EQ(read_file(fx.file.parent_path() / ("bookmarks.toml.corrupt-" + std::to_string(kWallMs + 5))), "again [");
}

TEST(BookmarkMoveAside, WhenEveryNameIsTakenTheFileStaysAndTheParseErrorIsPrinted) {
  ConfigFixture fx;
  write_file(fx.file, "x = [");
  write_file(fx.corrupt(), "");
  // The plain name and -1 through -999 are all taken; the counter stops there, so the move is
  // given up, the load fails with a Parse error and the file stays with its content.
  for (int i = 1; i <= 999; ++i) write_file(fx.corrupt("-" + std::to_string(i)), "");
  auto store = try_load_bookmarks(fx.env.env());
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().kind, BookmarkError::Kind::Parse);
  // rfind at position 0 checks only the prefix; the reader's own message after it is left
  // unchecked.
  EXPECT_EQ(store.error().text().rfind("bookmark parse: " + fx.file.string() + ": ", 0), 0u) << store.error().text();
  EXPECT_EQ(read_file(fx.file), "x = [");
  EXPECT_FALSE(fs::exists(fx.corrupt("-1000")));
}

TEST(ClusterPickerRows, PinnedFirstThenByNameByteForByte) {
  BookmarkStore store;
  // Expected order: pinned first by name (b before c), then the rest by plain byte comparison, so
  // uppercase Z sorts before a and a before its extension ab.
  store.clusters = {{"b", "eb", std::nullopt, true},
                    {"a", "ea", std::nullopt, false},
                    {"ab", "eab", std::nullopt, false},
                    {"Z", "eZ", std::nullopt, false},
                    {"c", "ec", std::nullopt, true}};
  std::vector<std::string> names;
  for (const Bookmark& b : cluster_picker_rows(store)) names.push_back(b.name);
  EXPECT_EQ(names, (std::vector<std::string>{"b", "c", "Z", "a", "ab"}));

  BookmarkStore two;
  two.clusters = {{"b", "eb", std::nullopt, true}, {"a", "ea", std::nullopt, false}};
  // Pinned comes first even where the name order alone would put it second; an empty store yields
  // no rows.
  const auto rows = cluster_picker_rows(two);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, "b");
  EXPECT_EQ(rows[1].name, "a");
  EXPECT_TRUE(cluster_picker_rows(BookmarkStore{}).empty());
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::drox

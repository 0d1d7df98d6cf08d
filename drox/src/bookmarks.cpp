/*
 * Loads the console's bookmark store. It finds the file's path from the environment, reads a
 * bounded regular file, and screens the text for UTF-8 and for limits the TOML reader lacks. It
 * then parses the text and maps the tables into Bookmark values. try_load_bookmarks chains these
 * steps and decides, per failure, whether the file is moved aside, left in place or treated as
 * absent; load_bookmarks turns any failure into one standard-error line and an empty store. Every
 * check returns its error text as a value, and the first failing cluster ends the whole read.
 */
#include "drox/src/bookmarks.hpp"

#include "drox/src/command_line.hpp"
#include "wire/src/os_error.hpp"
#include "wire/src/rename_no_replace.hpp"
#include "wire/src/utf8.hpp"

#include <fmt/format.h>
#include <toml.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <limits>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace qel::drox {
namespace {

// Completes the "expected {}" of the length error in bookmark_from_array.
constexpr std::string_view kExpectedBookmarkArray = "struct Bookmark with 4 elements";

constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// Nesting of arrays and inline tables deeper than this makes the file damaged before the TOML
// reader sees it: the reader descends recursively, a few stack frames per level.
constexpr size_t kMaxNesting = 64;

// A binary integer literal of this many digits or more overflows the reader's arithmetic; no
// version or flag needs one, so the file is damaged.
constexpr size_t kMaxBinaryDigits = 62;

// Where the string that starts at `i` ends (the index of its last byte, or the end of
// the line for an unterminated one-line string, which the reader reports).
size_t skip_quoted(std::string_view text, size_t i, size_t& line) {
  const char quote = text[i];
  const bool basic = quote == '"';
  // Three equal quotes open a multi-line string: at `'''x'''` width is 3 and the scan starts at
  // the x.
  const bool multi = i + 2 < text.size() && text[i + 1] == quote && text[i + 2] == quote;
  const size_t width = multi ? 3 : 1;
  for (size_t j = i + width; j < text.size(); ++j) {
    const char c = text[j];
    if (c == '\n') {
      // A one-line string ends at its line break; returning the byte before it lets the caller's
      // loop see the '\n' and count the line.
      if (!multi) return j - 1;
      ++line;
    } else if (basic && c == '\\') {
      // Only a basic string has escapes: the escaped byte is skipped so an escaped quote does not
      // close the string, and an escaped line break is still counted.
      if (j + 1 < text.size() && text[j + 1] == '\n') ++line;
      ++j;
    } else if (c == quote && (!multi || (j + 2 < text.size() && text[j + 1] == quote && text[j + 2] == quote))) {
      j += width - 1;
      // A multi-line string may end in up to two quotes of its own before the closing three.
      for (int extra = 0; multi && extra < 2 && j + 1 < text.size() && text[j + 1] == quote; ++extra) ++j;
      return j;
    }
  }
  // An unterminated multi-line string runs to the end of the text, which ends the caller's scan.
  return text.size();
}

// The limits the TOML reader does not keep by itself, checked over the text outside strings and
// comments: nesting depth and binary literal length. Returns the error text of a breach.
std::optional<std::string> beyond_reader_limits(std::string_view text) {
  // depth counts every open bracket and brace outside strings and comments, table headers
  // included; each is undone by its closer.
  size_t depth = 0;
  size_t line = 1;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') {
      ++line;
    } else if (c == '#') {
      while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
    } else if (c == '"' || c == '\'') {
      // skip_quoted returns the closing byte, so the loop's ++i resumes just past the string; line
      // breaks inside it are counted there.
      i = skip_quoted(text, i, line);
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxNesting) {
        return fmt::format("arrays and tables nested deeper than {} at line {}", kMaxNesting, line);
      }
    } else if (c == ']' || c == '}') {
      // A stray closer is left for the reader to report; depth never wraps below zero.
      if (depth > 0) --depth;
    } else if (c == '0' && i + 1 < text.size() && text[i + 1] == 'b') {
      size_t digits = 0;
      size_t j = i + 2;
      for (; j < text.size() && (text[j] == '0' || text[j] == '1' || text[j] == '_'); ++j) {
        // Underscores separate digits and are not counted: 0b1_0 has two digits.
        if (text[j] != '_') ++digits;
      }
      // So 61 digits after 0b pass and 62 are refused.
      if (digits >= kMaxBinaryDigits) {
        return fmt::format("binary integer of {} digits out of range at line {}", digits, line);
      }
      // The scan resumes at the first byte after the literal.
      i = j - 1;
    }
  }
  return std::nullopt;
}

// Type names for the error texts; local and offset datetimes share one name, and a value of no
// listed type reads "none".
std::string type_name(const toml::value& v) {
  switch (v.type()) {
    case toml::value_t::string: return "string";
    case toml::value_t::integer: return "integer";
    case toml::value_t::floating: return "float";
    case toml::value_t::boolean: return "boolean";
    case toml::value_t::local_date: return "date";
    case toml::value_t::local_time: return "time";
    case toml::value_t::local_datetime:
    case toml::value_t::offset_datetime: return "datetime";
    case toml::value_t::array: return "array";
    case toml::value_t::table: return "table";
    default: return "none";
  }
}

std::string wrong_type(const toml::value& v, std::string_view key, std::string_view expected) {
  return fmt::format("invalid type: {} for key `{}`, expected {}", type_name(v), key, expected);
}

Result<std::string, std::string> text_value(const toml::value& v, std::string_view key) {
  if (v.is_string()) return v.as_string().str;
  return Err{wrong_type(v, key, "a string")};
}

Result<bool, std::string> bool_value(const toml::value& v, std::string_view key) {
  if (v.is_boolean()) return v.as_boolean();
  return Err{wrong_type(v, key, "a boolean")};
}

// A pointer into t, or null when the key is absent.
const toml::value* find_key(const toml::table& t, const std::string& key) {
  auto it = t.find(key);
  return it == t.end() ? nullptr : &it->second;
}

// Fields are checked in the order name, endpoint, default_identity, pinned, and the first wrong
// one is reported. Other keys are never looked up, which is why unknown keys are ignored.
Result<Bookmark, std::string> bookmark_from_table(const toml::table& t) {
  Bookmark b;
  const toml::value* name = find_key(t, "name");
  if (!name) return Err{std::string("missing field `name`")};
  auto n = text_value(*name, "name");
  if (!n) return Err{n.error()};
  b.name = std::move(*n);
  const toml::value* endpoint = find_key(t, "endpoint");
  if (!endpoint) return Err{std::string("missing field `endpoint`")};
  auto e = text_value(*endpoint, "endpoint");
  if (!e) return Err{e.error()};
  b.endpoint = std::move(*e);
  if (const toml::value* id = find_key(t, "default_identity")) {
    auto v = text_value(*id, "default_identity");
    if (!v) return Err{v.error()};
    b.default_identity = std::move(*v);
  }
  if (const toml::value* pinned = find_key(t, "pinned")) {
    auto v = bool_value(*pinned, "pinned");
    if (!v) return Err{v.error()};
    b.pinned = *v;
  }
  return b;
}

// In the array form all four values are required and typed: default_identity must be a string here
// and cannot be absent.
Result<Bookmark, std::string> bookmark_from_array(const toml::array& a) {
  if (a.size() != 4) return Err{fmt::format("invalid length {}, expected {}", a.size(), kExpectedBookmarkArray)};
  Bookmark b;
  auto n = text_value(a[0], "name");
  if (!n) return Err{n.error()};
  auto e = text_value(a[1], "endpoint");
  if (!e) return Err{e.error()};
  auto id = text_value(a[2], "default_identity");
  if (!id) return Err{id.error()};
  auto pinned = bool_value(a[3], "pinned");
  if (!pinned) return Err{pinned.error()};
  b.name = std::move(*n);
  b.endpoint = std::move(*e);
  b.default_identity = std::move(*id);
  b.pinned = *pinned;
  return b;
}

Result<BookmarkFile, std::string> read_document(const toml::table& root) {
  BookmarkFile file;
  if (const toml::value* version = find_key(root, "version")) {
    if (!version->is_integer()) return Err{wrong_type(*version, "version", "u32")};
    const int64_t v = version->as_integer();
    // The range is checked on the 64-bit value, so -1 and 4294967296 are both refused before the
    // narrowing cast; an absent version keeps the default 1.
    if (v < 0 || v > int64_t{std::numeric_limits<uint32_t>::max()}) {
      return Err{fmt::format("invalid value: integer `{}` for key `version`, expected u32", v)};
    }
    file.version = static_cast<uint32_t>(v);
  }
  if (const toml::value* clusters = find_key(root, "cluster")) {
    if (!clusters->is_array()) return Err{wrong_type(*clusters, "cluster", "a sequence")};
    for (const toml::value& entry : clusters->as_array()) {
      // A placeholder so that b exists before the branch; every branch that continues assigns it.
      Result<Bookmark, std::string> b = Err{std::string()};
      if (entry.is_table()) {
        b = bookmark_from_table(entry.as_table());
      } else if (entry.is_array()) {
        b = bookmark_from_array(entry.as_array());
      } else {
        // A cluster that is neither a table nor an array fails the whole file.
        return Err{wrong_type(entry, "cluster", "struct Bookmark")};
      }
      if (!b) return Err{b.error()};
      file.clusters.push_back(std::move(*b));
    }
  }
  return file;
}

// The first line of the reader's report, without its "[error] " tag and its "toml::" origin.
std::string reader_message(std::string_view what) {
  // Only the first line is kept; the two tags are stripped in this order, each only at the very
  // start, so a line opening with "[error] toml::" loses both.
  what = what.substr(0, what.find('\n'));
  for (std::string_view tag : {std::string_view("[error] "), std::string_view("toml::")}) {
    if (what.substr(0, tag.size()) == tag) what.remove_prefix(tag.size());
  }
  return std::string(what);
}

// Any stat failure, not only a missing file, makes try_load_bookmarks treat the store as empty.
bool metadata_readable(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// The file's text. Only a regular file of at most kMaxBookmarkFileBytes is read; anything else
// is a read failure, and the file stays where it is.
Result<std::string, BookmarkError> read_text(const std::filesystem::path& path) {
  // Every failure here is Kind::Io, with the path in its text.
  auto io = [&](std::string what) {
    return BookmarkError{BookmarkError::Kind::Io, fmt::format("read {}: {}", path.string(), what)};
  };
  const std::string too_large = fmt::format("file larger than {} bytes", kMaxBookmarkFileBytes);
  // Only a regular file is read (links followed): a device, a FIFO or a socket in its place would
  // feed or hold start-up for ever. Checked before opening, which a device may act on, and again
  // on what was opened.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Err{io(wire::os_error_text(errno))};
  if (S_ISDIR(st.st_mode)) return Err{io(wire::os_error_text(EISDIR))};
  if (!S_ISREG(st.st_mode)) return Err{io("not a regular file")};
  // O_NONBLOCK keeps open from waiting on a FIFO swapped in after the stat; O_NOCTTY keeps a
  // terminal from becoming the controlling terminal.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Err{io(wire::os_error_text(errno))};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Err{io("not a regular file")};
  }
  if (st.st_size > static_cast<off_t>(kMaxBookmarkFileBytes)) {
    ::close(fd);
    return Err{io(too_large)};
  }
  // One byte past the limit tells a file that grew since the check from one that fits.
  std::string text;
  // With the 1 MiB limit the buffer holds 1,048,577 bytes; filling it means the file is over the
  // limit.
  text.resize(kMaxBookmarkFileBytes + 1);
  size_t filled = 0;
  while (filled < text.size()) {
    // Reads may return short counts, so the loop runs until end of file or a full buffer; EINTR
    // retries.
    const ssize_t n = ::read(fd, text.data() + filled, text.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close, which may overwrite it.
      const int err = errno;
      ::close(fd);
      return Err{io(wire::os_error_text(err))};
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  ::close(fd);
  if (filled > kMaxBookmarkFileBytes) return Err{io(too_large)};
  text.resize(filled);
  // Asks to release the unused capacity, up to the spare megabyte.
  text.shrink_to_fit();
  // Invalid UTF-8 is an Io failure here, so such a file is left in place rather than moved aside.
  if (!wire::is_valid_utf8(text)) return Err{io(std::string(kNotUtf8))};
  return text;
}

}  // namespace

// Only UnsupportedVersion uses found. The return after the switch covers a kind value outside the
// enumerators.
std::string BookmarkError::text() const {
  switch (kind) {
    case Kind::NoConfigDir: return "no config directory available";
    case Kind::Io: return fmt::format("bookmark I/O: {}", detail);
    case Kind::Parse: return fmt::format("bookmark parse: {}", detail);
    case Kind::Serialize: return fmt::format("bookmark serialize: {}", detail);
    case Kind::UnsupportedVersion:
      return fmt::format("bookmark file version {} unsupported (expected {})", found, kBookmarkVersion);
    case Kind::Invalid: return fmt::format("bookmark invalid: {}", detail);
  }
  return "bookmark error";
}

BookmarkEnv system_bookmark_env() {
  BookmarkEnv env;
  env.getenv = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
  env.passwd_home = []() -> std::optional<std::string> {
    std::array<char, 512> buf{};
    struct passwd pw {};
    struct passwd* found = nullptr;
    // The lookup uses the real user id and a 512-byte buffer; a nonzero return, no entry or a null
    // directory gives none.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_dir) {
      return std::nullopt;
    }
    std::string home = found->pw_dir;
    if (home.empty()) return std::nullopt;
    return home;
  };
  env.clock = &Clock::system();
  return env;
}

std::optional<std::filesystem::path> bookmark_path(const BookmarkEnv& env) {
  std::optional<std::filesystem::path> config;
  // A relative XDG_CONFIG_HOME such as "cfg" is passed over for the home directory, and an empty
  // HOME falls back to the password database.
  if (auto xdg = env.getenv("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    config = std::filesystem::path(*xdg);
  } else {
    std::optional<std::string> home = env.getenv("HOME");
    if (!home || home->empty()) home = env.passwd_home();
    if (home && !home->empty()) config = std::filesystem::path(*home) / ".config";
  }
  if (!config) return std::nullopt;
  // HOME=/home/u with no usable XDG_CONFIG_HOME gives /home/u/.config/qel-drox/bookmarks.toml.
  return *config / "qel-drox" / "bookmarks.toml";
}

Result<BookmarkFile, std::string> parse_bookmark_file(std::string_view text) {
  // A TOML file is UTF-8. The reader's own answer to a broken sequence inside a literal string
  // reads outside its buffer, so such a text never reaches it.
  if (!wire::is_valid_utf8(text)) return Err{std::string(kNotUtf8)};
  // A limit breach returns its text without calling the reader.
  if (auto breach = beyond_reader_limits(text)) return Err{std::move(*breach)};
  toml::value root;
  try {
    std::istringstream in{std::string(text)};
    root = toml::parse<toml::discard_comments>(in, "bookmarks.toml");
  } catch (const toml::exception& e) {
    const toml::source_location& at = e.location();
    // A reader exception gives its first line plus the line and column of its source location; any
    // other standard exception gives only its first line.
    return Err{fmt::format("{} at line {} column {}", reader_message(e.what()), at.line(), at.column())};
  } catch (const std::exception& e) {
    return Err{reader_message(e.what())};
  }
  if (!root.is_table()) return Err{wrong_type(root, "document", "a table")};
  return read_document(root.as_table());
}

Result<std::filesystem::path, std::string> move_aside(const std::filesystem::path& path, uint64_t wall_ms) {
  std::filesystem::path candidate = path;
  // replace_extension swaps ".toml" and adds the dot: bookmarks.toml with wall_ms 42 first tries
  // bookmarks.toml.corrupt-42.
  candidate.replace_extension(fmt::format("toml.corrupt-{}", wall_ms));
  for (uint32_t counter = 1;; ++counter) {
    const int err = wire::rename_no_replace(path.c_str(), candidate.c_str());
    if (err == 0) return candidate;
    // Counter 1 tries the base name and each later counter n tries suffix n-1, so the base and -1
    // through -999 are tried; a clash at -999 (counter 1000) ends the loop, as does any error
    // other than EEXIST at once.
    if (err != EEXIST || counter > kMaxCorruptCounter) return Err{wire::os_error_text(err)};
    candidate = path;
    candidate.replace_extension(fmt::format("toml.corrupt-{}-{}", wall_ms, counter));
  }
}

Result<BookmarkStore, BookmarkError> try_load_bookmarks(const BookmarkEnv& env) {
  auto path = bookmark_path(env);
  if (!path) return Err{BookmarkError{BookmarkError::Kind::NoConfigDir}};
  BookmarkStore store;
  store.location = *path;
  // A path stat cannot see gives an empty store that still records its location.
  if (!metadata_readable(*path)) return store;
  auto read = read_text(*path);
  if (!read) return Err{read.error()};
  auto file = parse_bookmark_file(*read);
  if (!file) {
    // Milliseconds since the Unix epoch from the wall clock, or 0 without a clock.
    const uint64_t wall_ms = env.clock ? unix_nanos(env.clock->wall()) / 1'000'000 : 0;
    // A moved-aside file gives the empty store with its location; only a failed move reports the
    // parse error.
    if (move_aside(*path, wall_ms)) return store;
    return Err{BookmarkError{BookmarkError::Kind::Parse, fmt::format("{}: {}", path->string(), file.error())}};
  }
  // The version is checked only after a successful parse, so a well-formed file of another version
  // is reported and left in place.
  if (file->version != kBookmarkVersion) {
    return Err{BookmarkError{BookmarkError::Kind::UnsupportedVersion, {}, file->version}};
  }
  store.clusters = std::move(file->clusters);
  return store;
}

BookmarkStore load_bookmarks(const BookmarkEnv& env, int err_fd) {
  auto loaded = try_load_bookmarks(env);
  if (loaded) return std::move(*loaded);
  write_ignoring_errors(err_fd, fmt::format("[drox] bookmark store: {} — using empty store\n", loaded.error().text()));
  return BookmarkStore{};
}

BookmarkStore load_bookmarks() { return load_bookmarks(system_bookmark_env()); }

std::vector<Bookmark> cluster_picker_rows(const BookmarkStore& store) {
  std::vector<Bookmark> rows = store.clusters;
  // stable_sort keeps file order among entries with equal pinned and name: pinned b, unpinned a,
  // pinned a sort as pinned a, pinned b, unpinned a.
  std::stable_sort(rows.begin(), rows.end(), [](const Bookmark& a, const Bookmark& b) {
    if (a.pinned != b.pinned) return a.pinned;
    return a.name < b.name;
  });
  return rows;
}

}  // namespace qel::drox

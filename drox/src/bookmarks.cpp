#include "drox/src/bookmarks.hpp"

#include "drox/src/command_line.hpp"
#include "wire/src/os_error.hpp"
#include "wire/src/utf8.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <limits>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qel::drox {
namespace {

constexpr std::string_view kExpectedBookmarkArray = "struct Bookmark with 4 elements";

std::string type_name(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "datetime";
    case toml::node_type::array: return "array";
    case toml::node_type::table: return "table";
    default: return "none";
  }
}

std::string wrong_type(const toml::node& n, std::string_view key, std::string_view expected) {
  return fmt::format("invalid type: {} for key `{}`, expected {}", type_name(n), key, expected);
}

Result<std::string, std::string> text_value(const toml::node& n, std::string_view key) {
  if (const auto* s = n.as_string()) return s->get();
  return Err{wrong_type(n, key, "a string")};
}

Result<bool, std::string> bool_value(const toml::node& n, std::string_view key) {
  if (const auto* b = n.as_boolean()) return b->get();
  return Err{wrong_type(n, key, "a boolean")};
}

Result<Bookmark, std::string> bookmark_from_table(const toml::table& t) {
  Bookmark b;
  const toml::node* name = t.get("name");
  if (!name) return Err{std::string("missing field `name`")};
  auto n = text_value(*name, "name");
  if (!n) return Err{n.error()};
  b.name = std::move(*n);
  const toml::node* endpoint = t.get("endpoint");
  if (!endpoint) return Err{std::string("missing field `endpoint`")};
  auto e = text_value(*endpoint, "endpoint");
  if (!e) return Err{e.error()};
  b.endpoint = std::move(*e);
  if (const toml::node* id = t.get("default_identity")) {
    auto v = text_value(*id, "default_identity");
    if (!v) return Err{v.error()};
    b.default_identity = std::move(*v);
  }
  if (const toml::node* pinned = t.get("pinned")) {
    auto v = bool_value(*pinned, "pinned");
    if (!v) return Err{v.error()};
    b.pinned = *v;
  }
  return b;
}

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
  if (const toml::node* version = root.get("version")) {
    const auto* i = version->as_integer();
    if (!i) return Err{wrong_type(*version, "version", "u32")};
    const int64_t v = i->get();
    if (v < 0 || v > int64_t{std::numeric_limits<uint32_t>::max()}) {
      return Err{fmt::format("invalid value: integer `{}` for key `version`, expected u32", v)};
    }
    file.version = static_cast<uint32_t>(v);
  }
  if (const toml::node* clusters = root.get("cluster")) {
    const auto* list = clusters->as_array();
    if (!list) return Err{wrong_type(*clusters, "cluster", "a sequence")};
    for (const toml::node& entry : *list) {
      Result<Bookmark, std::string> b = Err{std::string()};
      if (const auto* t = entry.as_table()) {
        b = bookmark_from_table(*t);
      } else if (const auto* a = entry.as_array()) {
        b = bookmark_from_array(*a);
      } else {
        return Err{wrong_type(entry, "cluster", "struct Bookmark")};
      }
      if (!b) return Err{b.error()};
      file.clusters.push_back(std::move(*b));
    }
  }
  return file;
}

bool metadata_readable(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Renames `from` to `to` unless `to` exists (EEXIST then). Filesystems without the no-replace
// rename get a hard link and an unlink, which refuses an existing name just the same.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  if (::unlink(from.c_str()) != 0) return errno;
  return 0;
}

Result<std::string, BookmarkError> read_text(const std::filesystem::path& path) {
  auto io = [&](std::string what) {
    return BookmarkError{BookmarkError::Kind::Io, fmt::format("read {}: {}", path.string(), what)};
  };
  // Non-blocking, so a FIFO in the file's place reads as empty instead of holding start-up.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Err{io(wire::os_error_text(errno))};
  std::string text;
  std::array<char, 8192> chunk{};
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Err{io(wire::os_error_text(err))};
    }
    if (n == 0) break;
    text.append(chunk.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  if (!wire::is_valid_utf8(text)) return Err{io("stream did not contain valid UTF-8")};
  return text;
}

}  // namespace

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
  if (auto xdg = env.getenv("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    config = std::filesystem::path(*xdg);
  } else {
    std::optional<std::string> home = env.getenv("HOME");
    if (!home || home->empty()) home = env.passwd_home();
    if (home && !home->empty()) config = std::filesystem::path(*home) / ".config";
  }
  if (!config) return std::nullopt;
  return *config / "qel-drox" / "bookmarks.toml";
}

Result<BookmarkFile, std::string> parse_bookmark_file(std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return Err{fmt::format("{} at line {} column {}", e.description(), at.line, at.column)};
  }
  return read_document(root);
}

Result<std::filesystem::path, std::string> move_aside(const std::filesystem::path& path, uint64_t wall_ms) {
  std::filesystem::path candidate = path;
  candidate.replace_extension(fmt::format("toml.corrupt-{}", wall_ms));
  for (uint32_t counter = 1;; ++counter) {
    const int err = rename_no_replace(path, candidate);
    if (err == 0) return candidate;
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
  if (!metadata_readable(*path)) return store;
  auto text = read_text(*path);
  if (!text) return Err{text.error()};
  auto file = parse_bookmark_file(*text);
  if (!file) {
    const uint64_t wall_ms = env.clock ? unix_nanos(env.clock->wall()) / 1'000'000 : 0;
    if (move_aside(*path, wall_ms)) return store;
    return Err{BookmarkError{BookmarkError::Kind::Parse, fmt::format("{}: {}", path->string(), file.error())}};
  }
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
  std::stable_sort(rows.begin(), rows.end(), [](const Bookmark& a, const Bookmark& b) {
    if (a.pinned != b.pinned) return a.pinned;
    return a.name < b.name;
  });
  return rows;
}

}  // namespace qel::drox

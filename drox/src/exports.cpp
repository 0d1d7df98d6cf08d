/*
 * Turns what the LOGS, AUDIT, BLOBS and FAILURES tabs show into text lines and writes them to a
 * newly created file, then reports the outcome as an export result box. Each export_* function
 * copies its ring, or the paused log copy, and filters and formats the rows through the matching
 * *_export_lines function. It then hands the lines to write_export. write_export creates the file
 * through create_export_file, streams the lines through ExportFile's buffer and flushes, and on
 * any error unlinks the file. export_tab dispatches through the tab registry's export_view hook.
 */
#include "drox/src/exports.hpp"

#include "drox/src/app.hpp"
#include "drox/src/search.hpp"
#include "drox/src/tabs/audit.hpp"
#include "drox/src/tabs/failures.hpp"
#include "drox/src/tabs/logs.hpp"
#include "drox/src/tabs/registry.hpp"
#include "wire/src/os_error.hpp"
#include "wire/src/utf8.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace qel::drox {
namespace {

// When the buffer reaches this many bytes, write flushes it. A smaller export reaches the file
// only at the final flush in write_export.
constexpr size_t kWriteBuffer = 8192;
// The bare name is tried first, then suffixes 1 to 99, so 100 names in all before creation gives
// up.
constexpr int kMaxCollisions = 99;

// Joins operator ids as lowercase hex separated by commas; for example {255, 16} gives
// "0xff,0x10". An empty list gives an em dash.
std::string ids_text(const std::vector<uint64_t>& ids) {
  if (ids.empty()) return "—";
  std::string out;
  for (uint64_t id : ids) {
    if (!out.empty()) out += ",";
    out += fmt::format("0x{:x}", id);
  }
  return out;
}

// Gives a short target text for each admin command kind listed here; any other kind falls through
// to the visit below.
std::string audit_target_text(const grivix::AdminEvent& command) {
  namespace admin = grivix::admin;
  const auto& body = command.body;
  if (const auto* d = std::get_if<admin::DropReplicas>(&body)) {
    return fmt::format("0x{:x} chains={}", d->node, d->chains.size());
  }
  if (const auto* f = std::get_if<admin::FreezeCluster>(&body)) return fmt::format("ttl={}s", f->ttl.secs());
  if (std::holds_alternative<admin::ThawCluster>(body)) return "cluster";
  if (std::holds_alternative<admin::FlushAvoidLists>(body)) return "avoid-lists";
  if (const auto* e = std::get_if<admin::ForceEvictReplica>(&body)) {
    return fmt::format("chain=0x{:x} victim=0x{:x}", e->chain, e->victim);
  }
  if (const auto* r = std::get_if<admin::ForceRestartDaemon>(&body)) return fmt::format("daemon=0x{:x}", r->daemon.id);
  if (const auto* c = std::get_if<admin::ForceCutover>(&body)) {
    return fmt::format("chain=0x{:x} target=0x{:x}", c->chain, c->target);
  }
  if (const auto* k = std::get_if<admin::KillMigration>(&body)) return fmt::format("migration=0x{:x}", k->migration);
  // For any remaining command type, prints its node field in hex when the type has one, decided at
  // compile time by the requires-expression; otherwise prints a dash.
  return std::visit(
      [](const auto& cmd) -> std::string {
        if constexpr (requires { cmd.node; }) {
          return fmt::format("0x{:x}", cmd.node);
        } else {
          return "—";
        }
      },
      body);
}

// With both ids present, node 0x1 and daemon 0x2 give "0x1/0x2". A daemon alone gets the "daemon."
// prefix so it cannot be read as a node; with neither id the result is a dash.
std::string log_source_text(const LogLine& row) {
  if (row.node && row.daemon) return fmt::format("0x{:x}/0x{:x}", *row.node, *row.daemon);
  if (row.daemon) return fmt::format("daemon.0x{:x}", *row.daemon);
  if (row.node) return fmt::format("0x{:x}", *row.node);
  return "—";
}

}  // namespace

// Walks the text one UTF-8 character at a time and copies each printable character's original
// bytes, so output length stays close to input length.
std::string sanitize_export_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = pos;
    const auto c = wire::next_utf8_char(text, pos);
    if (!c) {
      out += '?';  // not UTF-8: one byte at a time
      ++pos;
      continue;
    }
    if (*c == U'\t' || *c == U'\n' || *c == U'\r') {
      out += ' ';
    } else if (*c < 0x20 || (*c >= 0x7F && *c <= 0x9F)) {
      out += '?';
    } else {
      // Appends the exact input bytes of the character rather than re-encoding the decoded code
      // point.
      out.append(text.substr(start, pos - start));
    }
  }
  return out;
}

// Seconds are floored, so a fraction never rounds up to the next second. The time part uses
// hyphens instead of colons, which keeps the stamp usable in a file name.
std::string export_stamp(WallTime t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// Leaves the source with fd -1 so its destructor closes nothing; the buffer moves with the file.
ExportFile::ExportFile(ExportFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {}

ExportFile::~ExportFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Returns an error text only when the buffer reached the threshold and the flush it triggered
// failed.
std::optional<std::string> ExportFile::write(std::string_view text) {
  buffer_.append(text);
  if (buffer_.size() < kWriteBuffer) return std::nullopt;
  return flush();
}

// Loops over partial writes and retries on EINTR. On another error it drops only the bytes already
// written, keeps the unwritten tail in the buffer and returns the OS error text. On success it
// empties the buffer.
std::optional<std::string> ExportFile::flush() {
  size_t done = 0;
  while (done < buffer_.size()) {
    const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      buffer_.erase(0, done);
      return wire::os_error_text(err);
    }
    done += static_cast<size_t>(n);
  }
  buffer_.clear();
  return std::nullopt;
}

// The directory is place.dir, else the current directory. When even that lookup fails, the bare
// relative name is opened. For tag "logs" the names tried are drox-logs-{stamp}.txt, then
// drox-logs-{stamp}-1.txt, and so on.
Result<ExportFile, std::string> create_export_file(std::string_view tag, const ExportPlace& place) {
  const std::string stamp = export_stamp(place.clock->wall());
  const std::string base = fmt::format("drox-{}-{}", tag, stamp);
  std::optional<std::filesystem::path> dir = place.dir;
  if (!dir) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (!ec) dir = cwd;
  }
  for (int n = 0; n <= kMaxCollisions; ++n) {
    const std::string name = n == 0 ? base + ".txt" : fmt::format("{}-{}.txt", base, n);
    const std::string path = dir ? (*dir / name).string() : name;
    // O_EXCL with O_CREAT never follows a link and never opens an existing file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) return ExportFile(path, fd);
    // Only EEXIST moves on to the next suffix; any other open failure ends creation at once with
    // that path and error.
    if (errno != EEXIST) return Err{fmt::format("create {}: {}", path, wire::os_error_text(errno))};
  }
  // Reached only after all 100 names already existed.
  return Err{fmt::format("create {}: too many collisions", base)};
}

ExportResultModal write_export(std::string_view label, std::string_view tag, std::span<const std::string> lines,
                               const ExportPlace& place) {
  ExportResultModal result;
  result.tab = std::string(label);
  auto file = create_export_file(tag, place);
  // A creation failure returns a box with just the tab label and the error; path and rows stay
  // unset.
  if (!file) {
    result.error = file.error();
    return result;
  }
  std::optional<std::string> error;
  for (const std::string& line : lines) {
    // Stops at the first failed write; the remaining lines are not attempted.
    if (auto e = file->write(line)) {
      error = fmt::format("write: {}", *e);
      break;
    }
  }
  // The final flush writes whatever stayed below the 8192-byte threshold, so it is needed even
  // when no write failed.
  if (!error) {
    if (auto e = file->flush()) error = fmt::format("flush: {}", *e);
  }
  if (error) {
    // Nothing half-written stays behind: the file is ours (created exclusively just now).
    ::unlink(file->path().c_str());
    result.error = std::move(error);
    return result;
  }
  result.path = file->path();
  // Equals the number of exported rows, because each *_export_lines function emits exactly one
  // line per row it keeps.
  result.rows = lines.size();
  return result;
}

// Filtering goes through the logs tab's log_line_passes with the level selector and the lowercased
// search, so the file holds what the tab filters. Only the message is sanitized.
std::vector<std::string> logs_export_lines(std::span<const LogLine> rows, uint8_t selector, std::string_view search) {
  const std::string needle = ascii_lower(search);
  std::vector<std::string> out;
  for (const LogLine& row : rows) {
    if (!tabs::log_line_passes(row, selector, needle)) continue;
    out.push_back(fmt::format("{}  {}  {}  {}\n", tabs::log_time_of_day(row.ts_ms), tabs::log_level_name(row.level),
                              log_source_text(row), sanitize_export_text(row.message)));
  }
  return out;
}

std::vector<std::string> audit_export_lines(std::span<const AuditRow> rows, bool ice_only,
                                            std::optional<uint64_t> limit, std::string_view search) {
  std::vector<std::string> out;
  // Row selection by ice_only, limit and search is delegated to the audit tab's select_audit_rows,
  // so the export follows the tab's own selection.
  for (const AuditRow& row : tabs::select_audit_rows(rows, ice_only, limit, search)) {
    out.push_back(fmt::format("seq={:>5}  ts_ms={}  {}  op={}  cmd={}  target={}\n", row.seq, row.ts_ms,
                              tabs::audit_outcome_name(row.outcome), ids_text(row.operators),
                              tabs::audit_command_name(row.command), audit_target_text(row.command)));
  }
  return out;
}

std::vector<std::string> blobs_export_lines(std::span<const BlobRow> rows, std::string_view search) {
  const std::string needle = ascii_lower(search);
  std::vector<std::string> out;
  for (const BlobRow& row : rows) {
    // The search is lowercased but the hash is compared as held, and an empty search keeps every
    // row.
    if (!needle.empty() && row.hash.find(needle) == std::string::npos) continue;
    out.push_back(fmt::format("hash={}  ref={}  pin={}  first_seen_ms={}  last_seen_ms={}\n",
                              sanitize_export_text(row.hash), row.ref_count, row.pinned ? 1 : 0, row.first_seen_ms,
                              row.last_seen_ms));
  }
  return out;
}

std::vector<std::string> failures_export_lines(std::span<const FailureRow> rows, std::string_view search) {
  std::vector<std::string> out;
  // Both filtering and order come from the failures tab's failures_newest_first rather than from
  // ring order.
  for (const FailureRow& row : tabs::failures_newest_first(rows, search)) {
    out.push_back(fmt::format("seq={:>5}  ts_ms={}  source={}  reason={}\n", row.seq, row.ts_ms,
                              sanitize_export_text(row.source), sanitize_export_text(row.reason)));
  }
  return out;
}

void export_logs(App& app, const ExportPlace& place) {
  // While the logs are paused, exports the paused copy the tab is showing instead of the live
  // ring.
  const std::vector<LogLine> rows = app.logs_paused ? *app.logs_paused : app.parts().rings.logs->copy();
  const auto lines = logs_export_lines(rows, app.logs_level, app.logs_search);
  app.modal = write_export("LOGS", "logs", lines, place);
}

void export_audit(App& app, const ExportPlace& place) {
  const auto rows = app.parts().rings.audit->copy();
  const auto lines = audit_export_lines(rows, app.audit_ice_only, app.audit_limit, app.audit_search);
  app.modal = write_export("AUDIT", "audit", lines, place);
}

void export_blobs(App& app, const ExportPlace& place) {
  const auto rows = app.parts().rings.blobs->copy();
  const auto lines = blobs_export_lines(rows, app.blobs_search);
  app.modal = write_export("BLOBS", "blobs", lines, place);
}

void export_failures(App& app, const ExportPlace& place) {
  const auto rows = app.parts().rings.failures->copy();
  const auto lines = failures_export_lines(rows, app.failures_search);
  app.modal = write_export("FAILURES", "failures", lines, place);
}

// A tab with no descriptor or no export_view hook exports nothing. The hook receives only the app,
// so the export_* defaults apply.
void export_tab(App& app, Tab tab) {
  const tabs::TabDescriptor* d = tabs::find_tab(tab);
  if (d != nullptr && d->export_view != nullptr) d->export_view(app);
}

}  // namespace qel::drox

#pragma once
// Exports: what the LOGS, AUDIT, BLOBS and FAILURES tabs show, written one line per row to a new
// text file "drox-{tag}-{UTC stamp}.txt" in the current directory, after which the export result
// box opens with the file and its row count or with the reason it failed.
//
// The file is created exclusively: an existing file or link of that name is never opened,
// followed or replaced; on a clash "-1" to "-99" go before ".txt", then the export fails ("create
// drox-{tag}-{stamp}: too many collisions"). Names are built from the fixed tag and the clock
// only. Writes go through an 8192-byte buffer; a write or flush error ends the export, and the
// partial file is removed, so a failed export leaves nothing behind. Free text (log messages,
// failure sources and reasons, blob hashes) is sanitized: tab, line feed and carriage return
// become a blank, other control characters (C0, DEL, C1) "?".
//
// Exports run on the UI thread and block it while they write. Each takes its ring's lock only to
// copy it.

#include "drox/src/modal.hpp"
#include "drox/src/rings.hpp"
#include "drox/src/tab.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel::drox {

class App;

std::string sanitize_export_text(std::string_view text);

// "%Y-%m-%dT%H-%M-%SZ" of a wall time, in UTC.
std::string export_stamp(WallTime t);

// Where and when an export writes: the directory (none: the current directory, or the bare name
// when that cannot be found) and the clock that stamps the name.
struct ExportPlace {
  std::optional<std::filesystem::path> dir;
  const Clock* clock = &Clock::system();
};

// A created export file, open for writing through its buffer. Closes the file when dropped.
class ExportFile {
 public:
  ExportFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ExportFile(ExportFile&& other) noexcept;
  ExportFile& operator=(ExportFile&&) = delete;
  ~ExportFile();

  const std::string& path() const { return path_; }
  // Buffers `text`, writing the buffer out once it holds 8192 bytes. Returns the error text.
  std::optional<std::string> write(std::string_view text);
  std::optional<std::string> flush();

 private:
  std::string path_;
  int fd_ = -1;
  std::string buffer_;
};

Result<ExportFile, std::string> create_export_file(std::string_view tag, const ExportPlace& place);

// Writes `lines` to a new file for `tag` and gives the outcome as the export result box holds it,
// under `label`.
ExportResultModal write_export(std::string_view label, std::string_view tag, std::span<const std::string> lines,
                               const ExportPlace& place);

// The lines of each export, from the rows as the rings hold them (oldest first).
std::vector<std::string> logs_export_lines(std::span<const LogLine> rows, uint8_t selector, std::string_view search);
std::vector<std::string> audit_export_lines(std::span<const AuditRow> rows, bool ice_only,
                                            std::optional<uint64_t> limit, std::string_view search);
std::vector<std::string> blobs_export_lines(std::span<const BlobRow> rows, std::string_view search);
std::vector<std::string> failures_export_lines(std::span<const FailureRow> rows, std::string_view search);

// Each writes its tab's file and opens the export result box in `app.modal`.
void export_logs(App& app, const ExportPlace& place = {});
void export_audit(App& app, const ExportPlace& place = {});
void export_blobs(App& app, const ExportPlace& place = {});
void export_failures(App& app, const ExportPlace& place = {});
// The export of `tab` (LOGS, AUDIT, BLOBS or FAILURES) into the current directory; any other tab
// exports nothing.
void export_tab(App& app, Tab tab);

}  // namespace qel::drox

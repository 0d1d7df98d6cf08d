// Exports in a temporary directory: file names and collisions, exclusive creation, the four line
// formats with their filters and order, sanitizing, an empty export, and a write error that leaves
// no partial file.

#include "drox/src/app.hpp"
#include "drox/src/exports.hpp"
#include "drox/src/tabs/audit.hpp"
#include "tests/support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/resource.h>

namespace qel::drox {
inline namespace QEL_TEST_LOCAL {

namespace fs = std::filesystem;
namespace admin = grivix::admin;

// 2026-12-11T07:05:24.250Z
const WallTime kWall{std::chrono::milliseconds(1'796'972'724'250)};
// The expected export_stamp of kWall: the same instant as the comment above, with '-' in place of
// ':' and no milliseconds.
constexpr const char* kStamp = "2026-12-11T07-05-24Z";

// ManualClock pins the wall time, so every file name carries kStamp. place() stores a pointer to
// that clock, so the fixture must outlive each place.
struct ExportFixture {
  qel::test::TempDir dir;
  ManualClock clock{MonoTime{}, kWall};
  ExportPlace place() { return ExportPlace{fs::path(dir.path()), &clock}; }
  // For example, tag "logs" with suffix "-1" gives "drox-logs-2026-12-11T07-05-24Z-1.txt".
  std::string name(const std::string& tag, const std::string& suffix = "") const {
    return fmt::format("drox-{}-{}{}.txt", tag, kStamp, suffix);
  }
  std::string read(const std::string& file) const {
    // Read in binary mode so the newlines are compared byte for byte.
    std::ifstream in(dir / file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};


// The first write takes the bare name, and the second collides and takes "-1". With "-2" through
// "-99" also present, the next write fails with "too many collisions" and leaves every existing
// file untouched.
TEST(ExportFiles, NamesCollisionsAndTooMany) {
  ExportFixture fx;
  EXPECT_EQ(export_stamp(kWall), kStamp);
  const std::vector<std::string> one = {"a\n"};
  const auto first = write_export("LOGS", "logs", one, fx.place());
  ASSERT_FALSE(first.error) << *first.error;
  EXPECT_EQ(first.path, fx.dir / fx.name("logs"));
  EXPECT_EQ(first.rows, 1u);
  EXPECT_EQ(first.tab, "LOGS");
  const auto second = write_export("LOGS", "logs", one, fx.place());
  EXPECT_EQ(second.path, fx.dir / fx.name("logs", "-1"));
  for (int n = 2; n <= 99; ++n) std::ofstream(fx.dir / fx.name("logs", "-" + std::to_string(n))) << "keep";
  const auto full = write_export("LOGS", "logs", one, fx.place());
  ASSERT_TRUE(full.error);
  EXPECT_EQ(*full.error, fmt::format("create drox-logs-{}: too many collisions", kStamp));
  EXPECT_EQ(fx.read(fx.name("logs", "-99")), "keep");
  EXPECT_EQ(fx.read(fx.name("logs")), "a\n");
}

// A link at the bare name (to a real file) and a dangling link at "-1" both count as taken, so the
// export lands on "-2". The linked file keeps its text, and the dangling target is not created.
TEST(ExportFiles, NeverFollowsOrReplacesALink) {
  ExportFixture fx;
  qel::test::TempDir elsewhere;
  const fs::path target = fs::path(elsewhere.path()) / "victim";
  std::ofstream(target) << "precious";
  fs::create_symlink(target, fx.dir / fx.name("audit"));
  fs::create_symlink(fs::path(elsewhere.path()) / "absent", fx.dir / fx.name("audit", "-1"));
  const std::vector<std::string> one = {"x\n"};
  const auto result = write_export("AUDIT", "audit", one, fx.place());
  ASSERT_FALSE(result.error);
  EXPECT_EQ(result.path, fx.dir / fx.name("audit", "-2"));
  std::ifstream in(target);
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "precious");
  EXPECT_FALSE(fs::exists(fs::path(elsewhere.path()) / "absent"));
}

TEST(ExportFiles, AnEmptyExportIsAnEmptyFile) {
  ExportFixture fx;
  // An empty line list still creates the file, zero bytes long, with rows 0.
  const auto result = write_export("BLOBS", "blobs", {}, fx.place());
  ASSERT_FALSE(result.error);
  EXPECT_EQ(result.rows, 0u);
  EXPECT_TRUE(fs::exists(result.path));
  EXPECT_EQ(fs::file_size(result.path), 0u);
}

TEST(ExportFiles, AWriteErrorLeavesNoPartialFile) {
  ExportFixture fx;
  // 20,000 bytes against a 10,000-byte RLIMIT_FSIZE, so a write fails partway through the file.
  std::vector<std::string> lines(200, std::string(99, 'x') + "\n");  // 20,000 bytes
  // With SIGXFSZ ignored, exceeding the limit makes the write return an error instead of killing
  // the test process.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  small.rlim_cur = 10'000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto result = write_export("LOGS", "logs", lines, fx.place());
  ::setrlimit(RLIMIT_FSIZE, &old);
  // The limit and handler are restored before any ASSERT, so a failure cannot leave them set for
  // later tests.
  std::signal(SIGXFSZ, old_handler);
  ASSERT_TRUE(result.error);
  // The error text starts with "write: " followed by the system message. No path is reported, and
  // the directory is empty, so the partly written file was removed.
  EXPECT_EQ(result.error->rfind("write: File too large", 0), 0u) << *result.error;
  EXPECT_TRUE(result.path.empty());
  EXPECT_FALSE(fs::exists(fx.dir / fx.name("logs")));
  EXPECT_TRUE(fs::is_empty(fx.dir.path()));
}

TEST(ExportText, Sanitizing) {
  // Tab, newline and CR become spaces. Other C0 controls, DEL, C1 controls (U+0085, bytes C2 85)
  // and invalid bytes become '?'. Valid multi-byte UTF-8 passes through unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"a\tb\nc\rd", "a b c d"},
      {"bell\x07!", "bell?!"},
      {"del\x7f", "del?"},
      {"c1\xc2\x85x", "c1?x"},
      {"ok ▶ é", "ok ▶ é"},
      {"bad\xff", "bad?"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_export_text(in), out);
}

TEST(ExportLines, LogsWithLevelSearchAndSources) {
  auto line = [](uint8_t level, std::string msg, std::optional<uint64_t> node, std::optional<uint64_t> daemon) {
    LogLine l;
    l.level = level;
    l.message = std::move(msg);
    l.node = node;
    l.daemon = daemon;
    // ((9*60+5)*60+3)*1000 + 7 = 32703007 ms, printed as 09:05:03.007.
    l.ts_ms = ((9 * 60 + 5) * 60 + 3) * 1000ull + 7;
    return l;
  };
  const std::vector<LogLine> rows = {line(2, "tab\there\x07", 0x1, 0x2a), line(2, "x", std::nullopt, 0x2a),
                                     line(4, "y", 0x1, std::nullopt), line(2, "z", std::nullopt, std::nullopt),
                                     line(1, "debug", 0x1, std::nullopt)};
  // Minimum level 2 drops the level-1 line; level 2 prints INFO and level 4 prints ERROR. The
  // source column reads "0x1/0x2a" with both ids, "daemon.0x2a" with a daemon only, "0x1" with a
  // node only, and "—" with neither.
  EXPECT_EQ(logs_export_lines(rows, 2, ""),
            (std::vector<std::string>{"09:05:03.007  INFO   0x1/0x2a  tab here?\n", "09:05:03.007  INFO   daemon.0x2a  x\n",
                                      "09:05:03.007  ERROR  0x1  y\n", "09:05:03.007  INFO   —  z\n"}));
  // The search ignores case and matches the source text: only the two lines with daemon 0x2a
  // contain it.
  EXPECT_EQ(logs_export_lines(rows, 2, "0X2A").size(), 2u);
  EXPECT_EQ(logs_export_lines(rows, 1, "").size(), 5u);
}

TEST(ExportLines, AuditNewestFirstWithLimitAndTargets) {
  std::vector<AuditRow> rows;
  for (uint64_t i = 1; i <= 40; ++i) {
    AuditRow r;
    r.seq = i;
    r.ts_ms = 1000 + i;
    r.command.body = admin::Cordon{i};
    r.outcome = grivix::AuditOutcome::accepted();
    r.operators = {0xab, 0xcd};
    rows.push_back(r);
  }
  // Rows come out newest first, and the limit of 25 keeps seq 40 down to seq 16. Seq is
  // right-aligned to width 5. The cordon target prints in hex, so 40 becomes 0x28.
  const auto limited = audit_export_lines(rows, false, 25, "");
  ASSERT_EQ(limited.size(), 25u);
  EXPECT_EQ(limited.front(), "seq=   40  ts_ms=1040  Accepted  op=0xab,0xcd  cmd=cordon  target=0x28\n");
  EXPECT_EQ(limited.back().substr(0, 10), "seq=   16 ");

  // Each command kind has its own target text. DropReplicas shows only the count of chains, and
  // FreezeCluster shows only the whole seconds of its TTL.
  const std::pair<grivix::AdminEvent::Body, std::string> targets[] = {
      {admin::DropReplicas{0x5, {1, 2}}, "0x5 chains=2"},
      {admin::FreezeCluster{wire::Duration(60, 5)}, "ttl=60s"},
      {admin::ThawCluster{}, "cluster"},
      {admin::FlushAvoidLists{}, "avoid-lists"},
      {admin::ForceEvictReplica{0x7f, 0x2}, "chain=0x7f victim=0x2"},
      {admin::ForceRestartDaemon{grivix::DaemonRef{0xbeef, "w"}}, "daemon=0xbeef"},
      {admin::ForceCutover{0x7f, 0x3}, "chain=0x7f target=0x3"},
      {admin::KillMigration{0xabc}, "migration=0xabc"},
      {admin::ExitMaintenance{0x9}, "0x9"},
  };
  for (const auto& [body, target] : targets) {
    AuditRow r;
    r.seq = 123456;
    r.command.body = body;
    r.outcome = grivix::AuditOutcome::refused("freeze_in_effect", "frozen");
    const auto lines = audit_export_lines(std::vector<AuditRow>{r}, false, std::nullopt, "");
    ASSERT_EQ(lines.size(), 1u);
    // A refused outcome prints as "Rejected", an empty operator list as "—", and the unset
    // timestamp as 0.
    EXPECT_EQ(lines[0], fmt::format("seq=123456  ts_ms=0  Rejected  op=—  cmd={}  target={}\n",
                                    tabs::audit_command_name(r.command), target));
  }
}

TEST(ExportLines, BlobsAndFailures) {
  BlobRow b;
  b.hash = "ab\x01";
  b.ref_count = 2;
  b.pinned = true;
  b.first_seen_ms = 5;
  b.last_seen_ms = 6;
  BlobRow c;
  c.hash = "cd";
  // The hash is sanitized, so \x01 becomes '?'. Pinned prints as 1, and a default row prints every
  // figure as 0.
  EXPECT_EQ(blobs_export_lines(std::vector<BlobRow>{b, c}, ""),
            (std::vector<std::string>{"hash=ab?  ref=2  pin=1  first_seen_ms=5  last_seen_ms=6\n",
                                      "hash=cd  ref=0  pin=0  first_seen_ms=0  last_seen_ms=0\n"}));
  // The blob search ignores case and matches the hash.
  EXPECT_EQ(blobs_export_lines(std::vector<BlobRow>{b, c}, "CD").size(), 1u);

  const std::vector<FailureRow> failures = {{"drain:0x2", "time\nout", 1, 10}, {"exec", "DRAIN refused", 2, 20},
                                            {"exec", "other", 3, 30}};
  // Failures print with the highest seq first, and the newline in a reason becomes a space.
  EXPECT_EQ(failures_export_lines(failures, ""),
            (std::vector<std::string>{"seq=    3  ts_ms=30  source=exec  reason=other\n",
                                      "seq=    2  ts_ms=20  source=exec  reason=DRAIN refused\n",
                                      "seq=    1  ts_ms=10  source=drain:0x2  reason=time out\n"}));
  // "drain" matches both the source "drain:0x2" and the reason "DRAIN refused", so the search
  // covers both fields without regard to case.
  EXPECT_EQ(failures_export_lines(failures, "drain").size(), 2u);
}

// Each export_* call replaces the modal with an ExportResultModal, modal kind 21.
TEST(ExportApp, EachExportOpensTheResultBox) {
  ExportFixture fx;
  AppParts parts;
  LogLine l;
  l.level = 2;
  l.message = "hello";
  parts.rings.logs->push(l);
  App app(std::move(parts), MonoTime{});
  export_logs(app, fx.place());
  ASSERT_TRUE(app.modal);
  EXPECT_EQ(modal_kind(*app.modal), 21u);
  const auto& result = std::get<ExportResultModal>(*app.modal);
  EXPECT_EQ(result.tab, "LOGS");
  EXPECT_EQ(result.rows, 1u);
  // The log line's unset timestamp prints as 00:00:00.000.
  EXPECT_EQ(fx.read(fx.name("logs")), "00:00:00.000  INFO   —  hello\n");
  export_failures(app, fx.place());
  EXPECT_EQ(std::get<ExportResultModal>(*app.modal).tab, "FAILURES");
  export_audit(app, fx.place());
  // The audit ring is empty, so the export reports 0 rows yet still succeeds.
  EXPECT_EQ(std::get<ExportResultModal>(*app.modal).rows, 0u);
  export_blobs(app, fx.place());
  EXPECT_EQ(std::get<ExportResultModal>(*app.modal).tab, "BLOBS");
  EXPECT_TRUE(fs::exists(fx.dir / fx.name("blobs")));
}

// export_tab writes into the current directory. A tab with no export, such as NODES, leaves the
// modal unset.
TEST(ExportApp, ByTabIntoTheCurrentDirectory) {
  qel::test::TempDir dir;
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  App app(AppParts{}, MonoTime{});
  export_tab(app, Tab::Nodes);
  EXPECT_FALSE(app.modal) << "a tab without an export writes nothing";
  export_tab(app, Tab::Failures);
  // The directory is restored before the ASSERTs, so a failure does not strand later tests in the
  // temporary directory.
  fs::current_path(before);
  ASSERT_TRUE(app.modal);
  const auto& result = std::get<ExportResultModal>(*app.modal);
  ASSERT_FALSE(result.error) << *result.error;
  EXPECT_EQ(fs::path(result.path).parent_path(), fs::path(dir.path()));
  EXPECT_TRUE(fs::path(result.path).filename().string().starts_with("drox-failures-"));
  EXPECT_TRUE(fs::exists(result.path));
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::drox

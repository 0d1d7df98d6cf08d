#pragma once
// Kill-and-reopen rounds against real processes, shared by the crash test and the crash soak.
//
// A child process (this program run again with QEL_REDEX_CRASH_CHILD set to "<mode>:<dir>")
// appends to a persistent channel with fsync policy EveryN 1 and, once the background sync that
// covers a batch has finished, reports the channel's next sequence on descriptor kReportFd. The
// parent kills it with SIGKILL at a random moment, then checks the directory:
// - "append": every reported sequence is there with its exact bytes, sequences run from 0 without
//   a hole, nothing fails its checksum, "idx" and "ts" hold one record per event, and the
//   timestamps never go backwards (an event stamped at another event's position would);
// - "compact": the child also keeps at most kCompactKeep events through retention, so it compacts
//   into a new generation after nearly every batch; the manifest must name a whole generation, and
//   the retained events must run without a hole up to at least the last reported sequence;
// - "aside": after half of its batches the child also sets the last 1 to 4 events aside, so the
//   same ranges are set aside again and again; every side file must be whole, and every event it
//   ever reported must be in the log or in a side file with its exact bytes (`missing_events`).
//   Its payloads start with the batch's tag, so each batch's events differ from every other's.
//
// A report is 16 bytes: the batch's first sequence (u64), its count (u32) and its tag (u32, 0 but
// in "aside").
//
// Header-only and free of test frameworks, so that a benchmark program can use it too.

#include "src/adapter/qel/redex/disk.hpp"
#include "src/adapter/qel/redex/recovery.hpp"
#include "src/adapter/qel/redex/side_file.hpp"
#include "src/runtime/runtime.hpp"
#include "wire/src/codec/fixed.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace qel::redex::crash {

inline constexpr const char* kChildEnv = "QEL_REDEX_CRASH_CHILD";
inline constexpr int kReportFd = 77;
inline constexpr uint64_t kCompactKeep = 16;

// The payload every run writes for `seq`: 1 to 700 bytes that depend on the sequence alone, after
// the tag (4 bytes, little-endian) when there is one.
inline std::vector<uint8_t> payload_for(uint64_t seq, uint32_t tag = 0) {
  std::vector<uint8_t> out(1 + (seq * 7919) % 700);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(seq * 131 + i * 7 + (seq >> 8));
  if (tag != 0) {
    uint8_t head[4];
    wire::store_le<uint32_t>(head, tag);
    out.insert(out.begin(), head, head + 4);
  }
  return out;
}

// One batch a child reported durable.
struct Batch {
  uint64_t first = 0;
  uint32_t count = 0;
  uint32_t tag = 0;
};
inline constexpr std::size_t kReportLen = 16;

inline RedexFileConfig child_config(const std::string& mode) {
  RedexFileConfig config;
  config.persistent = true;
  config.fsync = FsyncPolicy::every_n(1);
  if (mode == "compact") config.retention_max_events = kCompactKeep;
  return config;
}

// The child's loop; returns only on a failure (the exit status).
inline int run_child(const std::string& spec) {
  const auto colon = spec.find(':');
  if (colon == std::string::npos) return 10;
  const std::string mode = spec.substr(0, colon);
  const std::string dir = spec.substr(colon + 1);
  runtime::Runtime rt(runtime::RuntimeOptions{1, 4, nullptr});
  auto opened = open_persistent_file(StorageEnv::system(), dir, *wire::validate_channel_name("crash/chan"),
                                     child_config(mode));
  if (!opened) return 11;
  auto file = std::move(*opened);
  std::mt19937_64 rng(static_cast<uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ull);
  // Tags differ from process to process (the pid) and from batch to batch (a counter).
  uint32_t tag = mode == "aside" ? static_cast<uint32_t>(::getpid()) << 12 : 0;
  for (;;) {
    const uint64_t first = file->next_seq();
    const uint64_t count = 1 + rng() % 4;
    if (tag != 0) ++tag;
    std::vector<wire::SharedBytes> batch;
    for (uint64_t s = first; s < first + count; ++s) batch.push_back(wire::SharedBytes::copy_of(payload_for(s, tag)));
    if (!file->append_persistent_batch(first, batch).ok()) return 12;
    if (mode == "compact") file->retention_pass();
    const DiskSegment& disk = *file->disk();
    const uint32_t gen = disk.generation();
    const uint64_t target = disk.len(SegmentFile::Ts);
    while (disk.generation() == gen && disk.durable_ts_len() < target) ::usleep(20);
    uint8_t report[kReportLen];
    wire::store_le<uint64_t>(report, first);
    wire::store_le<uint32_t>(report + 8, static_cast<uint32_t>(count));
    wire::store_le<uint32_t>(report + 12, tag);
    if (::write(kReportFd, report, sizeof report) != sizeof report) return 13;
    if (mode == "aside" && rng() % 2 == 0) {
      const uint64_t next = file->next_seq();
      if (!file->set_aside_from(next - std::min<uint64_t>(next, 1 + rng() % 4)).ok()) return 14;
    }
  }
}

struct Verdict {
  bool ok = true;
  std::string why;
  uint64_t next_seq = 0;
  uint64_t lost = 0;  // reported sequences missing after the reopen
};

// Checks a directory a killed child left; `reported` is the highest next sequence it reported.
inline Verdict verify(const std::string& dir, const std::string& mode, uint64_t reported) {
  Verdict v;
  const auto fail = [&](std::string why) {
    v.ok = false;
    v.why = std::move(why);
    return v;
  };
  StorageEnv& env = StorageEnv::system();
  const auto manifest = read_file_or_empty(env, join_path(dir, std::string(kManifestName)));
  if (!manifest) return fail("manifest unreadable");
  const auto gen = decode_manifest(*manifest);
  if (!gen) return fail("no valid manifest");
  if (!generation_is_complete(env, dir, *gen)) return fail("the manifest names an incomplete generation");

  RedexFileConfig config;
  config.persistent = true;
  auto opened = open_persistent_file(env, dir, *wire::validate_channel_name("crash/chan"), config);
  if (!opened) return fail("reopen failed: " + opened.error().text());
  const auto& file = *opened;
  v.next_seq = file->next_seq();
  if (mode != "aside" && reported > v.next_seq) v.lost = reported - v.next_seq;
  const auto gens = list_generations(env, dir);
  if (!gens || gens->size() != 1) return fail("more than one generation after the reopen");

  const auto index = file->index_snapshot();
  const auto events = file->read_range(0, UINT64_MAX);
  if (events.size() != index.size()) return fail("an event failed its checksum");
  const auto stamps = file->timestamps_snapshot();
  if (stamps.size() != index.size()) return fail("timestamps and index differ in count");
  // Each event keeps its own time: appends, and the times an open gave events whose stamp was
  // lost, only ever move forward.
  for (std::size_t i = 1; i < stamps.size(); ++i) {
    if (stamps[i] < stamps[i - 1]) return fail("timestamps out of step with the index at " + std::to_string(i));
  }
  if (mode == "aside") {
    for (const SideFile& f : file->side_files()) {
      if (f.state != SideFileState::Whole) return fail(f.name + " is " + std::string(side_file_state_text(f.state)));
    }
  }
  const std::string live = generation_dir(dir, file->disk()->generation());
  if (file->disk()->len(SegmentFile::Ts) != 8 * index.size()) return fail("ts does not hold one value per record");
  if (file->disk()->len(SegmentFile::Idx) != kIndexRecordLen * index.size()) return fail("idx holds stray records");
  const uint64_t first = index.empty() ? v.next_seq : index.front().seq;
  if (mode == "append" && first != 0) return fail("the log does not start at 0");
  if (mode == "compact" && v.next_seq - first < std::min(kCompactKeep, reported)) {
    return fail("retention dropped more than it keeps");
  }
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].seq != first + i) return fail("a hole in the sequences");
    if (mode == "aside") continue;  // which batch an event is of: `missing_events`
    const auto want = payload_for(events[i].seq);
    if (events[i].payload.size() != want.size() ||
        std::memcmp(events[i].payload.data(), want.data(), want.size()) != 0) {
      return fail("wrong bytes at seq " + std::to_string(events[i].seq));
    }
  }
  return v;
}

// How many events of `batches` are neither in the channel's log nor in one of its side files with
// their exact bytes (a side file that does not read whole holds nothing here).
inline uint64_t missing_events(const std::string& dir, const std::vector<Batch>& batches) {
  StorageEnv& env = StorageEnv::system();
  std::set<std::pair<uint64_t, std::vector<uint8_t>>> held;
  {
    RedexFileConfig config;
    config.persistent = true;
    auto opened = open_persistent_file(env, dir, *wire::validate_channel_name("crash/chan"), config);
    if (!opened) return UINT64_MAX;
    for (const auto& e : (*opened)->read_range(0, UINT64_MAX)) {
      held.insert({e.seq, std::vector<uint8_t>(e.payload.span().begin(), e.payload.span().end())});
    }
    for (const SideFile& f : (*opened)->side_files()) {
      const auto side = read_side_file(env, join_path(dir, f.name));
      if (!side) continue;
      for (const auto& e : side->events) {
        held.insert({e.seq, std::vector<uint8_t>(e.payload.span().begin(), e.payload.span().end())});
      }
    }
  }
  uint64_t missing = 0;
  for (const Batch& b : batches) {
    for (uint64_t s = b.first; s < b.first + b.count; ++s) missing += held.count({s, payload_for(s, b.tag)}) == 0;
  }
  return missing;
}

struct Round {
  Verdict verdict;
  uint64_t reported = 0;
  std::vector<Batch> batches;  // in the order reported
};

// Starts `argv` (this program, told to run the child) with the child variable set, lets it report
// at least once, kills it after a random pause of up to `max_pause`, and verifies.
inline Round kill_round(const std::vector<std::string>& argv, const std::string& mode, const std::string& dir,
                        std::mt19937_64& rng, std::chrono::microseconds max_pause) {
  Round round;
  const auto failed = [&](std::string why) {
    round.verdict.ok = false;
    round.verdict.why = std::move(why);
    return round;
  };
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return failed("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], kReportFd);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, kChildEnv, std::strlen(kChildEnv)) != 0) env_strings.emplace_back(*e);
  }
  env_strings.push_back(std::string(kChildEnv) + "=" + mode + ":" + dir);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  pid_t child = 0;
  const int spawned = ::posix_spawn(&child, "/proc/self/exe", &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return failed("posix_spawn failed");
  }

  std::vector<uint8_t> pending;
  const auto read_reports = [&](bool wait_first) {
    pollfd pfd{pipe_fds[0], POLLIN, 0};
    if (wait_first && ::poll(&pfd, 1, 60'000) != 1) return false;
    // Reports arrive whole (16 bytes, under the pipe's atomic write size) but a read may end
    // between two: the rest waits in `pending`.
    uint8_t buf[kReportLen * 64];
    for (;;) {
      pfd.revents = 0;
      if (::poll(&pfd, 1, 0) != 1) return true;
      const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
      if (n <= 0) return true;
      pending.insert(pending.end(), buf, buf + n);
      std::size_t at = 0;
      for (; at + kReportLen <= pending.size(); at += kReportLen) {
        const Batch b{wire::load_le<uint64_t>(pending.data() + at), wire::load_le<uint32_t>(pending.data() + at + 8),
                      wire::load_le<uint32_t>(pending.data() + at + 12)};
        round.batches.push_back(b);
        round.reported = std::max(round.reported, b.first + b.count);
      }
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
    }
  };
  const bool reported = read_reports(true);
  if (reported && max_pause.count() > 0) {
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % static_cast<uint64_t>(max_pause.count())));
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  read_reports(false);
  ::close(pipe_fds[0]);
  if (!reported) return failed("the child reported nothing");
  if (!WIFSIGNALED(status)) return failed("the child ended by itself with status " + std::to_string(WEXITSTATUS(status)));
  round.verdict = verify(dir, mode, round.reported);
  return round;
}

}  // namespace qel::redex::crash

#include "tests/support/process_quiet.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace qel::test {

inline namespace QEL_TEST_LOCAL {

// The other threads of the process at one look: each one's id and context switches so far, and
// whether every one of them was asleep.
struct ThreadLook {
  std::vector<std::pair<long, uint64_t>> switches;  // by thread id
  bool all_asleep = true;
};

// One thread's status, or nothing if it has ended (or /proc has no such file).
std::optional<std::pair<char, uint64_t>> read_status(const std::filesystem::path& status) {
  std::ifstream in(status);
  if (!in) return std::nullopt;
  char state = '?';
  uint64_t switches = 0;
  int fields = 0;
  std::string line;
  while (std::getline(in, line)) {
    const auto value = [&](std::string_view key) -> const char* {
      return line.starts_with(key) ? line.c_str() + key.size() : nullptr;
    };
    if (const char* v = value("State:")) {
      const auto at = line.find_first_not_of(" \t", v - line.c_str());
      if (at != std::string::npos) state = line[at];
      ++fields;
    } else if (const char* v = value("voluntary_ctxt_switches:")) {
      switches += std::strtoull(v, nullptr, 10);
      ++fields;
    } else if (const char* v = value("nonvoluntary_ctxt_switches:")) {
      switches += std::strtoull(v, nullptr, 10);
      ++fields;
    }
  }
  if (fields != 3) return std::nullopt;
  return std::pair{state, switches};
}

// Nothing when /proc cannot be read at all; a look that is not asleep when a thread vanished
// while it was read.
std::optional<ThreadLook> look_at_threads() {
  const long self = static_cast<long>(::gettid());
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/self/task", ec);
  if (ec) return std::nullopt;
  ThreadLook look;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    const long tid = std::strtol(name.c_str(), nullptr, 10);
    if (tid <= 0 || tid == self) continue;
    const auto status = read_status(entry.path() / "status");
    if (!status) {
      look.all_asleep = false;
      continue;
    }
    if (status->first != 'S') look.all_asleep = false;
    look.switches.emplace_back(tid, status->second);
  }
  std::ranges::sort(look.switches);
  return look;
}

}  // namespace QEL_TEST_LOCAL

size_t thread_count() {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/self/task", ec);
  if (ec) return 0;
  size_t n = 0;
  for (auto end = std::filesystem::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) return 0;
    ++n;
  }
  return n;
}

bool wait_quiet(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + limit;
  const auto held = [&] { return done && done(); };
  if (held()) return true;
  std::optional<ThreadLook> before = look_at_threads();
  if (!before) {
    // No /proc: a short wait has to do.
    const auto fallback = std::min(end, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
    while (std::chrono::steady_clock::now() < fallback) {
      if (held()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return held();
  }
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (held()) return true;
    std::optional<ThreadLook> now = look_at_threads();
    if (!now) return held();
    // Asleep at both looks and not switched in between: no thread ran from the end of the first
    // look to the start of the second.
    if (before->all_asleep && now->all_asleep && before->switches == now->switches) return true;
    if (std::chrono::steady_clock::now() > end) return held();
    before = std::move(now);
  }
}

}  // namespace qel::test

#pragma once
// One migration node program (grivix_migration_node, built beside the tests) driven line by line,
// for the tests that migrate a daemon between node processes on loopback: its answers read into
// values, the dial that makes two of them meet, and SIGSTOP, SIGCONT and SIGKILL. Header only; one
// test thread drives a node.
#include "tests/support/line_process.hpp"
#include "tests/support/probe_process.hpp"
#include "tests/support/runtime_support.hpp"

#include <fmt/format.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace qel::testing {

inline std::string migration_node_binary() { return test::probe_binary("grivix_migration_node"); }

// "state {hosted} {digest} {outgoing} {record} {incoming} {completed} {reassembly} {failures}
// {settling} {cutovers}".
struct MigrationProcessState {
  bool hosted = false;
  std::string digest;
  bool outgoing = false, record = false, incoming = false, completed = false;
  uint64_t reassembly = 0, failures = 0, settling = 0, cutovers = 0;

  // Nothing of a migration is held: no outgoing entry, record, copy waiting, chunks or words.
  bool holds_nothing() const { return !outgoing && !record && !incoming && reassembly == 0 && settling == 0; }
};

class MigrationProcess {
 public:
  // `plain`: the node stands for a plain one (see the program's header).
  MigrationProcess(uint8_t seed, uint64_t heartbeat_ms, bool plain = false) {
    using namespace std::chrono_literals;
    std::vector<std::string> args{migration_node_binary(), std::to_string(seed), std::to_string(heartbeat_ms)};
    if (plain) args.emplace_back("plain");
    if (!process_.spawn(args)) return;
    const auto line = process_.line(20s);
    if (!line) return;
    std::istringstream words(*line);
    std::string word;
    words >> word >> id >> key >> addr;
    ready_ = word == "ready" && !addr.empty();
  }
  bool ready() const { return ready_; }
  std::optional<std::string> ask(const std::string& command) {
    using namespace std::chrono_literals;
    return process_.ask(command, 20s);
  }
  bool ok(const std::string& command, const std::string& expected) { return ask(command) == expected; }
  // Dials `other` (again while it refuses: a node takes a new session of a peer only once the old
  // one has been silent for three heartbeats) and waits until each has heard the other announce.
  bool meet(MigrationProcess& other) {
    using namespace std::chrono_literals;
    const std::string dial = fmt::format("peer {} {} {}", other.id, other.key, other.addr);
    const auto dialled = [&] {
      const auto answer = ask(dial);
      return answer && answer->starts_with("peer ok");
    };
    if (!test::wait_until(dialled, 20s)) return false;
    return test::wait_until([&] { return ok("heard " + other.id, "heard yes") && other.ok("heard " + id, "heard yes"); },
                            10s);
  }
  std::optional<MigrationProcessState> state() {
    const auto line = ask("state");
    if (!line) return std::nullopt;
    std::istringstream words(*line);
    std::string word;
    MigrationProcessState s;
    int hosted = 0, outgoing = 0, record = 0, incoming = 0, completed = 0;
    words >> word >> hosted >> s.digest >> outgoing >> record >> incoming >> completed >> s.reassembly >> s.failures >>
        s.settling >> s.cutovers;
    if (word != "state") return std::nullopt;
    s.hosted = hosted, s.outgoing = outgoing, s.record = record, s.incoming = incoming, s.completed = completed;
    return s;
  }
  void kill() { process_.kill9(); }
  // SIGSTOP and SIGCONT: the process does nothing in between, its peers hear nothing of it.
  void freeze() { process_.signal(SIGSTOP); }
  void thaw() { process_.signal(SIGCONT); }
  // The process as the kernel sees it: 'T' stopped, 'Z' dead and not yet reaped, '?' gone.
  char run_state() const {
    std::ifstream stat(fmt::format("/proc/{}/stat", process_.pid()));
    std::string text;
    if (process_.pid() <= 0 || !std::getline(stat, text)) return '?';
    const auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
  }
  uint64_t node_id() const { return std::stoull(id, nullptr, 16); }

  std::string id, key, addr;

 private:
  test::LineProcess process_;
  bool ready_ = false;
};

}  // namespace qel::testing

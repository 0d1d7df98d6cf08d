#pragma once
// A helper program that a separate-process test drives: spawned with its arguments, given command
// lines on its standard input, read one answer line at a time from its standard output, and
// killed with SIGKILL (and reaped) by `kill` or when released. Not thread-safe.

#include "tests/support/line_process.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qel::test {

// The path of the program `name` built beside the running test's executable.
std::string probe_binary(const std::string& name);

class ProbeProcess {
 public:
  // Spawns `binary` with `args`; `running` tells whether that worked.
  ProbeProcess(const std::string& binary, const std::vector<std::string>& args);
  ~ProbeProcess();
  ProbeProcess(const ProbeProcess&) = delete;
  ProbeProcess& operator=(const ProbeProcess&) = delete;

  bool running() const { return process_.pid() > 0; }

  // The next answer line, or nothing when none came within the time (or the program ended).
  std::optional<std::string> line(std::chrono::milliseconds within);
  // Writes `command` as a line and returns the answer line (nothing once killed).
  std::optional<std::string> ask(const std::string& command,
                                 std::chrono::milliseconds within = std::chrono::seconds(20));

  // SIGKILL, and the process reaped.
  void kill();

 private:
  LineProcess process_;
};

// What a node program's first line, "ready {node id hex} {noise static key hex} {address}", tells:
// how another of them dials it ("peer {id} {key} {address}").
struct ProbeNodeAddress {
  std::string id, key, addr;
};

// Reads that first line from `p` (20 s at most): none when another line or none came.
std::optional<ProbeNodeAddress> read_ready(ProbeProcess& p);

}  // namespace qel::test

/*
 * Thin wrappers over a `LineProcess`: the constructor spawns the program with its path as the
 * first argument, and line, ask and kill forward to it. `read_ready` parses a probe's first line
 * into the words another probe dials it with.
 */
#include "tests/support/probe_process.hpp"

#include <filesystem>
#include <sstream>

namespace qel::test {

std::string probe_binary(const std::string& name) {
  // The test executable's directory is found through /proc/self/exe.
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / name).string();
}

ProbeProcess::ProbeProcess(const std::string& binary, const std::vector<std::string>& args) {
  std::vector<std::string> argv{binary};
  argv.insert(argv.end(), args.begin(), args.end());
  process_.spawn(std::move(argv));
}

ProbeProcess::~ProbeProcess() = default;

std::optional<std::string> ProbeProcess::line(std::chrono::milliseconds within) { return process_.line(within); }

std::optional<std::string> ProbeProcess::ask(const std::string& command, std::chrono::milliseconds within) {
  return process_.ask(command, within);
}

void ProbeProcess::kill() { process_.kill9(); }

std::optional<ProbeNodeAddress> read_ready(ProbeProcess& p) {
  const auto line = p.line(std::chrono::seconds(20));
  if (!line) return std::nullopt;
  std::istringstream words(*line);
  std::string word;
  ProbeNodeAddress a;
  words >> word >> a.id >> a.key >> a.addr;
  // An empty address means the line had too few words.
  if (word != "ready" || a.addr.empty()) return std::nullopt;
  return a;
}

}  // namespace qel::test

/*
 * Handles what happens before the console starts. It builds the help and version texts and checks
 * the command-line arguments, which may end the run early. It also provides a write that ignores
 * errors, used for such messages. check_arguments returns the text, stream and exit code to use,
 * and an unknown argument is echoed only after decode_lossy makes it valid UTF-8.
 */
#include "drox/src/command_line.hpp"

#include <fmt/format.h>
#include <utf8proc.h>

#include <cerrno>
#include <unistd.h>

namespace qel::drox {

std::string version_text() { return fmt::format("qel-drox {}\n", kVersion); }

std::string help_text() {
  return fmt::format(
      "qel-drox {} \u2014 the operator console for the Qel mesh: its nodes, daemons and storage, live\n"
      "\n"
      "An interactive terminal UI. There are no operational flags: the mesh it attaches to comes from "
      "configuration, and everything else is driven from inside the interface.\n"
      "\n"
      "Usage: qel-drox [OPTIONS]\n"
      "\n"
      "Options:\n"
      "  -h, --help       Print this help and exit\n"
      "  -V, --version    Print the version and exit\n"
      "\n"
      "Inside the interface:\n"
      "  ?                Keybindings and per-tab help\n"
      "  q                Quit\n"
      "\n"
      "Drox needs an interactive terminal on BOTH stdin and stdout. If either is redirected it refuses to "
      "start rather than waiting forever for keystrokes nobody can send; set {}=1 to override.\n"
      "\n"
      "Docs: https://docs.qel.dev/drox\n",
      kVersion, kAllowNonTtyEnv);
}

std::string decode_lossy(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  size_t i = 0;
  while (i < raw.size()) {
    utf8proc_int32_t cp = 0;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(raw.data() + i),
                                    static_cast<utf8proc_ssize_t>(raw.size() - i), &cp);
    if (n <= 0) {
      out += "\uFFFD";
      ++i;
      continue;
    }
    out.append(raw.substr(i, static_cast<size_t>(n)));
    i += static_cast<size_t>(n);
  }
  return out;
}

std::string unrecognized_argument_text(std::string_view arg) {
  return fmt::format(
      "qel-drox: unrecognized argument `{}`\n"
      "\n"
      "qel-drox takes no operational flags. Run `qel-drox --help` for what it does accept.\n",
      decode_lossy(arg));
}

// Only the first element decides; later ones are never examined, so "--help foo" still prints the
// help. An unknown first element goes to standard error with exit code 2.
std::optional<EarlyExit> check_arguments(std::span<const std::string_view> args) {
  if (args.empty()) return std::nullopt;
  const std::string_view first = args.front();
  if (first == "-h" || first == "--help") return EarlyExit{EarlyExit::Stream::Out, help_text(), 0};
  if (first == "-V" || first == "--version") return EarlyExit{EarlyExit::Stream::Out, version_text(), 0};
  return EarlyExit{EarlyExit::Stream::Err, unrecognized_argument_text(first), 2};
}

// A partial write resumes at the unwritten rest and EINTR retries; any other error, or a write of
// zero bytes, ends silently.
void write_ignoring_errors(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace qel::drox

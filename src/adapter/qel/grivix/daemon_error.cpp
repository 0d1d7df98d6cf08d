/*
 * Renders DaemonError for display and for debugging, each a switch over the kind.
 */
#include "src/adapter/qel/grivix/daemon_error.hpp"

#include "wire/src/debug_text.hpp"

#include <fmt/format.h>

namespace qel::grivix {

std::string DaemonError::text() const {
  switch (kind) {
    case Kind::ProcessFailed: return fmt::format("daemon process failed: {}", detail);
    case Kind::SnapshotFailed: return fmt::format("snapshot failed: {}", detail);
    case Kind::RestoreFailed: return fmt::format("restore failed: {}", detail);
    // Origins show in hex with a prefix: origin 255 gives "daemon not found: 0xff".
    case Kind::NotFound: return fmt::format("daemon not found: {:#x}", origin);
    case Kind::Stale:
      return fmt::format("daemon {:#x} was swapped or unregistered concurrently; mutation did not land", origin);
  }
  // Reached only for a kind value outside the five enumerators.
  return "daemon error";
}

// Origins here are decimal (NotFound(255)); detail texts are quoted and escaped.
std::string DaemonError::debug() const {
  const auto quoted = [&](std::string_view name) {
    return fmt::format("{}({})", name, wire::debug_string_literal(detail));
  };
  switch (kind) {
    case Kind::ProcessFailed: return quoted("ProcessFailed");
    case Kind::SnapshotFailed: return quoted("SnapshotFailed");
    case Kind::RestoreFailed: return quoted("RestoreFailed");
    case Kind::NotFound: return fmt::format("NotFound({})", origin);
    case Kind::Stale: return fmt::format("Stale({})", origin);
  }
  return "Unknown";
}

}  // namespace qel::grivix

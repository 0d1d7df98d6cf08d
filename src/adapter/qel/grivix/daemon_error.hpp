#pragma once
// The error of daemon registry operations. Variants keep their declaration order (0 to 4).
//
// `text()` is the display form; `debug()` the variant name with its payload in parentheses (a
// text quoted and escaped, an origin in decimal): `NotFound(255)`, `RestoreFailed("...")`.

#include "wire/src/error_text.hpp"

#include <cstdint>
#include <string>
#include <utility>

namespace qel::grivix {

struct DaemonError {
  enum class Kind : uint8_t {
    ProcessFailed = 0,   // "daemon process failed: {}"
    SnapshotFailed = 1,  // "snapshot failed: {}"
    RestoreFailed = 2,   // "restore failed: {}"
    NotFound = 3,        // "daemon not found: {:#x}"
    Stale = 4,           // "daemon {:#x} was swapped or unregistered concurrently; mutation did not land"
  };

  Kind kind = Kind::NotFound;
  std::string detail;  // ProcessFailed, SnapshotFailed, RestoreFailed
  uint64_t origin = 0; // NotFound, Stale

  static DaemonError process_failed(std::string text) { return {Kind::ProcessFailed, std::move(text), 0}; }
  static DaemonError snapshot_failed(std::string text) { return {Kind::SnapshotFailed, std::move(text), 0}; }
  static DaemonError restore_failed(std::string text) { return {Kind::RestoreFailed, std::move(text), 0}; }
  static DaemonError not_found(uint64_t origin) { return {Kind::NotFound, {}, origin}; }
  static DaemonError stale(uint64_t origin) { return {Kind::Stale, {}, origin}; }

  std::string text() const;
  std::string debug() const;
  friend bool operator==(const DaemonError&, const DaemonError&) = default;
};

}  // namespace qel::grivix

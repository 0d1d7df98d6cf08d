#pragma once
// The one error of every migration operation. Variants keep their declaration order (0 to 8).
//
// `text()` is the display form; `debug()` the structural form used where another text embeds the
// error itself: the variant name, then a single value in parentheses (numbers in decimal, a text
// quoted and escaped), or named fields as " { name: value, ... }" (phases by name), or nothing
// for `NoTargetAvailable`: `DaemonNotFound(42)`, `StateFailed("empty message")`,
// `WrongPhase { expected: Snapshot, got: Transfer }`.
//
// Every failure to decode or encode a migration message is `StateFailed` with its text.

#include "src/adapter/qel/behavior/lifecycle/migration_phase.hpp"
#include "wire/src/error_text.hpp"

#include <cstdint>
#include <string>
#include <utility>

namespace qel::lifecycle {

struct MigrationError {
  enum class Kind : uint8_t {
    DaemonNotFound = 0,     // "daemon {:#x} not found"                        a = origin
    TargetUnavailable = 1,  // "target node {:#x} unavailable"                 a = node
    NoTargetAvailable = 2,  // "no candidate node satisfies the daemon's capability requirements"
    StateFailed = 3,        // "state operation failed: {}"                    detail
    AlreadyMigrating = 4,   // "daemon {:#x} already migrating"                a = origin
    WrongPhase = 5,         // "wrong migration phase: expected {}, got {}"    expected, got
    SnapshotTooLarge = 6,   // "snapshot too large: {} bytes exceeds max {} bytes"   a = size, b = max
    BufferFull = 7,         // "migration buffer full: {} events / {} bytes"   a = events, b = bytes
    WrongPeer = 8,          // "migration {:#x}: peer {:#x} not the recorded principal {:#x}"
                            //                                                 a = origin, b = from, c = expected
  };

  Kind kind = Kind::NoTargetAvailable;
  uint64_t a = 0;
  uint64_t b = 0;
  uint64_t c = 0;
  MigrationPhase expected = MigrationPhase::Snapshot;  // WrongPhase
  MigrationPhase got = MigrationPhase::Snapshot;       // WrongPhase
  std::string detail;                                  // StateFailed

  static MigrationError of(Kind kind, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0) {
    MigrationError e;
    e.kind = kind;
    e.a = a;
    e.b = b;
    e.c = c;
    return e;
  }
  static MigrationError daemon_not_found(uint64_t origin) { return of(Kind::DaemonNotFound, origin); }
  static MigrationError target_unavailable(uint64_t node) { return of(Kind::TargetUnavailable, node); }
  static MigrationError no_target_available() { return of(Kind::NoTargetAvailable); }
  static MigrationError state_failed(std::string text) {
    MigrationError e = of(Kind::StateFailed);
    e.detail = std::move(text);
    return e;
  }
  static MigrationError already_migrating(uint64_t origin) { return of(Kind::AlreadyMigrating, origin); }
  static MigrationError wrong_phase(MigrationPhase expected, MigrationPhase got) {
    MigrationError e = of(Kind::WrongPhase);
    e.expected = expected;
    e.got = got;
    return e;
  }
  static MigrationError snapshot_too_large(uint64_t size, uint64_t max) {
    return of(Kind::SnapshotTooLarge, size, max);
  }
  static MigrationError buffer_full(uint64_t events, uint64_t bytes) { return of(Kind::BufferFull, events, bytes); }
  static MigrationError wrong_peer(uint64_t origin, uint64_t from, uint64_t expected) {
    return of(Kind::WrongPeer, origin, from, expected);
  }

  std::string text() const;
  std::string debug() const;
  friend bool operator==(const MigrationError&, const MigrationError&) = default;
};

}  // namespace qel::lifecycle

#pragma once
// A node's maintenance state and the steps its state machine allows.
//
//   index  state                payload
//     0    Active
//     1    EnteringMaintenance  deadline (optional: when draining must end), started
//     2    Maintenance          since
//     3    ExitingMaintenance   since
//     4    DrainFailed          reason, at
//     5    Recovery             since
//
// Allowed steps: Active -> EnteringMaintenance; EnteringMaintenance -> Maintenance or DrainFailed;
// Maintenance -> ExitingMaintenance or DrainFailed; DrainFailed -> ExitingMaintenance;
// ExitingMaintenance -> Recovery; Recovery -> Active. Operators may also enter maintenance from any
// state and exit it from Maintenance or DrainFailed. Instants are monotonic-clock readings.

#include "wire/src/clock.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace qel::grivix {

struct NodeMaintenanceState {
  struct Active {
    friend bool operator==(const Active&, const Active&) = default;
  };
  struct EnteringMaintenance {
    std::optional<MonoTime> deadline;
    MonoTime started{};
    friend bool operator==(const EnteringMaintenance&, const EnteringMaintenance&) = default;
  };
  struct Maintenance {
    MonoTime since{};
    friend bool operator==(const Maintenance&, const Maintenance&) = default;
  };
  struct ExitingMaintenance {
    MonoTime since{};
    friend bool operator==(const ExitingMaintenance&, const ExitingMaintenance&) = default;
  };
  struct DrainFailed {
    std::string reason;
    MonoTime at{};
    friend bool operator==(const DrainFailed&, const DrainFailed&) = default;
  };
  struct Recovery {
    MonoTime since{};
    friend bool operator==(const Recovery&, const Recovery&) = default;
  };

  // In index order.
  std::variant<Active, EnteringMaintenance, Maintenance, ExitingMaintenance, DrainFailed, Recovery> body;

  uint8_t index() const { return static_cast<uint8_t>(body.index()); }

  static constexpr uint8_t kActive = 0;
  static constexpr uint8_t kEnteringMaintenance = 1;
  static constexpr uint8_t kMaintenance = 2;
  static constexpr uint8_t kExitingMaintenance = 3;
  static constexpr uint8_t kDrainFailed = 4;
  static constexpr uint8_t kRecovery = 5;

  friend bool operator==(const NodeMaintenanceState&, const NodeMaintenanceState&) = default;
};

// Whether the state machine moves from index `from` to index `to` in one step (operator entries
// aside). Indices above 5 allow nothing.
bool maintenance_step_allowed(uint8_t from, uint8_t to);

}  // namespace qel::grivix

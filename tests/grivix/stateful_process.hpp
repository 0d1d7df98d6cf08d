#pragma once
// A daemon process whose state is some bytes of 0x5A: its snapshot is the state (none when empty),
// a restore takes the snapshot's bytes. For migration tests and fuzz targets.

#include "src/adapter/qel/grivix/daemon_host.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qel::testing {

struct StatefulProcess final : grivix::DaemonProcess {
  static constexpr uint8_t kFill = 0x5A;
  explicit StatefulProcess(std::size_t n) : state(n, kFill) {}
  std::string name() const override { return "stateful"; }
  Result<std::optional<wire::SharedBytes>, grivix::DaemonError> snapshot() override {
    if (state.empty()) return std::optional<wire::SharedBytes>{};
    return std::optional<wire::SharedBytes>(wire::SharedBytes::copy_of(state));
  }
  Status<grivix::DaemonError> restore(wire::SharedBytes s) override {
    state.assign(s.span().begin(), s.span().end());
    return Unit{};
  }
  std::vector<uint8_t> state;
};

}  // namespace qel::testing

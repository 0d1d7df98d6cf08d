#pragma once
// A daemon process whose state is some bytes (given, or n bytes of 0x5A): its snapshot is the
// state (none when empty: the daemon is stateless), a restore takes the snapshot's bytes. Header
// only: the migration tests, the migration node program and the fuzz targets use it, and the
// program links the node's libraries, not the test support library.

#include "src/adapter/qel/grivix/daemon_host.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qel::testing {

struct StatefulProcess final : grivix::DaemonProcess {
  static constexpr uint8_t kFill = 0x5A;
  explicit StatefulProcess(std::size_t n) : state(n, kFill) {}
  explicit StatefulProcess(std::vector<uint8_t> s) : state(std::move(s)) {}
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

#pragma once
// A daemon whose state is the given bytes (or n bytes of 0xC3); its snapshot is the state. Header
// only: the migration tests and the migration node program both use it, and the program links the
// node's libraries, not the test support library.
#include "src/adapter/qel/grivix/daemon_host.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qel::testing {

struct StateProcess final : grivix::DaemonProcess {
  explicit StateProcess(std::size_t n) : state(n, 0xC3) {}
  explicit StateProcess(std::vector<uint8_t> s) : state(std::move(s)) {}
  std::string name() const override { return "state"; }
  Result<std::optional<wire::SharedBytes>, grivix::DaemonError> snapshot() override {
    return std::optional<wire::SharedBytes>(wire::SharedBytes::copy_of(state));
  }
  Status<grivix::DaemonError> restore(wire::SharedBytes s) override {
    state.assign(s.span().begin(), s.span().end());
    return Unit{};
  }
  std::vector<uint8_t> state;
};

}  // namespace qel::testing

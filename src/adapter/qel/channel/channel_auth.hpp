#pragma once
// What the node checks channel subscriptions against beside the configurations themselves: whether
// the embedding program has installed a channel registry at all, the token settings (revocation
// floors by issuer and the clock skew allowed on token windows) when it has installed them, and
// the flag raised once a peer was admitted to a channel while no registry was installed.
//
// Thread-safe: the settings are swapped whole and read without locking; the flags are atomic.

#include "src/adapter/qel/channel/permission_token.hpp"

#include <atomic>
#include <cstdint>
#include <memory>

namespace qel::channel {

struct TokenSettings {
  std::shared_ptr<const TokenFloors> floors;  // null: every floor is 0
  uint64_t skew_secs = 0;
};

class ChannelAuthState {
 public:
  // The installed token settings, or null.
  std::shared_ptr<const TokenSettings> tokens() const { return tokens_.load(std::memory_order_acquire); }
  void install_tokens(std::shared_ptr<const TokenSettings> tokens) {
    tokens_.store(std::move(tokens), std::memory_order_release);
  }

  bool registry_installed() const { return registry_installed_.load(std::memory_order_acquire); }
  void mark_registry_installed() { registry_installed_.store(true, std::memory_order_release); }

  bool unconfigured() const { return unconfigured_.load(std::memory_order_acquire); }
  void raise_unconfigured() { unconfigured_.store(true, std::memory_order_release); }

 private:
  std::atomic<std::shared_ptr<const TokenSettings>> tokens_;
  std::atomic<bool> registry_installed_{false};
  std::atomic<bool> unconfigured_{false};
};

}  // namespace qel::channel

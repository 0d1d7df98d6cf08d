#pragma once
// The status line's channel: any task sends a text without waiting; the UI tick takes the newest
// text, so only the newest since the last tick is kept (older ones are replaced as they come).
// Thread-safe.

#include "wire/src/mutex.hpp"

#include <mutex>
#include <optional>
#include <string>

namespace qel::drox {

class StatusChannel {
 public:
  void send(std::string text) {
    wire::MutexLock lock(mu_);
    newest_ = std::move(text);
  }
  // The newest text sent since the last call, if any.
  std::optional<std::string> take_newest() {
    wire::MutexLock lock(mu_);
    std::optional<std::string> out = std::move(newest_);
    newest_.reset();
    return out;
  }

 private:
  std::mutex mu_;
  std::optional<std::string> newest_;  // guarded by mu_
};

}  // namespace qel::drox

#pragma once
// `Redex`: a node's event-channel store. It owns every open channel file by name, keeps
// persistent channels under a base directory when given one, checks each open against the node's
// channel guard when given one, and once replication is enabled starts a replication runtime for
// every channel opened with a replication configuration.
//
// `open_file` checks, in this order, and stops at the first failure:
//   1. the guard (when present) holds (origin, name), else `Unauthorized`;
//   2. a replication configuration validates ("replication config invalid: {}") and replication is
//      enabled ("RedexFileConfig::replication requires Redex::enable_replication(mesh)");
//   3. an open channel of that name is returned when its replication settings agree
//      (`check_reopen`); every other setting of the new configuration is ignored;
//   4. a persistent channel needs the base directory ("config.persistent=true requires
//      Redex::with_persistent_dir(...)"); its directory is recovered (`Io` on failure);
//   5. a replicated file gets its runtime (in place of, and shutting down, one registered under
//      the same channel id), then the file is registered. Should replication have been disabled
//      since step 2 ("replication wiring removed between precheck and spawn"), nothing is
//      registered, so a later open starts afresh.
// A failure registers nothing (directories already created on disk stay).
//
// Thread-safety: one reader/writer lock over the table; a creation holds it exclusively while it
// builds and wires the file (a persistent open reads its whole directory meanwhile), so concurrent
// opens of one name build it once and the others get the same file, runtime included. `open_file` runs on a thread of the
// node's runtime (it spawns the sync task and the replication runtime there).

#include "src/adapter/qel/channel/channel_guard.hpp"
#include "src/adapter/qel/redex/redex_file.hpp"
#include "src/adapter/qel/redex/replication_service.hpp"
#include "src/adapter/qel/redex/storage_env.hpp"
#include "wire/src/channel/name.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/result.hpp"
#include "wire/src/thread_annotations.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

namespace qel::redex {

class Redex {
 public:
  // `origin`: the word the channel guard knows this handle by. Replication runs as the node of the
  // service it is enabled with.
  explicit Redex(uint64_t origin, std::shared_ptr<channel::ChannelGuard> guard = nullptr,
                 StorageEnv& env = StorageEnv::system(), Clock& clock = Clock::system());

  void with_persistent_dir(std::string dir);
  // Replication through `service` (see replication_service.hpp), which the caller has made for
  // the node and installed as its inbound handler.
  void enable_replication(std::shared_ptr<ReplicationService> service);
  void disable_replication();

  Result<std::shared_ptr<RedexFile>, RedexError> open_file(const wire::ChannelName& name, RedexFileConfig config);
  // Whether a reopen with `replication` agrees with how the channel was first opened.
  Status<RedexError> check_reopen(const wire::ChannelName& name, const std::optional<ReplicationConfig>& replication) const;

  std::size_t open_files() const;
  // Whether the channel is open here or, with a persistent directory, has a directory there. Opens
  // and creates nothing.
  bool holds(const wire::ChannelName& name) const;
  std::shared_ptr<ReplicationService> replication() const;

  // Test seam: runs after a file is registered and before its replication is wired.
  void set_before_wiring_for_testing(std::function<void()> hook) { before_wiring_ = std::move(hook); }

 private:
  const uint64_t origin_;
  const std::shared_ptr<channel::ChannelGuard> guard_;
  StorageEnv* const env_;
  Clock* const clock_;
  std::optional<std::string> persistent_dir_;
  std::function<void()> before_wiring_;

  mutable wire::SharedMutex files_mu_;
  std::map<std::string, std::shared_ptr<RedexFile>, std::less<>> files_ QEL_GUARDED_BY(files_mu_);

  mutable wire::SharedMutex wiring_mu_;
  std::shared_ptr<ReplicationService> wiring_ QEL_GUARDED_BY(wiring_mu_);
};

}  // namespace qel::redex

/*
 * Keeps a name-keyed table of open channel files behind one reader/writer lock, and a separately
 * locked handle to the replication service. open_file checks authorization and replication
 * settings first, then looks the name up under a shared lock. Only when the name is absent does it
 * take the exclusive lock, look again, build a memory or recovered persistent file, wire
 * replication and register the file. check_reopen compares a repeated open against the runtime the
 * service holds for the channel's id.
 */
#include "src/adapter/qel/redex/redex.hpp"
#include "src/runtime/coroutine_frames.hpp"

#include "src/adapter/qel/redex/disk.hpp"
#include "src/adapter/qel/redex/recovery.hpp"
#include "wire/src/mutex.hpp"

#include <fmt/format.h>

#include <mutex>

namespace qel::redex {

Redex::Redex(uint64_t origin, std::shared_ptr<channel::ChannelGuard> guard, StorageEnv& env, Clock& clock)
    : origin_(origin), guard_(std::move(guard)), env_(&env), clock_(&clock) {}

void Redex::with_persistent_dir(std::string dir) { persistent_dir_ = std::move(dir); }

// Replacing the service leaves files already open untouched; only later opens read the new one.
void Redex::enable_replication(std::shared_ptr<ReplicationService> service) {
  wire::MutexLock lock(wiring_mu_);
  wiring_ = std::move(service);
}

void Redex::disable_replication() {
  wire::MutexLock lock(wiring_mu_);
  wiring_.reset();
}

std::shared_ptr<ReplicationService> Redex::replication() const {
  wire::ReaderLock lock(wiring_mu_);
  return wiring_;
}

bool Redex::holds(const wire::ChannelName& name) const {
  {
    wire::ReaderLock lock(files_mu_);
    if (files_.find(name.view()) != files_.end()) return true;
  }
  // The table lock is released before the disk is examined, so a status call never holds up opens.
  // A name that maps to no directory, or a path whose status fails, counts as not held.
  if (!persistent_dir_) return false;
  auto dir = channel_dir(*persistent_dir_, name);
  if (!dir) return false;
  auto status = env_->status(*dir, false);
  return status && status->type == FileType::Directory;
}

std::size_t Redex::open_files() const {
  wire::ReaderLock lock(files_mu_);
  return files_.size();
}

Status<RedexError> Redex::check_reopen(const wire::ChannelName& name,
                                       const std::optional<ReplicationConfig>& replication) const {
  // The service is read through its own lock. open_file calls this with files_mu_ held, so nested
  // locking goes table lock, then wiring lock.
  const auto wiring = this->replication();
  const auto handle = wiring ? wiring->channel(wire::channel_id_for(name)) : nullptr;
  if (handle) {
    if (!replication) {
      return RedexError::channel(
          fmt::format("reopen of '{}' omitted the replication config; the original opened with replication", name.view()));
    }
    if (!(*replication == handle->config())) {
      return RedexError::channel(
          fmt::format("reopen of '{}' supplied a replication config different from the original", name.view()));
    }
    return Unit{};
  }
  if (replication) {
    return RedexError::channel(
        fmt::format("reopen of '{}' specified a replication config; the original opened without replication", name.view()));
  }
  return Unit{};
}

Result<std::shared_ptr<RedexFile>, RedexError> Redex::open_file(const wire::ChannelName& name, RedexFileConfig config) {
  // The guard and config checks run before any lock is taken, and a failure here changes nothing.
  if (guard_ && !guard_->contains(origin_, name.view())) return RedexError::unauthorized();
  if (config.replication) {
    if (auto valid = config.replication->validate(); !valid) {
      return RedexError::channel(fmt::format("replication config invalid: {}", valid.error().text()));
    }
    if (!replication()) return RedexError::channel("RedexFileConfig::replication requires Redex::enable_replication(mesh)");
  }
  {
    wire::ReaderLock lock(files_mu_);
    if (auto it = files_.find(name.view()); it != files_.end()) {
      if (auto agreed = check_reopen(name, config.replication); !agreed) return agreed.error();
      return it->second;
    }
  }

  // Another caller may have created the file between the shared lock's release and this lock,
  // hence the second lookup.
  wire::MutexLock lock(files_mu_);
  if (auto it = files_.find(name.view()); it != files_.end()) {
    if (auto agreed = check_reopen(name, config.replication); !agreed) return agreed.error();
    return it->second;
  }
  std::shared_ptr<RedexFile> file;
  if (!config.persistent) {
    file = RedexFile::create_memory(name, config, *clock_);
  } else {
    if (!persistent_dir_) return RedexError::channel("config.persistent=true requires Redex::with_persistent_dir(...)");
    auto dir = channel_dir(*persistent_dir_, name);
    if (!dir) return dir.error();
    auto opened = open_persistent_file(*env_, *dir, name, config, *clock_);
    if (!opened) return opened.error();
    file = std::move(*opened);
  }
  // A replicated file is wired before it is registered (and both under the table's lock): a
  // concurrent reopen must never find the file without its runtime and take it for a channel
  // opened without replication, and a file whose wiring went away is not left registered
  // without one.
  if (config.replication) {
    // The hook runs with the exclusive lock held, and whatever it does to the wiring is seen by
    // the re-read just below.
    if (before_wiring_) before_wiring_();
    const auto wiring = replication();
    if (!wiring) return RedexError::channel("replication wiring removed between precheck and spawn");
    (void)wiring->open(file, *config.replication, wiring->stats_for(std::string(name.view())));
  }
  // This is reached only once the file is built and, if replicated, handed to the wiring. Every
  // error above returns before emplace, leaving the table unchanged.
  files_.emplace(std::string(name.view()), file);
  return file;
}

}  // namespace qel::redex

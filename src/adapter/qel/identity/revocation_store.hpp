#pragma once
// Revocation floors persisted in a node-authority directory, and the shared in-memory store that
// every opener of one state file joins.
//
// The file ("revocation-state.json") holds, per (organisation, member) pair, a floor below which
// that member's certificates are no longer honoured. `RevocationStore::open` reads it under the
// state file's advisory lock and joins the one live `RevocationCore` of that file in the process
// (found by the identity of the ".lock" side file), or creates it. Re-opening merges by taking the
// larger floor per pair, so a file rolled back on disk never lowers a live view; the floors that
// rose are handed to the core's listeners after every lock is released.
//
// Thread-safety: a core is shared by reference counting and safe to use from any thread. Floor maps
// are immutable snapshots: `current_floors` returns one under a read lock. Lock order: the process
// registry's mutex is never held while a core's merge mutex is taken; the merge mutex comes before
// the floor map's write lock. Listeners are called with no store lock held and may call back in.
// `open` blocks on file I/O and the advisory lock. Nothing here is fatal.

#include "src/adapter/qel/identity/entity_id.hpp"
#include "src/adapter/qel/identity/file_env.hpp"
#include "src/adapter/qel/identity/org_cert.hpp"
#include "src/adapter/qel/identity/path_registry.hpp"
#include "wire/src/error_text.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/result.hpp"
#include "wire/src/thread_annotations.hpp"

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel::identity {

inline constexpr uint32_t kRevocationStateVersion = 1;
// The largest "revocation-state.json" accepted: room for some 80,000 floors as the file is written
// (about 200 bytes each), while bounding what an open allocates.
inline constexpr std::size_t kRevocationStateMaxBytes = 16 * 1024 * 1024;

struct FloorKey {
  OrgId org{};
  EntityId member;
  friend bool operator==(const FloorKey&, const FloorKey&) = default;
  friend auto operator<=>(const FloorKey&, const FloorKey&) = default;  // org bytes, then member bytes
};

// Floors by (org, member); a floor of 0 is never stored.
using FloorMap = std::map<FloorKey, uint32_t>;

struct RaisedFloor {
  OrgId org{};
  EntityId member;
  uint32_t floor = 0;
  friend bool operator==(const RaisedFloor&, const RaisedFloor&) = default;
};

struct PersistedFloor {
  OrgId org{};
  EntityId member;
  uint32_t floor = 0;
  friend bool operator==(const PersistedFloor&, const PersistedFloor&) = default;
};

struct PersistedStateFile {
  uint32_t version = 0;
  std::vector<PersistedFloor> floors;
  friend bool operator==(const PersistedStateFile&, const PersistedStateFile&) = default;
};

// Reads the JSON of the state file strictly. The error is the reader's detail, with " at line {}
// column {}" when it has a position. The version is not checked here.
Result<PersistedStateFile, std::string> parse_persisted_state_file(std::string_view text);

// The JSON text of a state file (used by tests and by whatever provisions the file).
std::string serialize_persisted_state_file(const PersistedStateFile& file);

// Hex of exactly 32 bytes: "org_id must be 32 bytes" / "entity_id must be 32 bytes" for another
// length; the hex decoder's text for malformed digits.
Result<OrgId, std::string> deserialize_org_id_hex(std::string_view text);
Result<EntityId, std::string> deserialize_entity_id_hex(std::string_view text);

struct RevocationStoreError {
  enum class Kind {
    Missing,
    Corrupt,
    UnsupportedVersion,
    Io,
    Poisoned,
    WouldLower,
    BoundToOtherSidecar,
  };

  Kind kind = Kind::Io;
  std::string path;
  std::string detail;    // Corrupt, Io
  uint32_t version = 0;  // UnsupportedVersion

  std::string text() const;
  friend bool operator==(const RevocationStoreError&, const RevocationStoreError&) = default;
};

class RevocationListener {
 public:
  virtual ~RevocationListener() = default;
  // The floors that rose, in key order. An empty list is a reset notification.
  virtual void on_floors_raised(std::span<const RaisedFloor> raised) = 0;
};

class RevocationCore {
 public:
  RevocationCore(std::string path, StoreKey key, FloorMap floors);
  RevocationCore(const RevocationCore&) = delete;
  RevocationCore& operator=(const RevocationCore&) = delete;

  const std::string& path() const { return path_; }
  const StoreKey& key() const { return key_; }

  // The current floors; later changes do not affect the snapshot.
  std::shared_ptr<const FloorMap> current_floors() const;
  uint64_t generation() const;
  bool poisoned() const;
  // The generation and the poisoned flag, read together.
  std::pair<uint64_t, bool> generation_state() const;

  // Registers a listener under a fresh id (the listener counter plus one) and returns the id.
  uint64_t add_listener(std::shared_ptr<RevocationListener> listener);
  // Removes every registration under `id`.
  void remove_listener(uint64_t id);
  // Calls every listener, in registration order, with no lock held.
  void notify_listeners(std::span<const RaisedFloor> raised) const;

  // The core's state mutex: held while clearing its entries from the path registry and by
  // installations that must serialise on the store.
  std::mutex& state_mutex() { return state_mutex_; }
  // The merge mutex: held by every merge. Readers that must see no merge for a while (a verified
  // view's callback) hold it; it comes before the floor map's lock.
  std::mutex& merge_mutex() { return merge_mutex_; }

  // Merges a freshly read file map (floor-wise maximum) and returns the floors that rose.
  std::vector<RaisedFloor> merge(const FloorMap& file_floors);

  // Test seam: puts the generation counter at `value`.
  void set_generation_for_testing(uint64_t value);

 private:
  const std::string path_;
  const StoreKey key_;

  mutable wire::SharedMutex floors_lock_;
  std::shared_ptr<const FloorMap> floors_ QEL_GUARDED_BY(floors_lock_);
  uint64_t generation_ QEL_GUARDED_BY(floors_lock_) = 0;
  bool poisoned_ QEL_GUARDED_BY(floors_lock_) = false;

  std::mutex merge_mutex_;
  std::mutex state_mutex_;

  mutable wire::SharedMutex listeners_lock_;
  std::vector<std::pair<uint64_t, std::shared_ptr<RevocationListener>>> listeners_ QEL_GUARDED_BY(listeners_lock_);
  uint64_t listener_counter_ QEL_GUARDED_BY(listeners_lock_) = 0;
};

class RevocationStore {
 public:
  // Opens `state_path`: resolves it, locks it, reads and parses it, and joins or creates the live
  // core of that file. Listeners of a joined core hear the floors that rose. A file larger than
  // `kRevocationStateMaxBytes` is refused unread (`Io`, naming the limit). Every file operation
  // goes through `env`.
  static Result<std::shared_ptr<RevocationCore>, RevocationStoreError> open(const std::string& state_path,
                                                                            FileEnv& env = FileEnv::system());
};

// The canonical parent joined with the last component; the file itself may be missing, but must not
// be a symbolic link or a non-regular file.
Result<std::string, RevocationStoreError> resolve_backing_path(const std::string& state_path,
                                                               FileEnv& env = FileEnv::system());

inline std::shared_ptr<const FloorMap> current_floors(const RevocationCore& core) { return core.current_floors(); }

struct StorePoisonStatus {
  std::shared_ptr<RevocationCore> store;  // null when no store is installed
  uint64_t generation = 0;
  bool poisoned = false;
};

// The poison verdict of an installed store (the value loaded from a node's store slot): a core
// whose generation is exhausted reports (generation 0, poisoned); otherwise its generation and
// whether its key or path is in the path registry.
StorePoisonStatus store_poison_status(std::shared_ptr<RevocationCore> installed);

}  // namespace qel::identity

#pragma once
// The subnet floor store: every floor record that ever raised one of the node's floors, in the
// order they rose, kept in memory and mirrored in the enrollment directory's snapshot so that
// revocations survive a restart.
//
// Snapshot format "QMSF" (integers little-endian):
//   magic "QMSF" | version u16 = 1 | entry count u32 (<= 65,536) |
//   entries, each a u16 length (1 to 191) and that many bytes |
//   32-byte trailer: BLAKE3 derive_key (floor-store context label) over every byte before it.
// An empty store is 42 bytes. A snapshot that does not decode exactly is corrupt, and a corrupt
// snapshot is never repaired or overwritten: opening fails and the file stays as it was.
//
// Every append rewrites the whole snapshot atomically (at most about 12.6 MB); floor rises are
// rare. An append that fails leaves the in-memory entries unchanged; when it failed before
// publication the file is unchanged too. A failed directory sync poisons the store for good: every
// later append fails until the store is released and opened again.
//
// Thread-safety: `append` and the queries serialise on the store's mutex. Within the process the
// store is the only user of its directory; the lock file keeps other processes out for as long as
// the store lives. `open` blocks on file I/O (it never waits for the lock). Nothing here is fatal.

#include "src/adapter/qel/identity/file_env.hpp"
#include "src/adapter/qel/subnet/authority.hpp"
#include "src/adapter/qel/subnet/enrollment_storage.hpp"
#include "src/adapter/qel/subnet/floors.hpp"
#include "src/adapter/qel/subnet/subnet_error.hpp"
#include "wire/src/error_text.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/result.hpp"
#include "wire/src/thread_annotations.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace qel::subnet {

inline constexpr std::array<uint8_t, 4> kFloorSnapshotMagic = {'Q', 'M', 'S', 'F'};
inline constexpr uint16_t kFloorSnapshotVersion = 1;
inline constexpr std::size_t kFloorSnapshotHeaderLen = 10;
inline constexpr std::size_t kFloorSnapshotTrailerLen = 32;
inline constexpr std::size_t kFloorStoreMaxEntries = 65'536;
inline constexpr std::size_t kFloorStoreMaxEntryLen = 191;

struct SubnetFloorStoreError {
  enum class Kind : uint8_t {
    Corrupt,  // the snapshot does not decode
    Storage,  // `storage` says why
  };

  Kind kind = Kind::Corrupt;
  EnrollmentStorageError storage;

  static SubnetFloorStoreError corrupt() { return {Kind::Corrupt, {}}; }
  static SubnetFloorStoreError of(EnrollmentStorageError e) { return {Kind::Storage, std::move(e)}; }

  // "subnet floor store is corrupt" or "subnet floor store: {storage error}".
  std::string text() const;
  friend bool operator==(const SubnetFloorStoreError&, const SubnetFloorStoreError&) = default;
};

using FloorStoreEntries = std::vector<std::vector<uint8_t>>;

class SubnetFloorStore {
 public:
  struct Opened {
    std::shared_ptr<SubnetFloorStore> store;
    FloorStoreEntries entries;  // a copy of the stored records, in stored order, for the replay
  };

  // Opens the enrollment directory at `path`, creating it (mode 0700, an empty "enrollment.lock"
  // 0600 and an empty snapshot) when nothing exists there. An existing directory's snapshot is
  // published again durably before it is decoded, so a snapshot left by an interrupted run is
  // never used unsynced. `env` must outlive the store.
  static Result<Opened, SubnetFloorStoreError> open(const std::string& path,
                                                    identity::FileEnv& env = identity::FileEnv::system());

  // Stores one encoded floor record and rewrites the snapshot. Refused with state_not_persisted
  // when the record is empty or longer than 191 bytes, the store already holds 65,536 entries, or
  // the snapshot could not be replaced (the storage error itself is dropped).
  Status<SubnetRejectReason> append(std::span<const uint8_t> record);

  // The QMSF bytes of `entries` (each 1 to 191 bytes, at most 65,536 of them).
  static std::vector<uint8_t> encode(std::span<const std::vector<uint8_t>> entries);
  // The entries of a QMSF snapshot; every failure is `Corrupt`.
  static Result<FloorStoreEntries, SubnetFloorStoreError> decode(std::span<const uint8_t> bytes);

  std::size_t size() const;
  bool poisoned() const;
  std::string directory() const;

  // For `open`: a store over locked storage whose snapshot holds exactly `entries`.
  SubnetFloorStore(EnrollmentStorage storage, FloorStoreEntries entries);
  SubnetFloorStore(const SubnetFloorStore&) = delete;
  SubnetFloorStore& operator=(const SubnetFloorStore&) = delete;

 private:
  mutable wire::Mutex mutex_;
  EnrollmentStorage storage_ QEL_GUARDED_BY(mutex_);
  FloorStoreEntries entries_ QEL_GUARDED_BY(mutex_);
};

// Replays stored floor records in order into `floors` (`replay_floor_record`); the first refusal
// stops the replay and is returned.
Status<SubnetRejectReason> replay_floor_store(std::span<const std::vector<uint8_t>> entries,
                                              std::span<const SubnetAuthority> authorities, SubnetFloors& floors);

}  // namespace qel::subnet

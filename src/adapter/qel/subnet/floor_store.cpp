/*
 * Persists a list of opaque floor records as one snapshot inside an enrollment directory. The
 * snapshot has a header (magic, u16 version, u32 count), then each entry as a u16 length followed
 * by its bytes, then a BLAKE3 derive-key trailer over all of that. `open` either locks and loads
 * an existing directory or creates a new one with an empty snapshot, and returns the store
 * together with the decoded entries. `append` runs under `mutex_`: it adds a record to the
 * in-memory list and rewrites the whole snapshot, rolling the list back if the write fails.
 * `replay_floor_store` feeds the entries to `replay_floor_record` in order.
 */
#include "src/adapter/qel/subnet/floor_store.hpp"

#include "wire/src/codec/fixed.hpp"
#include "wire/src/crypto/blake3.hpp"
#include "wire/src/labels.hpp"
#include "wire/src/mutex.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qel::subnet {

using identity::FileError;
using identity::UniqueFd;
using StorageKind = EnrollmentStorageError::Kind;

namespace {

// The snapshot's header; entries (a u16 length, then the bytes) follow it and the trailer ends it.
namespace header_field {
// The header fields sit end to end: magic at 0, version right after it, count after that. The
// assert ties their total to `kFloorSnapshotHeaderLen`.
constexpr wire::FixedBytes<kFloorSnapshotMagic.size()> magic{0};
constexpr wire::FixedInt<uint16_t> version{magic.end()};
constexpr wire::FixedInt<uint32_t> count{version.end()};
static_assert(count.end() == kFloorSnapshotHeaderLen);
}  // namespace header_field
// Each entry's length is a u16 at the start of the entry, read relative to the entry's offset.
constexpr wire::FixedInt<uint16_t> kEntryLenField{0};

// The trailer is derived from every byte before it, so a change to the header or to any entry
// changes the trailer.
wire::Blake3Digest trailer_of(std::span<const uint8_t> body) {
  return wire::blake3_derive_key(wire::labels::kFloorStoreSnapshot, body);
}

SubnetFloorStoreError storage_error(StorageKind kind) {
  return SubnetFloorStoreError::of(EnrollmentStorageError::of(kind));
}
SubnetFloorStoreError io_error(const FileError& e) {
  return SubnetFloorStoreError::of(EnrollmentStorageError::of_io(e));
}

// Reads, republishes and decodes the snapshot of a locked directory.
Result<SubnetFloorStore::Opened, SubnetFloorStoreError> load_locked(EnrollmentStorage storage) {
  // Releasing `storage` on any failure below releases the lock.
  auto first = storage.read_enrollment_snapshot();
  // Returning here destroys `storage`, which closes the lock descriptor and releases the lock.
  if (!first) return SubnetFloorStoreError::of(first.error());
  // The bytes just read are written back through the atomic replacement path before they are
  // decoded. A failure here, including poisoning, stops the open.
  if (auto republished = storage.replace_enrollment_snapshot(*first); !republished) {
    return SubnetFloorStoreError::of(republished.error());
  }
  // The snapshot is read again, so the decoded entries are the bytes on disk after the republish.
  auto bytes = storage.read_enrollment_snapshot();
  if (!bytes) return SubnetFloorStoreError::of(bytes.error());
  auto entries = SubnetFloorStore::decode(*bytes);
  if (!entries) return entries.error();
  // One copy goes into the store and the other is returned to the caller, for example for
  // `replay_floor_store`.
  FloorStoreEntries copy = *entries;
  auto store = std::make_shared<SubnetFloorStore>(std::move(storage), std::move(*entries));
  return SubnetFloorStore::Opened{std::move(store), std::move(copy)};
}

Result<SubnetFloorStore::Opened, SubnetFloorStoreError> open_existing(const std::string& path,
                                                                      identity::FileEnv& env) {
  auto normalized = identity::normalize_path(path, env);
  if (!normalized) return io_error(normalized.error());
  const std::string& directory = *normalized;
  auto st = env.lstat(directory);
  if (!st) return io_error(st.error());
  // `lstat` on the normalised path does not follow links, so a symbolic link to a directory fails
  // this check.
  if (!S_ISDIR(st->st_mode)) return storage_error(StorageKind::SecurityValidation);
  if (!identity::ensure_authority_directory(directory, env)) return storage_error(StorageKind::SecurityValidation);
  auto lock = acquire_enrollment_lock(directory, env);
  if (!lock) return SubnetFloorStoreError::of(lock.error());
  return load_locked(EnrollmentStorage(directory, std::move(*lock), env));
}

Result<SubnetFloorStore::Opened, SubnetFloorStoreError> create_new(const std::string& path, identity::FileEnv& env) {
  // The empty snapshot is a header with count 0 plus its trailer.
  const std::vector<uint8_t> empty = SubnetFloorStore::encode({});
  auto normalized = identity::normalize_path(path, env);
  if (!normalized) return io_error(normalized.error());
  const std::string& directory = *normalized;
  // An existing path is `AlreadyExists`; only "not found" lets creation go on.
  if (auto st = env.lstat(directory); st) {
    return storage_error(StorageKind::AlreadyExists);
  } else if (!st.error().not_found()) {
    return io_error(st.error());
  }
  const std::string parent = identity::parent_path(directory);
  // A path with no parent is refused before anything is created.
  if (parent.empty()) return storage_error(StorageKind::SecurityValidation);
  auto parent_st = env.stat(parent);
  if (!parent_st) return io_error(parent_st.error());
  if (!S_ISDIR(parent_st->st_mode)) return storage_error(StorageKind::SecurityValidation);
  // Creates the directory, owner-only.
  if (!identity::ensure_authority_directory(directory, env)) return storage_error(StorageKind::SecurityValidation);
  // Syncing the parent makes the new directory's entry durable before files are placed in it.
  if (auto synced = identity::sync_parent_directory(directory, env); !synced) return io_error(synced.error());

  const std::string lock_path = directory + "/" + std::string(kEnrollmentLockName);
  {
    // `O_EXCL` fails if a lock file is already there. The file is owner-only, synced (retrying on
    // interruption), and closed at the end of this block.
    auto lock_file = env.open(lock_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (!lock_file) return io_error(lock_file.error());
    for (;;) {
      auto synced = env.sync_file(lock_file->get());
      if (synced) break;
      if (!synced.error().interrupted()) return io_error(synced.error());
    }
  }
  // The lock is then taken through the same path an existing directory uses.
  auto lock = acquire_enrollment_lock(directory, env);
  if (!lock) return SubnetFloorStoreError::of(lock.error());
  EnrollmentStorage storage(directory, std::move(*lock), env);
  // An empty snapshot is written now so that a later `open` finds one to read.
  if (auto written = storage.replace_enrollment_snapshot(empty); !written) {
    return SubnetFloorStoreError::of(written.error());
  }
  return SubnetFloorStore::Opened{std::make_shared<SubnetFloorStore>(std::move(storage), FloorStoreEntries{}), {}};
}

}  // namespace

std::string SubnetFloorStoreError::text() const {
  if (kind == Kind::Corrupt) return "subnet floor store is corrupt";
  return fmt::format("subnet floor store: {}", storage.text());
}

SubnetFloorStore::SubnetFloorStore(EnrollmentStorage storage, FloorStoreEntries entries)
    : storage_(std::move(storage)), entries_(std::move(entries)) {}

Result<SubnetFloorStore::Opened, SubnetFloorStoreError> SubnetFloorStore::open(const std::string& path,
                                                                               identity::FileEnv& env) {
  // A successful `stat` means open. Any `stat` failure goes to `create_new`, whose `lstat` then
  // reports `AlreadyExists` or the real error.
  if (env.stat(path)) return open_existing(path, env);
  return create_new(path, env);
}

Status<SubnetRejectReason> SubnetFloorStore::append(std::span<const uint8_t> record) {
  wire::MutexLock guard(mutex_);
  // Invalid records are refused before anything changes: an empty record, one over the entry
  // limit, or any record once the count is at its cap.
  if (record.empty() || record.size() > kFloorStoreMaxEntryLen || entries_.size() >= kFloorStoreMaxEntries) {
    return SubnetRejectReason::state_not_persisted;
  }
  entries_.emplace_back(record.begin(), record.end());
  const std::vector<uint8_t> bytes = encode(entries_);
  if (!storage_.replace_enrollment_snapshot(bytes).ok()) {
    // The record is removed again, so `entries_` matches what the last successful replacement
    // wrote.
    entries_.pop_back();
    return SubnetRejectReason::state_not_persisted;
  }
  return Unit{};
}

std::vector<uint8_t> SubnetFloorStore::encode(std::span<const std::vector<uint8_t>> entries) {
  // Callers keep the count within the cap, so exceeding it is treated as a bug, not an error.
  if (entries.size() > kFloorStoreMaxEntries) bug("floor store snapshot with {} entries", entries.size());
  std::vector<uint8_t> out;
  // The reservation assumes every entry is at its maximum length, so the loop below never
  // reallocates.
  out.reserve(kFloorSnapshotHeaderLen + kFloorSnapshotTrailerLen +
              entries.size() * (kEntryLenField.size + kFloorStoreMaxEntryLen));
  out.resize(kFloorSnapshotHeaderLen);
  header_field::magic.store(out.data(), kFloorSnapshotMagic);
  header_field::version.store(out.data(), kFloorSnapshotVersion);
  header_field::count.store(out.data(), static_cast<uint32_t>(entries.size()));
  for (const auto& entry : entries) {
    if (entry.empty() || entry.size() > kFloorStoreMaxEntryLen) {
      bug("floor store entry of {} bytes", entry.size());
    }
    wire::append_le<uint16_t>(out, static_cast<uint16_t>(entry.size()));
    out.insert(out.end(), entry.begin(), entry.end());
  }
  const wire::Blake3Digest trailer = trailer_of(out);
  out.insert(out.end(), trailer.begin(), trailer.end());
  return out;
}

Result<FloorStoreEntries, SubnetFloorStoreError> SubnetFloorStore::decode(std::span<const uint8_t> bytes) {
  const auto corrupt = SubnetFloorStoreError::corrupt();
  // The trailer is verified before any header field is trusted.
  if (bytes.size() < kFloorSnapshotTrailerLen) return corrupt;
  const std::span<const uint8_t> body = bytes.first(bytes.size() - kFloorSnapshotTrailerLen);
  const wire::Blake3Digest expected = trailer_of(body);
  if (!std::equal(expected.begin(), expected.end(), bytes.begin() + static_cast<std::ptrdiff_t>(body.size()))) {
    return corrupt;
  }
  if (body.size() < header_field::magic.end() || header_field::magic.load(body.data()) != kFloorSnapshotMagic) {
    return corrupt;
  }
  if (body.size() < header_field::version.end() || header_field::version.load(body.data()) != kFloorSnapshotVersion) {
    return corrupt;
  }
  if (body.size() < kFloorSnapshotHeaderLen) return corrupt;
  const uint32_t count = header_field::count.load(body.data());
  if (count > kFloorStoreMaxEntries) return corrupt;
  // Every entry takes at least 3 bytes: bound the reservation by what the body can hold.
  const std::size_t room = (body.size() - kFloorSnapshotHeaderLen) / (kEntryLenField.size + 1);
  FloorStoreEntries entries;
  entries.reserve(std::min<std::size_t>(count, room));
  std::size_t at = kFloorSnapshotHeaderLen;
  for (uint32_t i = 0; i < count; ++i) {
    // `at` never exceeds `body.size()` at this point, so these subtractions cannot wrap.
    if (body.size() - at < kEntryLenField.size) return corrupt;
    const uint16_t len = kEntryLenField.load(body.data() + at);
    at += kEntryLenField.size;
    if (len == 0 || len > kFloorStoreMaxEntryLen || body.size() - at < len) return corrupt;
    entries.emplace_back(body.begin() + static_cast<std::ptrdiff_t>(at),
                         body.begin() + static_cast<std::ptrdiff_t>(at + len));
    at += len;
  }
  // The entries must end exactly where the trailer begins; extra bytes make the snapshot corrupt.
  if (at != body.size()) return corrupt;
  return entries;
}

// Each accessor holds `mutex_`, so it sees a consistent state relative to a concurrent `append`.
std::size_t SubnetFloorStore::size() const {
  wire::MutexLock guard(mutex_);
  return entries_.size();
}

bool SubnetFloorStore::poisoned() const {
  wire::MutexLock guard(mutex_);
  return storage_.poisoned();
}

std::string SubnetFloorStore::directory() const {
  wire::MutexLock guard(mutex_);
  return storage_.directory();
}

Status<SubnetRejectReason> replay_floor_store(std::span<const std::vector<uint8_t>> entries,
                                              std::span<const SubnetAuthority> authorities, SubnetFloors& floors) {
  // Replay stops at the first entry that fails and returns its error; entries applied before it
  // stay in `floors`.
  for (const auto& entry : entries) {
    if (auto replayed = replay_floor_record(entry, authorities, floors); !replayed) return replayed;
  }
  return Unit{};
}

}  // namespace qel::subnet

/*
 * Parses and serialises the revocation state file and runs the shared RevocationCore that every
 * opener of one file joins. RevocationStore::open resolves the backing path and takes the
 * state-file lock. It keys the store by the lock file's device and inode, or by path, then reads
 * and strictly decodes the JSON into a floor map without zero floors. join_or_create_core, under
 * the process-wide CoreRegistry mutex, binds the path to that key and either merges into the live
 * core or creates one. Listeners hear the raised floors only after the state lock is released.
 * Floor maps are replaced wholesale as immutable snapshots under floors_lock_.
 */
#include "src/adapter/qel/identity/revocation_store.hpp"

#include "src/adapter/qel/identity/secure_file.hpp"
#include "src/json/strict_json.hpp"
#include "wire/src/hex.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/thread_annotations.hpp"

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <limits>

namespace qel::identity {
namespace {

// The decoders read the returned fields by position, so the order of names here fixes the indices
// used below.
constexpr std::array<std::string_view, 2> kStateFields = {"version", "floors"};
constexpr std::array<std::string_view, 3> kFloorFields = {"org", "member", "floor"};

Result<std::array<uint8_t, 32>, std::string> hex32(std::string_view text, std::string_view wrong_length) {
  auto bytes = wire::hex_decode(text);
  if (!bytes) return bytes.error().text();
  if (bytes->size() != 32) return std::string(wrong_length);
  std::array<uint8_t, 32> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// Stops at the first failing field. Hex errors become DecodeErrors at that field's offset, so the
// reported position points at the bad value.
Result<PersistedFloor, json::DecodeError> decode_floor(const json::Value& v) {
  auto fields = json::struct_fields(v, "PersistedFloor", kFloorFields, 3);
  if (!fields) return fields.error();
  const auto& f = *fields;
  PersistedFloor out;
  auto org_text = json::read_string(*f[0]);
  if (!org_text) return org_text.error();
  auto org = deserialize_org_id_hex(*org_text);
  if (!org) return json::DecodeError{org.error(), f[0]->offset};
  out.org = *org;
  auto member_text = json::read_string(*f[1]);
  if (!member_text) return member_text.error();
  auto member = deserialize_entity_id_hex(*member_text);
  if (!member) return json::DecodeError{member.error(), f[1]->offset};
  out.member = *member;
  auto floor = json::read_u32(*f[2]);
  if (!floor) return floor.error();
  out.floor = *floor;
  return out;
}

Result<PersistedStateFile, json::DecodeError> decode_state(const json::Value& v) {
  auto fields = json::struct_fields(v, "PersistedStateFile", kStateFields, 2);
  if (!fields) return fields.error();
  PersistedStateFile out;
  auto version = json::read_u32(*(*fields)[0]);
  if (!version) return version.error();
  out.version = *version;
  const json::Value& floors = *(*fields)[1];
  // Any item that fails to decode rejects the whole file; no partial floor list is returned.
  if (floors.type != json::Value::Type::Array) return json::invalid_type(floors, "a sequence");
  out.floors.reserve(floors.items.size());
  for (const json::Value& item : floors.items) {
    auto floor = decode_floor(item);
    if (!floor) return floor.error();
    out.floors.push_back(*floor);
  }
  return out;
}

// The process-wide registry of live cores and the paths bound to them.
struct CoreRegistry {
  wire::Mutex mutex;
  // Cores are held weakly, so the registry never keeps a core alive; expired entries are swept on
  // the next join.
  std::map<StoreKey, std::weak_ptr<RevocationCore>> live QEL_GUARDED_BY(mutex);
  // Maps a path to the key it was first joined under; an entry lasts only while that key still has
  // a live core.
  std::map<std::string, StoreKey> bindings QEL_GUARDED_BY(mutex);  // component key of the resolved path
};

CoreRegistry& core_registry() {
  static CoreRegistry r;
  return r;
}

struct Joined {
  std::shared_ptr<RevocationCore> core;
  std::vector<RaisedFloor> raised;
};

Result<Joined, RevocationStoreError> join_or_create_core(const StoreKey& key, const std::string& path,
                                                         FloorMap file_floors) {
  auto& r = core_registry();
  wire::MutexLock lock(r.mutex);
  // Sweeping expired cores first, then bindings whose key has no core, lets a path be rebound to a
  // new key once every holder of the old core has dropped it.
  std::erase_if(r.live, [](const auto& entry) { return entry.second.expired(); });
  std::erase_if(r.bindings, [&](const auto& entry) QEL_REQUIRES(r.mutex) { return !r.live.contains(entry.second); });
  const std::string path_key = path_component_key(path);
  if (auto bound = r.bindings.find(path_key); bound != r.bindings.end()) {
    // Example: a path joined under dev 5 ino 10 whose .lock file is recreated as ino 11 is refused
    // while the first core lives, instead of getting a second core.
    if (!(bound->second == key)) {
      return RevocationStoreError{RevocationStoreError::Kind::BoundToOtherSidecar, path, {}, 0};
    }
  } else {
    r.bindings.emplace(path_key, key);
  }
  if (auto it = r.live.find(key); it != r.live.end()) {
    // A core that expired after the sweep fails to lock here, and a fresh core replaces the entry
    // below.
    if (auto core = it->second.lock()) {
      // The registry mutex is dropped before merge takes the core's merge and floor locks, keeping
      // the registry mutex out of that lock order.
      lock.unlock();
      auto raised = core->merge(file_floors);
      return Joined{std::move(core), std::move(raised)};
    }
  }
  // A new core starts at generation 0 with the file's floors and reports nothing raised.
  auto core = std::make_shared<RevocationCore>(path, key, std::move(file_floors));
  r.live[key] = core;
  return Joined{std::move(core), {}};
}

RevocationStoreError store_io(const std::string& path, std::string detail) {
  return {RevocationStoreError::Kind::Io, path, std::move(detail), 0};
}

}  // namespace

Result<OrgId, std::string> deserialize_org_id_hex(std::string_view text) { return hex32(text, "org_id must be 32 bytes"); }

Result<EntityId, std::string> deserialize_entity_id_hex(std::string_view text) {
  auto bytes = hex32(text, "entity_id must be 32 bytes");
  if (!bytes) return bytes.error();
  return EntityId(*bytes);
}

Result<PersistedStateFile, std::string> parse_persisted_state_file(std::string_view text) {
  auto tree = json::parse_strict_json(text);
  if (!tree) return tree.error().detail(text);
  auto decoded = decode_state(*tree);
  if (!decoded) return decoded.error().detail(text);
  return std::move(*decoded);
}

std::string serialize_persisted_state_file(const PersistedStateFile& file) {
  nlohmann::json floors = nlohmann::json::array();
  for (const PersistedFloor& f : file.floors) {
    // Floors are written in the order given; dump(2) indents by two spaces and a newline ends the
    // text.
    floors.push_back({{"org", wire::hex_encode(f.org)}, {"member", wire::hex_encode(f.member.bytes())}, {"floor", f.floor}});
  }
  nlohmann::json doc = {{"version", file.version}, {"floors", std::move(floors)}};
  return doc.dump(2) + "\n";
}

std::string RevocationStoreError::text() const {
  switch (kind) {
    case Kind::Missing:
      return fmt::format(
          "revocation state file missing at {}; refusing to start with implicitly empty floors \u2014 run `qel node "
          "adopt` to provision",
          path);
    case Kind::Corrupt:
      return fmt::format("revocation state file at {} is corrupt ({}); refusing to start against silently weaker floors",
                         path, detail);
    case Kind::UnsupportedVersion:
      return fmt::format("revocation state file at {} has unsupported version {} (this build supports {})", path,
                         version, kRevocationStateVersion);
    case Kind::Io: return fmt::format("revocation state I/O at {}: {}", path, detail);
    case Kind::Poisoned:
      return fmt::format(
          "revocation store path {} is poisoned after a durability-uncertain write; recovery requires a locked reread "
          "republished through the shared store plus a successful parent-directory fsync (restarting the process is "
          "one route, not the requirement)",
          path);
    case Kind::WouldLower:
      return fmt::format(
          "refusing to replace the installed revocation store with {}: its live view is lower on at least one (org, "
          "member) floor \u2014 an installed floor never lowers; apply a bundle instead",
          path);
    case Kind::BoundToOtherSidecar:
      return fmt::format(
          "revocation store path {} is bound to a different .lock sidecar identity than the one just opened \u2014 the "
          "sidecar was recreated or replaced while a same-path core is still live; refusing to fork the path into two "
          "independent security views",
          path);
  }
  // Reached only for a kind value outside the enumerators.
  return "revocation store error";
}

RevocationCore::RevocationCore(std::string path, StoreKey key, FloorMap floors)
    : path_(std::move(path)), key_(std::move(key)), floors_(std::make_shared<const FloorMap>(std::move(floors))) {}

// Returns the snapshot pointer, so a caller keeps the map it got even after a merge replaces
// floors_.
std::shared_ptr<const FloorMap> RevocationCore::current_floors() const {
  wire::ReaderLock lock(floors_lock_);
  return floors_;
}

uint64_t RevocationCore::generation() const {
  wire::ReaderLock lock(floors_lock_);
  return generation_;
}

bool RevocationCore::poisoned() const {
  wire::ReaderLock lock(floors_lock_);
  return poisoned_;
}

std::pair<uint64_t, bool> RevocationCore::generation_state() const {
  wire::ReaderLock lock(floors_lock_);
  return {generation_, poisoned_};
}

// The counter is pre-incremented, so the first id is 1 and a removed id is not handed out again.
uint64_t RevocationCore::add_listener(std::shared_ptr<RevocationListener> listener) {
  wire::MutexLock lock(listeners_lock_);
  const uint64_t id = ++listener_counter_;
  listeners_.emplace_back(id, std::move(listener));
  return id;
}

void RevocationCore::remove_listener(uint64_t id) {
  wire::MutexLock lock(listeners_lock_);
  std::erase_if(listeners_, [id](const auto& entry) { return entry.first == id; });
}

// Listeners are copied under the read lock and called after it is dropped, so a listener may add
// or remove listeners without deadlocking. One removed during the call may still be called this
// once.
void RevocationCore::notify_listeners(std::span<const RaisedFloor> raised) const {
  std::vector<std::shared_ptr<RevocationListener>> copy;
  {
    wire::ReaderLock lock(listeners_lock_);
    copy.reserve(listeners_.size());
    for (const auto& entry : listeners_) copy.push_back(entry.second);
  }
  for (const auto& listener : copy) listener->on_floors_raised(raised);
}

// Example: live {A:3, B:5} and file {A:4, C:2} merge to {A:4, B:5, C:2}, with A:4 and C:2 reported
// raised. B is kept from the live view, so a lower or missing file entry never lowers a floor.
std::vector<RaisedFloor> RevocationCore::merge(const FloorMap& file_floors) {
  wire::MutexLock merge_lock(merge_mutex_);
  wire::MutexLock write_lock(floors_lock_);
  FloorMap merged = file_floors;
  for (const auto& [key, floor] : *floors_) {
    auto [it, inserted] = merged.emplace(key, floor);
    if (!inserted) it->second = std::max(it->second, floor);
  }
  std::vector<RaisedFloor> raised;
  for (const auto& [key, floor] : merged) {
    const auto current = floors_->find(key);
    const uint32_t before = current == floors_->end() ? 0 : current->second;
    if (floor > before) raised.push_back(RaisedFloor{key.org, key.member, floor});
  }
  floors_ = std::make_shared<const FloorMap>(std::move(merged));
  // Every merge advances the generation, even one that raises nothing. At the maximum it stops and
  // the core is marked poisoned instead of wrapping to 0.
  if (generation_ == std::numeric_limits<uint64_t>::max()) {
    poisoned_ = true;
  } else {
    ++generation_;
  }
  return raised;
}

void RevocationCore::set_generation_for_testing(uint64_t value) {
  wire::MutexLock lock(floors_lock_);
  generation_ = value;
}

// Only the parent directory is canonicalised. The final component is joined as a plain name and
// probed, and any failure other than not-found is refused.
Result<std::string, RevocationStoreError> resolve_backing_path(const std::string& state_path, FileEnv& env) {
  // The last component must be a plain name.
  std::size_t end = state_path.size();
  while (end > 0 && state_path[end - 1] == '/') --end;
  std::size_t start = end;
  while (start > 0 && state_path[start - 1] != '/') --start;
  const std::string name = state_path.substr(start, end - start);
  // Example: "dir/" is refused because end stops before the trailing separator and so differs from
  // the size, and "dir/." is refused for its name.
  if (name.empty() || name == "." || name == ".." || end != state_path.size()) {
    return store_io(state_path, "backing path has no final component");
  }
  std::string parent = parent_path(state_path);
  // An empty parent is taken as the current directory.
  if (parent.empty()) parent = ".";
  auto canonical = env.real_path(parent);
  if (!canonical) {
    return store_io(state_path, fmt::format("cannot canonicalize parent directory: {}", canonical.error().text()));
  }
  std::string resolved = std::move(*canonical);
  // Avoids a doubled separator when the parent resolves to "/".
  if (resolved.back() != '/') resolved += '/';
  resolved += name;
  auto probe = open_authority_file(resolved, env);
  if (!probe && !probe.error().not_found()) {
    return store_io(resolved,
                    fmt::format("refusing non-regular backing path (symlink/FIFO/other): {}", probe.error().text()));
  }
  return resolved;
}

Result<std::shared_ptr<RevocationCore>, RevocationStoreError> RevocationStore::open(const std::string& state_path,
                                                                                   FileEnv& env) {
  auto resolved = resolve_backing_path(state_path, env);
  if (!resolved) return resolved.error();
  const std::string& path = *resolved;

  // The advisory lock is held from before the read until after the join, so the floors merged are
  // those of this one read.
  auto lock = lock_state_file(path, env);
  if (!lock) return store_io(path, lock.error().text());

  // If fstat fails, the store is keyed by path, and such a key never equals an identity key.
  const auto st = env.fstat(lock->fd());
  const StoreKey key = st ? StoreKey::identity(static_cast<uint64_t>(st->st_dev), static_cast<uint64_t>(st->st_ino))
                          : StoreKey::of_path(path);

  auto file = open_authority_file(path, env);
  if (!file) {
    if (file.error().not_found()) return RevocationStoreError{RevocationStoreError::Kind::Missing, path, {}, 0};
    return store_io(path, file.error().text());
  }
  auto bytes = read_to_end(file->get(), kRevocationStateMaxBytes, env);
  if (!bytes) return store_io(path, bytes.error().text());
  // The data file handle is given up right after the read; only the lock stays held.
  file->reset();

  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto parsed = parse_persisted_state_file(text);
  if (!parsed) return RevocationStoreError{RevocationStoreError::Kind::Corrupt, path, parsed.error(), 0};
  if (parsed->version != kRevocationStateVersion) {
    return RevocationStoreError{RevocationStoreError::Kind::UnsupportedVersion, path, {}, parsed->version};
  }
  FloorMap floors;
  for (const PersistedFloor& f : parsed->floors) {
    // Zero floors are skipped before the duplicate check, so the map never stores 0 and duplicate
    // zero entries for one pair pass.
    if (f.floor == 0) continue;
    if (!floors.emplace(FloorKey{f.org, f.member}, f.floor).second) {
      return RevocationStoreError{RevocationStoreError::Kind::Corrupt, path, "duplicate (org, member) floor entry", 0};
    }
  }

  auto joined = join_or_create_core(key, path, std::move(floors));
  if (!joined) return joined.error();
  { StateLock released = std::move(*lock); }
  // Listeners hear raises only: an empty list would read as a reset notification.
  if (!joined->raised.empty()) joined->core->notify_listeners(joined->raised);
  return std::move(joined->core);
}

StorePoisonStatus store_poison_status(std::shared_ptr<RevocationCore> installed) {
  if (!installed) return {};
  const auto [generation, exhausted] = installed->generation_state();
  if (exhausted) return {std::move(installed), 0, true};
  const bool poisoned = path_registry_contains(installed->key(), installed->path());
  return {std::move(installed), generation, poisoned};
}

}  // namespace qel::identity

/*
 * Verifies floor records and applies them to a `SubnetFloors` table, and answers floor queries.
 * `check_floor_record` makes the checks both record kinds share. Each `verify_*` function then
 * builds the entry's key and does its read-compare-write inside one sharded-map `update`.
 * `replay_floor_record` decodes stored bytes and sends them to the matching `verify_*` by record
 * kind. The queries look up the subnet and each id that `ancestors` yields, one lock per lookup.
 * Every function reaches the private tables through `SubnetFloorsAccess`, the only friend of
 * `SubnetFloors`.
 */
#include "src/adapter/qel/subnet/floors.hpp"

#include "wire/src/codec/fixed.hpp"

#include <algorithm>
#include <cstring>

namespace qel::subnet {

// The one door to the floor tables.
class SubnetFloorsAccess {
 public:
  // Each table has a mutable and a const accessor, so the query functions can take `const
  // SubnetFloors&` and still reach the maps.
  static auto& subnet_floors(SubnetFloors& f) { return f.subnet_floors_; }
  static const auto& subnet_floors(const SubnetFloors& f) { return f.subnet_floors_; }
  static auto& change_counters(SubnetFloors& f) { return f.change_counters_; }
  static const auto& change_counters(const SubnetFloors& f) { return f.change_counters_; }
  static auto& subject_floors(SubnetFloors& f) { return f.subject_floors_; }
  static const auto& subject_floors(const SubnetFloors& f) { return f.subject_floors_; }
  static auto floor_key(const AuthorityId& a, uint32_t epoch, SubnetId subnet) {
    return SubnetFloors::floor_key(a, epoch, subnet);
  }
  static auto subject_floor_key(const AuthorityId& a, uint32_t epoch, SubnetId subnet, const SubjectKey& subject) {
    return SubnetFloors::subject_floor_key(a, epoch, subnet, subject);
  }
};

namespace {

using A = SubnetFloorsAccess;

// The checks both floor kinds share: the record's authority, a root signer, the signature.
Status<SubnetRejectReason> check_floor_record(const SubnetAuthMessage& message, const SubnetAuthority& authority) {
  // The checks run in a fixed order and the first failure is the reason returned. A record naming
  // another authority is reported as wrong_authority even when its signature is also bad.
  const SubnetRecordHeader& h = subnet_record_header(message);
  if (h.authority_id != authority.authority_id) return Err{SubnetRejectReason::wrong_authority};
  // An authority with no roots is refused as unknown_authority before `has_root` is asked about
  // the signer.
  if (authority.roots.empty()) return Err{SubnetRejectReason::unknown_authority};
  if (!authority.has_root(h.signer)) return Err{SubnetRejectReason::issuer_not_authorized};
  if (!subnet_record_signature_valid(message)) return Err{SubnetRejectReason::invalid_signature};
  return Unit{};
}

}  // namespace

SubnetFloors::FloorKey SubnetFloors::floor_key(const AuthorityId& authority, uint32_t epoch, SubnetId subnet) {
  return subnet_record_key(authority, epoch, subnet);
}

SubnetFloors::SubjectFloorKey SubnetFloors::subject_floor_key(const AuthorityId& authority, uint32_t epoch,
                                                              SubnetId subnet, const SubjectKey& subject) {
  // The authority id (32 bytes), epoch and subnet (4 bytes each) make the 40-byte base key. The
  // subject's 32 bytes fill bytes 40 to 71 of the 72-byte key.
  SubjectFloorKey k{};
  const FloorKey base = floor_key(authority, epoch, subnet);
  std::memcpy(k.data(), base.data(), base.size());
  std::memcpy(k.data() + base.size(), subject.data(), 32);
  return k;
}

Result<bool, SubnetRejectReason> verify_subnet_floor(SubnetFloors& floors, const SubnetFloorRecord& record,
                                                     const SubnetAuthority& authority) {
  // A failed check returns its reason and leaves the table and the counters untouched.
  if (auto checked = check_floor_record(SubnetAuthMessage(record), authority); !checked) return Err{checked.error()};

  const auto key = A::floor_key(record.authority_id, record.topology_epoch, record.subnet);
  const bool changed = A::subnet_floors(floors).update(
      key, [&](StoredSubnetFloor* existing, std::optional<StoredSubnetFloor>& insert) {
        if (existing != nullptr) {
          // Both values must rise strictly. With (sequence 5, floor 10) stored, a record (6, 10)
          // or (4, 12) changes nothing, while (6, 12) replaces the entry. A newer sequence alone
          // is not stored.
          if (record.sequence > existing->sequence && record.floor > existing->floor) {
            *existing = StoredSubnetFloor{record.sequence, record.floor};
            return true;
          }
          return false;
        }
        // The first record for a key is inserted even with floor 0. It reports a change only when
        // its floor is non-zero, so a zero floor neither bumps the counter nor signals the caller.
        insert = StoredSubnetFloor{record.sequence, record.floor};
        return record.floor != 0;
      });
  if (changed) {
    // The counter is raised only after a rise and in its own map, once the floor's shard lock is
    // released. It starts at 1 and stops at UINT64_MAX instead of wrapping. The lambda's return
    // value is not used.
    A::change_counters(floors).update(record.authority_id, [](uint64_t* counter, std::optional<uint64_t>& insert) {
      if (counter == nullptr) {
        insert = 1;
      } else if (*counter != UINT64_MAX) {
        ++*counter;
      }
      return 0;
    });
  }
  return changed;
}

Result<bool, SubnetRejectReason> verify_subject_floor(SubnetFloors& floors, const SubjectFloorRecord& record,
                                                      const SubnetAuthority& authority) {
  if (auto checked = check_floor_record(SubnetAuthMessage(record), authority); !checked) return Err{checked.error()};

  const auto key =
      A::subject_floor_key(record.authority_id, record.topology_epoch, record.subnet, record.subject);
  return A::subject_floors(floors).update(key, [&](StoredSubjectFloor* existing,
                                               std::optional<StoredSubjectFloor>& insert) {
    if (existing != nullptr) {
      // An equal or older sequence is ignored entirely, even when its floor would be higher.
      if (record.sequence <= existing->sequence) return false;
      // The newer sequence is kept even if no right's floor rises, so any later record must exceed
      // it.
      existing->sequence = record.sequence;
      bool rose = false;
      // Only rights bits 0 to 2 are looked at, each on its own. Example: rights 0b101, floor 9,
      // stored floors {4, 7, 12}: bit 0 rises to 9, bit 2 stays at 12, and the result is true.
      for (unsigned bit = 0; bit < 3; ++bit) {
        if ((record.rights & (1u << bit)) != 0 && record.floor > existing->floors[bit]) {
          existing->floors[bit] = record.floor;
          rose = true;
        }
      }
      return rose;
    }
    // Rights the first record does not name keep floor 0.
    StoredSubjectFloor fresh{record.sequence, {}};
    for (unsigned bit = 0; bit < 3; ++bit) {
      if ((record.rights & (1u << bit)) != 0) fresh.floors[bit] = record.floor;
    }
    insert = fresh;
    return record.floor != 0;
  });
}

Status<SubnetRejectReason> replay_floor_record(std::span<const uint8_t> record,
                                               std::span<const SubnetAuthority> authorities, SubnetFloors& floors) {
  auto decoded = decode_subnet_auth_message(record);
  if (!decoded) return Err{decoded.error()};
  const SubnetAuthority* authority = find_authority(authorities, subnet_record_header(*decoded).authority_id);
  // A record whose authority is not configured is skipped with success, so it does not stop the
  // replay of later records.
  if (authority == nullptr) return Unit{};
  // Whether the floor rose does not matter here; only a refusal stops the replay.
  if (const auto* f = std::get_if<SubnetFloorRecord>(&*decoded)) {
    auto r = verify_subnet_floor(floors, *f, *authority);
    if (!r) return Err{r.error()};
    return Unit{};
  }
  if (const auto* s = std::get_if<SubjectFloorRecord>(&*decoded)) {
    auto r = verify_subject_floor(floors, *s, *authority);
    if (!r) return Err{r.error()};
    return Unit{};
  }
  // A decoded message of any other kind is not a floor record.
  return Err{SubnetRejectReason::invalid_format};
}

uint32_t subnet_floor_at(const SubnetFloors& floors, const AuthorityId& authority, uint32_t epoch, SubnetId subnet) {
  // Starting at 0 makes the result 0 when no level has a stored floor. Each level's lookup takes
  // its own lock, so a concurrent rise may be seen at one level and not at another.
  uint32_t highest = 0;
  for (const SubnetId id : ancestors(subnet)) {
    if (const auto stored = A::subnet_floors(floors).get(A::floor_key(authority, epoch, id))) {
      highest = std::max(highest, stored->floor);
    }
  }
  return highest;
}

uint64_t floor_change_count(const SubnetFloors& floors, const AuthorityId& authority) {
  return A::change_counters(floors).get(authority).value_or(0);
}

bool subject_floor_revokes(const SubnetFloors& floors, const AuthorityId& authority, uint32_t epoch,
                           const SubjectKey& subject, SubnetId subnet, uint8_t rights, uint32_t generation,
                           bool force) {
  // With no subject floors at all, this returns false before any key is built or any shard is
  // locked.
  if (A::subject_floors(floors).size() == 0) return false;
  for (const SubnetId id : ancestors(subnet)) {
    const auto stored = A::subject_floors(floors).get(A::subject_floor_key(authority, epoch, id, subject));
    if (!stored) continue;
    for (unsigned bit = 0; bit < 3; ++bit) {
      const uint32_t floor = stored->floors[bit];
      // Example: stored floors {0, 5, 0}, rights 0b011, force false. Bit 0 is skipped because its
      // floor is 0. Bit 1 revokes for generation 4 but not for 5. With force set, any held right
      // with a non-zero floor revokes.
      if (floor != 0 && (rights & (1u << bit)) != 0 && (force || generation < floor)) return true;
    }
  }
  return false;
}

std::optional<StoredSubnetFloor> stored_subnet_floor(const SubnetFloors& floors, const AuthorityId& authority,
                                                     uint32_t epoch, SubnetId subnet) {
  // This is an exact-key lookup with no ancestor walk, unlike `subnet_floor_at`.
  return A::subnet_floors(floors).get(A::floor_key(authority, epoch, subnet));
}

void clear_floors(SubnetFloors& floors) {
  // Each shard is cleared under its own write lock in turn, one table after another. The three
  // tables are never emptied in one step.
  A::subnet_floors(floors).for_each_shard_write([](auto& map) { map.clear(); });
  A::change_counters(floors).for_each_shard_write([](auto& map) { map.clear(); });
  A::subject_floors(floors).for_each_shard_write([](auto& map) { map.clear(); });
}

std::optional<StoredSubjectFloor> stored_subject_floor(const SubnetFloors& floors, const AuthorityId& authority,
                                                       uint32_t epoch, SubnetId subnet, const SubjectKey& subject) {
  return A::subject_floors(floors).get(A::subject_floor_key(authority, epoch, subnet, subject));
}

}  // namespace qel::subnet

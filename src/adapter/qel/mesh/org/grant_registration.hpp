#pragma once
// Grant registrations: a node counts each 32-byte registration key in its grant registration
// table; a registration that published a grant put it into the grant map. A
// `GrantRegistrationSet` holds the keys of one holder's registrations and undoes them when its
// last reference goes: the last holder of a key removes the entry and withdraws the grant it
// published, unless a newer grant (another stamp) replaced it meanwhile, and then empties the
// evaluated slots of the record-index rows of that grant and bound key and marks them pending.
//
// Thread-safety: the table is one mutex around a hash map, held across the whole withdrawal of one
// key (the grant map's change lock, released again, then the record index mutex; see
// authority_locks.hpp), so a registration of the same key cannot interleave.

#include "src/adapter/qel/mesh/core/record_index.hpp"
#include "src/adapter/qel/mesh/org/grant_map.hpp"
#include "wire/src/crypto/siphash.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/thread_annotations.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace qel::mesh {

struct GrantRegistration {
  uint64_t published = 0;  // 1 when the registration put a grant into the grant map
  Key32 grant_id{};
  uint64_t stamp = 0;
  uint64_t holders = 0;
};

class GrantRegistrationTable {
 public:
  wire::Mutex mutex;
  std::unordered_map<Key32, GrantRegistration, wire::SipHasher> entries QEL_GUARDED_BY(mutex);
};

// What a set's release reaches in its node.
struct GrantRegistrationParts {
  std::shared_ptr<GrantRegistrationTable> table;
  std::shared_ptr<GrantMap> grants;
  std::shared_ptr<RecordIndex> index;
};

class GrantRegistrationSet {
 public:
  GrantRegistrationSet(GrantRegistrationParts parts, std::vector<Key32> keys)
      : parts_(std::move(parts)), keys_(std::move(keys)) {}
  GrantRegistrationSet(const GrantRegistrationSet&) = delete;
  GrantRegistrationSet& operator=(const GrantRegistrationSet&) = delete;
  // Runs the release on the thread that drops the last reference.
  ~GrantRegistrationSet();

  const std::vector<Key32>& keys() const { return keys_; }

 private:
  GrantRegistrationParts parts_;
  std::vector<Key32> keys_;
};

// Counts one holder of `key`. The first holder of a key whose `entry` is given publishes it into
// the grant map under the entry's grant id; later holders only count.
void register_grant(const GrantRegistrationParts& parts, const Key32& key, const Key32& grant_id,
                    std::shared_ptr<const GrantEntry> entry);

}  // namespace qel::mesh

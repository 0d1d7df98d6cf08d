#include "src/adapter/qel/behavior/sensing/sensing_tables.hpp"

#include <utility>

namespace qel::sensing {

namespace {

void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Length first, so that no two (name, key) pairs share bytes.
void put_name_key(std::vector<uint8_t>& out, const std::string& name, const Key32& key) {
  put_u64(out, name.size());
  out.insert(out.end(), name.begin(), name.end());
  out.insert(out.end(), key.begin(), key.end());
}

}  // namespace

std::vector<uint8_t> InterestKey::key_bytes() const {
  std::vector<uint8_t> out;
  out.reserve(8 + name.size() + 32);
  put_name_key(out, name, key);
  return out;
}

std::vector<uint8_t> SensingKey::key_bytes() const {
  std::vector<uint8_t> out;
  out.reserve(16 + name.size() + 32);
  put_name_key(out, name, key);
  put_u64(out, node_id);
  return out;
}

std::vector<uint8_t> AudienceKey::key_bytes() const {
  std::vector<uint8_t> out;
  out.reserve(41);
  out.push_back(form);
  put_u64(out, scope);
  out.insert(out.end(), key.begin(), key.end());
  return out;
}

void OrgAudienceState::close() {
  {
    std::lock_guard lock(mu);
    closed_ = true;
    entries.clear();
    deadlines.clear();
    marker = kNoMarker;
  }
  std::optional<runtime::JoinHandle<void>> task;
  {
    std::lock_guard lock(sweeper->mu);
    task = std::move(sweeper->task);
    sweeper->task.reset();
  }
  if (task) task->abort();
}

}  // namespace qel::sensing

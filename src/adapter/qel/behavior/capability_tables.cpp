#include "src/adapter/qel/behavior/capability_tables.hpp"

#include <utility>

namespace qel::behavior {

namespace {

std::shared_ptr<runtime::watch::Sender<uint64_t>> make_generation_signal() {
  auto [tx, rx] = runtime::watch::channel<uint64_t>(0);
  return std::make_shared<runtime::watch::Sender<uint64_t>>(std::move(tx));
}

}  // namespace

CapabilityTables CapabilityTables::create(const Clock& clock) {
  return CapabilityTables{
      .index = std::make_shared<CapabilityIndex>(clock),
      .tag_cache = std::make_shared<PeerTagCache>(),
      .generation = make_generation_signal(),
      .change_signal = make_generation_signal(),
      .org = OrgCapabilityTables::create(),
      .local = LocalAnnounceTables::create(),
  };
}

}  // namespace qel::behavior

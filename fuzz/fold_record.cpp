// Fold records from peers, as the three fold handlers decode them: whatever the bytes, decoding
// either fails or yields fields whose canonical encoding decodes to the same fields again, and
// handling a record under a stranger's key never stores anything.
#include "src/adapter/qel/behavior/fold/capability_fold.hpp"
#include "src/adapter/qel/behavior/fold/fold_stores.hpp"
#include "src/adapter/qel/behavior/fold/island_fold.hpp"
#include "src/adapter/qel/behavior/fold/resource_fold.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

inline namespace QEL_TEST_LOCAL {

using namespace qel;
using namespace qel::fold;

template <typename Body>
void fold_round_trip(std::span<const uint8_t> bytes) {
  auto decoded = decode_fold_record<Body>(bytes);
  if (!decoded) return;
  const std::vector<uint8_t> canonical = fold_signing_bytes(decoded->header, decoded->body);
  FoldReader again(canonical);
  auto header = FoldRecordHeader::decode(again);
  if (!header || !(*header == decoded->header)) __builtin_trap();
  auto body = Body::decode(again);
  if (!body || !(*body == decoded->body)) __builtin_trap();
  if (again.offset() != canonical.size()) __builtin_trap();
}

struct FoldRecordTarget {
  ManualClock clock;
  FoldStores stores;
  std::shared_ptr<behavior::CapabilityIndex> index = std::make_shared<behavior::CapabilityIndex>(clock);
  std::vector<std::shared_ptr<FoldHandler>> handlers = make_fold_handlers(stores, index, clock);
};

}  // namespace QEL_TEST_LOCAL

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static FoldRecordTarget* t = new FoldRecordTarget();
  const std::span<const uint8_t> bytes(data, size);
  fold_round_trip<CapabilityFoldBody>(bytes);
  fold_round_trip<ResourceFoldBody>(bytes);
  fold_round_trip<IslandReport>(bytes);
  // No signature here is the stranger's: nothing may be stored.
  const identity::EntityId stranger;
  for (const auto& h : t->handlers) {
    if (auto outcome = h->handle(bytes, stranger); outcome.ok() && *outcome != FoldOutcome::Rejected) __builtin_trap();
  }
  if (t->index->size() != 0 || t->stores.resource.size() != 0 || t->stores.island.size() != 0) __builtin_trap();
  return 0;
}

// Fold records arrive from peers: dispatch anything through a registry with handlers of kinds 1,
// 3 and 4, and check that only records with a registered kind reach a handler, whole.
#include "src/adapter/qel/mesh/delivery/fold_registry.hpp"

#include <cstdint>
#include <memory>

inline namespace QEL_TEST_LOCAL {

class CheckingHandler final : public qel::fold::FoldHandler {
 public:
  explicit CheckingHandler(uint16_t kind) : kind_(kind) {}
  uint16_t kind() const override { return kind_; }
  qel::fold::FoldResult handle(std::span<const uint8_t> record, const qel::identity::EntityId&) override {
    const auto k = qel::mesh::decode_fold_kind(record);
    if (!k || *k != kind_) __builtin_trap();
    return qel::fold::FoldResult(qel::fold::FoldOutcome::Inserted);
  }
  qel::fold::FoldStats stats() const override { return qel::fold::FoldStats{.kind = kind_}; }

 private:
  uint16_t kind_;
};

}  // namespace QEL_TEST_LOCAL

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static qel::mesh::FoldRegistry* registry = [] {
    auto* r = new qel::mesh::FoldRegistry();
    for (uint16_t k : {1, 3, 4}) r->register_handler(std::make_shared<CheckingHandler>(k));
    return r;
  }();
  const std::span<const uint8_t> record(data, size);
  const auto kind = qel::mesh::decode_fold_kind(record);
  const auto result = registry->dispatch(record, qel::identity::EntityId());
  if (result.ok() != (kind && (*kind == 1 || *kind == 3 || *kind == 4))) __builtin_trap();
  if (!result.ok()) {
    const auto code = result.error().code();
    if (code != (kind ? 9 : 8)) __builtin_trap();
    if (kind && result.error().unknown_kind != *kind) __builtin_trap();
  }
  return 0;
}

/*
 * Gives the open modal one number: the fixed values 16 to 21 for the help, picker, parameter,
 * cluster, blob and export boxes, and for a confirmation the number of its staged verb.
 */
#include "drox/src/modal.hpp"

namespace qel::drox {

uint64_t modal_kind(const Modal& modal) {
  struct Kind {
    uint64_t operator()(const HelpModal&) const { return 16; }
    uint64_t operator()(const PickNodeModal&) const { return 17; }
    uint64_t operator()(const ParamInputModal&) const { return 18; }
    uint64_t operator()(const BlobDetailModal&) const { return 20; }
    // A confirmation's kind is the verb's own value cast to an integer.
    uint64_t operator()(const ActionRecord& action) const { return static_cast<uint64_t>(action.verb); }
    uint64_t operator()(const ClusterPickerModal&) const { return 19; }
    uint64_t operator()(const ExportResultModal&) const { return 21; }
  };
  return std::visit(Kind{}, modal);
}

}  // namespace qel::drox

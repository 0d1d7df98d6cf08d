#pragma once
// The node side of a replication coordinator: advertising and withdrawing the "causal:" tag in the
// node's capability set.
//
// `set_causal_tag` writes "causal:" + the tag id as 16 lowercase hex digits + ":" + the position
// in decimal, parses it as a capability tag, takes a copy of the node's current set, removes every
// causal tag of the same id (the id alone, or followed by ':' or '['), inserts the new tag and
// announces the result. `clear_causal_tag` does the same without inserting.
//
// Where the set lives and how it is announced is the `CapabilityAnnouncer`'s business: the node's
// signed announcement path (`NodeCapabilities`, node_capabilities.hpp), or `HeldCapabilities`,
// which keeps the set the coordinator announced and reports success.

#include "src/adapter/adapter_error.hpp"
#include "src/adapter/qel/behavior/tag_codec.hpp"
#include "src/adapter/qel/redex/replication_coordinator.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/result.hpp"
#include "wire/src/thread_annotations.hpp"

#include <asio/awaitable.hpp>

#include <memory>
#include <mutex>

namespace qel::redex {

class CapabilityAnnouncer {
 public:
  virtual ~CapabilityAnnouncer() = default;
  // A copy of the node's current set (empty when it announced none).
  virtual behavior::CapabilitySet current() const = 0;
  // Announces `set` as the node's capabilities.
  virtual asio::awaitable<Status<adapter::AdapterError>> announce(behavior::CapabilitySet set) = 0;
};

// Keeps the last set announced; announcing always succeeds. Thread-safe.
class HeldCapabilities final : public CapabilityAnnouncer {
 public:
  behavior::CapabilitySet current() const override;
  asio::awaitable<Status<adapter::AdapterError>> announce(behavior::CapabilitySet set) override;

 private:
  mutable wire::Mutex mu_;
  behavior::CapabilitySet set_ QEL_GUARDED_BY(mu_);
};

class CausalTagNode final : public CoordinatorNode {
 public:
  explicit CausalTagNode(std::shared_ptr<CapabilityAnnouncer> announcer) : announcer_(std::move(announcer)) {}

  asio::awaitable<Status<adapter::AdapterError>> set_causal_tag(uint64_t tag_id, uint64_t position) override;
  asio::awaitable<Status<adapter::AdapterError>> clear_causal_tag(uint64_t tag_id) override;

 private:
  std::shared_ptr<CapabilityAnnouncer> announcer_;
};

// `set` without the causal tags of `tag_id`.
void remove_causal_tags(behavior::CapabilitySet& set, uint64_t tag_id);

}  // namespace qel::redex

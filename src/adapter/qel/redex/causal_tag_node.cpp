/*
 * Keeps a held capability set under a mutex, and edits the node's causal tags by copying the
 * current set, stripping the tags of one id and announcing the result. Setting and clearing differ
 * only in whether a new tag is inserted.
 */
#include "src/adapter/qel/redex/causal_tag_node.hpp"
#include "src/runtime/coroutine_frames.hpp"
#include "wire/src/mutex.hpp"

#include <fmt/format.h>

#include <string>

namespace qel::redex {

behavior::CapabilitySet HeldCapabilities::current() const {
  wire::MutexLock lock(mu_);
  return set_;
}

asio::awaitable<Status<adapter::AdapterError>> HeldCapabilities::announce(behavior::CapabilitySet set) {
  {
    wire::MutexLock lock(mu_);
    set_ = std::move(set);
  }
  co_return Unit{};
}

void remove_causal_tags(behavior::CapabilitySet& set, uint64_t tag_id) {
  // For example, tag id 255 gives "00000000000000ff", the 16-digit form matched against each
  // causal tag's rest.
  const std::string id = fmt::format("{:016x}", tag_id);
  std::erase_if(set.tags, [&](const behavior::Tag& tag) {
    const behavior::ReservedTag* r = tag.reserved();
    if (!r || r->prefix != behavior::ReservedPrefix::Causal) return false;
    if (!r->rest.starts_with(id)) return false;
    // The id must end the rest or be followed by ':' or '['. This keeps a rest made of the id plus
    // further digits from matching.
    return r->rest.size() == id.size() || r->rest[id.size()] == ':' || r->rest[id.size()] == '[';
  });
}

asio::awaitable<Status<adapter::AdapterError>> CausalTagNode::set_causal_tag(uint64_t tag_id, uint64_t position) {
  auto parsed = behavior::Tag::parse(causal_tag_text(tag_id, position));
  behavior::CapabilitySet set = announcer_->current();
  remove_causal_tags(set, tag_id);
  // A text that fails to parse still has its old tags removed, so the call then acts as a clear.
  if (parsed) set.tags.insert(std::move(*parsed));
  co_return co_await announcer_->announce(std::move(set));
}

asio::awaitable<Status<adapter::AdapterError>> CausalTagNode::clear_causal_tag(uint64_t tag_id) {
  behavior::CapabilitySet set = announcer_->current();
  remove_causal_tags(set, tag_id);
  co_return co_await announcer_->announce(std::move(set));
}

}  // namespace qel::redex

#pragma once
// The receiving end of a channel, as the channel types build theirs: a move-only handle on the
// channel's shared state. Destroying an end that was not moved from calls the state's
// `drop_receiver()`, which refuses further sends and drops what was still queued for the receiver.

#include <memory>
#include <utility>

namespace qel::runtime::detail {

template <typename State>
class ReceiverEnd {
 public:
  ReceiverEnd(ReceiverEnd&&) noexcept = default;
  ReceiverEnd& operator=(ReceiverEnd&&) = delete;
  ReceiverEnd(const ReceiverEnd&) = delete;

 protected:
  explicit ReceiverEnd(std::shared_ptr<State> chan) : chan_(std::move(chan)) {}
  ~ReceiverEnd() {
    if (chan_) chan_->drop_receiver();
  }

  std::shared_ptr<State> chan_;
};

}  // namespace qel::runtime::detail

#include "src/runtime/notify.hpp"

#include "src/runtime/waiter_list.hpp"

#include <mutex>

namespace qel::runtime {

struct Notify::State {
  std::mutex mu;
  uint64_t epoch = 0;  // counts notify_waiters calls
  bool permit = false;
  WaiterList waiters;

  struct Node : WaiterNode {
    bool chosen = false;  // picked by notify_one and not yet taken
  };

  // Under `mu`.
  void notify_one_locked() {
    if (WaiterNode* n = waiters.pop_front()) {
      static_cast<Node*>(n)->chosen = true;
      n->waker->wake();
    } else {
      permit = true;
    }
  }
};

namespace {

class NotifiedOp final : public WaitOp<Unit> {
 public:
  explicit NotifiedOp(std::shared_ptr<Notify::State> st) : st_(std::move(st)) {
    std::lock_guard lock(st_->mu);
    epoch_ = st_->epoch;
  }
  ~NotifiedOp() override { cancel(); }

  std::optional<Unit> poll(Waker& waker) override {
    std::lock_guard lock(st_->mu);
    if (node_.chosen) {
      node_.chosen = false;
      return Unit{};
    }
    if (st_->epoch != epoch_ || st_->permit) {
      if (st_->epoch == epoch_) st_->permit = false;
      st_->waiters.remove(node_);
      return Unit{};
    }
    node_.waker = &waker;
    if (!node_.linked) st_->waiters.push_back(node_);
    return std::nullopt;
  }

  void cancel() noexcept override {
    std::lock_guard lock(st_->mu);
    st_->waiters.remove(node_);
    if (node_.chosen) {
      node_.chosen = false;
      st_->notify_one_locked();
    }
  }

 private:
  std::shared_ptr<Notify::State> st_;
  Notify::State::Node node_;
  uint64_t epoch_ = 0;
};

}  // namespace

Notify::Notify() : st_(std::make_shared<State>()) {}

void Notify::notify_one() {
  std::lock_guard lock(st_->mu);
  st_->notify_one_locked();
}

void Notify::notify_waiters() {
  std::lock_guard lock(st_->mu);
  ++st_->epoch;
  while (WaiterNode* n = st_->waiters.pop_front()) n->waker->wake();
}

Wait<void> Notify::notified() { return Wait<void>(std::make_shared<NotifiedOp>(st_)); }

}  // namespace qel::runtime

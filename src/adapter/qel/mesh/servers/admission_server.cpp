#include "src/adapter/qel/mesh/servers/admission_server.hpp"

#include "src/adapter/qel/mesh/node/admission_node.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"

#include <variant>

namespace qel::mesh {
namespace {

class NodeAdmissionSink final : public subnet::AdmissionMessageSink {
 public:
  NodeAdmissionSink(RequestTables requests, std::shared_ptr<AdmissionReplies> replies)
      : requests_(std::move(requests)), replies_(std::move(replies)) {}

  asio::awaitable<bool> send(uint64_t peer, std::vector<uint8_t> event) override {
    co_return co_await replies_->send(peer, std::move(event));
  }
  void deliver(uint64_t peer, const subnet::AdmissionMessage& reply) override {
    const uint64_t request_id = std::visit([](const auto& m) { return m.request_id; }, reply);
    requests_.admission->complete(request_id, peer, reply);
  }

 private:
  RequestTables requests_;
  std::shared_ptr<AdmissionReplies> replies_;
};

bool is_request(std::span<const uint8_t> event) {
  return !event.empty() && (event[0] == 1 || event[0] == 3 || event[0] == 5);
}

}  // namespace

std::shared_ptr<AdmissionServer> AdmissionServer::create(const NodeTables& tables, identity::EntityId self,
                                                         std::shared_ptr<const std::atomic<uint32_t>> topology_epoch,
                                                         std::shared_ptr<AdmissionReplies> replies) {
  auto sink = std::make_shared<NodeAdmissionSink>(tables.requests, std::move(replies));
  return std::make_shared<AdmissionServer>(Private{}, tables,
                                           admission_context(tables, self, std::move(topology_epoch), std::move(sink)));
}

AdmissionServer::AdmissionServer(Private, const NodeTables& tables, std::shared_ptr<const subnet::AdmissionContext> ctx)
    : clock_(tables.clock),
      requests_(tables.requests),
      membership_limit_(tables.config.membership_rate_limit),
      rate_limiter_(tables.subnets.admission_rate_limiter),
      shutdown_(tables.loops.shutdown),
      ctx_(std::move(ctx)) {}

subnet::AdmissionDispatchResult AdmissionServer::handle_event(uint64_t sender, std::span<const uint8_t> event) const {
  using subnet::AdmissionDispatch;
  if (is_request(event)) {
    if (membership_peer_blocked(sender, *requests_.limiter, membership_limit_, clock_->now())) {
      return {AdmissionDispatch::RateLimited, std::nullopt};
    }
    if (shutdown_.is_set()) return {AdmissionDispatch::Busy, std::nullopt};
  }
  return subnet::dispatch_admission_event(ctx_, *rate_limiter_, *requests_.admission_permits, sender, event);
}

}  // namespace qel::mesh

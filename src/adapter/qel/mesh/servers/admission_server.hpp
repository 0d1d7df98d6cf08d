#pragma once
// The node's handling of subnet admission messages (subprotocol 0x0A02) over its tables.
//
// A request (kinds 1, 3, 5) from a peer the membership rate limiter blocks is dropped, as is every
// request once the node is shutting down; the rest go to the admission dispatch: the message must
// decode, the sender must be within its admission rate, and the node's one admission permit must be
// free without waiting, else the request is dropped; a request that passes runs in an admission
// task of its own (spawned on the calling thread's runtime), which answers it and returns the permit
// as it ends. So admission requests are served one at a time per node, and one that meets a
// running task is lost. A dropped request is never answered and never struck.
//
// An answer (kinds 2, 4, 6) completes the node's own pending admission request of that id when it
// names the sender; another peer's entry stays pending.
//
// Replies go through `AdmissionReplies`. Thread-safe.

#include "src/adapter/qel/identity/entity_id.hpp"
#include "src/adapter/qel/mesh/servers/membership_context.hpp"
#include "src/adapter/qel/mesh/servers/server_tables.hpp"
#include "src/adapter/qel/subnet/admission_task.hpp"
#include "src/runtime/shutdown_signal.hpp"

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace qel::mesh {

// Where admission replies go.
class AdmissionReplies {
 public:
  virtual ~AdmissionReplies() = default;
  // Sends the peer one encoded 0x0A02 event over its current session; completes when the send did
  // and says whether it succeeded (no session or a blocked address: false).
  virtual asio::awaitable<bool> send(uint64_t peer, std::vector<uint8_t> event) = 0;
};

class AdmissionServer {
 public:
  // Over a node's tables; `self` is the node's entity id, `topology_epoch` its current epoch.
  static std::shared_ptr<AdmissionServer> create(const NodeTables& tables, identity::EntityId self,
                                                 std::shared_ptr<const std::atomic<uint32_t>> topology_epoch,
                                                 std::shared_ptr<AdmissionReplies> replies);

  // The same over the given request tables (limiter, reject cache, pending admissions, permit)
  // and subnet tables in place of the node's own: for tests and fuzz targets that keep one node's
  // tables and give each run fresh copies of the tables a run writes.
  static std::shared_ptr<AdmissionServer> create(const NodeTables& tables, RequestTables requests,
                                                 subnet::SubnetTables subnets, identity::EntityId self,
                                                 std::shared_ptr<const std::atomic<uint32_t>> topology_epoch,
                                                 std::shared_ptr<AdmissionReplies> replies);
  // The same over the groups it takes (its own request and subnet tables among them).
  static std::shared_ptr<AdmissionServer> create(const ServerTables& tables, identity::EntityId self,
                                                 std::shared_ptr<const std::atomic<uint32_t>> topology_epoch,
                                                 std::shared_ptr<AdmissionReplies> replies);

  // Handles one event from `sender`. A request dropped for the membership limiter reports
  // RateLimited, one dropped while the node shuts down reports Busy.
  subnet::AdmissionDispatchResult handle_event(uint64_t sender, std::span<const uint8_t> event) const;

 private:
  struct Private {};

 public:
  AdmissionServer(Private, const ServerTables& tables, std::shared_ptr<const subnet::AdmissionContext> ctx);

 private:
  const Clock* clock_;
  RequestTables requests_;
  uint16_t membership_limit_;
  std::shared_ptr<subnet::AdmissionRateLimiter> rate_limiter_;
  runtime::ShutdownSignal shutdown_;
  std::shared_ptr<const subnet::AdmissionContext> ctx_;
};

}  // namespace qel::mesh

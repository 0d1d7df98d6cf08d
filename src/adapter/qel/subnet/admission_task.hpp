#pragma once
// The verifier's side of subnet admission: one task per request a peer sends on subprotocol
// 0x0A02.
//
// A challenge request is answered with a fresh challenge bound to the requester's current
// session; a presentation (a credential set with a signed presentation that binds it to that
// challenge, to the session and to this verifier) is checked and, when it holds, recorded as the
// requester's `SubnetAdmission` and answered with "admitted"; a withdrawal removes a matching
// admission. A presentation whose session is no longer the requester's current one once the
// admission is stored (taken away while it was checked) takes its binding and its admission back
// and is refused as one without a session is. Every request gets exactly one reply; every refusal
// is a `SubnetRejectReason`.
//
// The session layer is reached through `AdmissionMessageSink` (sending a reply, handing replies
// that reach this node to its own pending requests), the node's sessions and identity bindings
// through `AdmissionNode`, and the topology epoch through a shared cell; the challenge and
// admission tables are the node's own, shared with the rest of the node.
//
// Locks: each step holds one shard lock at a time; `AdmissionNode::bind_requester` owns the
// locking of the binding it makes. Thread-safe: many tasks may run at once.
//
// Fatal: a failing random source while issuing a challenge ends the process with a "FATAL:" line.

#include "src/adapter/qel/identity/entity_id.hpp"
#include "src/adapter/qel/identity/identity_proof.hpp"
#include "src/adapter/qel/subnet/admission.hpp"
#include "src/adapter/qel/subnet/admission_message.hpp"
#include "src/adapter/qel/subnet/admission_rate_limiter.hpp"
#include "src/adapter/qel/subnet/authority.hpp"
#include "src/adapter/qel/subnet/floors.hpp"
#include "src/adapter/qel/subnet/subnet_tables.hpp"
#include "src/runtime/semaphore.hpp"
#include "src/runtime/task.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/sharded_map.hpp"

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace qel::subnet {

// What admission needs of the session layer.
class AdmissionMessageSink {
 public:
  virtual ~AdmissionMessageSink() = default;
  // Sends one encoded 0x0A02 event to the peer over its session; completes when the send did and
  // says whether it succeeded. The admission task ignores a failure.
  virtual asio::awaitable<bool> send(uint64_t peer, std::vector<uint8_t> event) = 0;
  // Hands a reply (challenge, result, withdrawal result) from `peer` to this node's own pending
  // request with that peer and request id; the sink drops it when there is none.
  virtual void deliver(uint64_t peer, const AdmissionMessage& reply) = 0;
};

// What admission needs of the node's sessions and identity bindings. Thread-safe.
class AdmissionNode {
 public:
  virtual ~AdmissionNode() = default;
  // The id of `peer`'s current session, none without one.
  virtual std::optional<uint64_t> session_id(uint64_t peer) const = 0;
  // Binds `requester` to `subject` (the first binding wins) and records `session` as its proof
  // session, bringing the node's indexes in line with a new binding. False when the requester is
  // bound to another entity.
  virtual bool bind_requester(uint64_t requester, const identity::EntityId& subject, uint64_t session) = 0;
  // Takes back what `bind_requester` did for an admission on `session` whose session went before
  // it was answered: the proof session while it is still `session`, and the binding when that
  // admission made it and it was not removed since; the node's indexes follow.
  virtual void unbind_requester(uint64_t requester, uint64_t session) = 0;
};

// The node state an admission task reads and writes. Every pointer, and every table it reads, is
// non-null; the tables are the node's own: the context keeps them alive while tasks run.
struct AdmissionContext {
  identity::EntityId self;                                         // this verifier's entity id
  const Clock* clock = nullptr;                                    // must outlive the context
  std::shared_ptr<AdmissionNode> node;
  std::shared_ptr<const std::atomic<uint32_t>> topology_epoch;     // the node's current epoch
  // The node's subnet tables: its authorities, floors, admission challenges and admitted table.
  SubnetTables subnets;
  std::shared_ptr<AdmissionMessageSink> sink;
};

// Computes the one reply to a request from `requester` and applies its effects (challenge issued
// or consumed, binding, admission stored or removed). Does not send. A challenge request is
// answered with a challenge or a result; a presentation with a result; a withdrawal with a
// withdrawal result.
AdmissionMessage answer_admission_request(const AdmissionContext& ctx, uint64_t requester,
                                          const AdmissionRequest& request);

// The task body: answers the request, sends the reply and waits for the send, then returns the
// permit (when `permit` is destroyed), whatever the outcome.
asio::awaitable<void> run_subnet_admission(std::shared_ptr<const AdmissionContext> ctx, uint64_t requester,
                                           AdmissionRequest request, runtime::SemaphorePermit permit);

// How the receive path disposed of one 0x0A02 event.
enum class AdmissionDispatch : uint8_t {
  Spawned,      // a request: a task now serves it
  Delivered,    // a reply: handed to the sink's pending requests
  Malformed,    // dropped: it does not decode
  RateLimited,  // dropped: the sender is over its admission rate
  Busy,         // dropped: no admission permit free
};

struct AdmissionDispatchResult {
  AdmissionDispatch outcome = AdmissionDispatch::Malformed;
  std::optional<runtime::JoinHandle<void>> task;  // Spawned only
};

// The receive path's handling of one 0x0A02 event from `sender`: decodes it; a request passes the
// sender's rate limit and takes one permit of `permits` without waiting, then runs in a task of
// its own spawned on the calling thread's runtime (no task when refused); a reply goes to
// `ctx.sink->deliver`.
AdmissionDispatchResult dispatch_admission_event(const std::shared_ptr<const AdmissionContext>& ctx,
                                                 AdmissionRateLimiter& limiter, runtime::Semaphore& permits,
                                                 uint64_t sender, std::span<const uint8_t> event);

}  // namespace qel::subnet

/*
 * Serves the three requests a verifier handles and routes incoming 0x0A02 events.
 * dispatch_admission_event decodes an event and hands replies to the sink. A request must pass the
 * sender's rate limit and get a permit without waiting; only then is run_subnet_admission spawned,
 * which computes the reply through answer_admission_request and sends it. A presentation is
 * checked in this order: session and challenge, authority, the presentation's bindings and
 * signature, the credential set, scope, rights and floors, then the identity binding. Only after
 * all of these is the admission stored and the session checked again.
 */
#include "src/adapter/qel/subnet/admission_task.hpp"

#include "src/adapter/qel/identity/derivation.hpp"
#include "src/runtime/runtime.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

namespace qel::subnet {
namespace {

using R = SubnetRejectReason;

std::optional<uint64_t> session_of(const AdmissionContext& ctx, uint64_t peer) { return ctx.node->session_id(peer); }

uint64_t wall_secs(const Clock& clock) {
  const auto since = clock.wall().time_since_epoch();
  if (since.count() < 0) return 0;
  // Clamped to 0 for a wall clock before the epoch, so the unsigned cast cannot wrap.
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

AdmissionResult refuse(uint64_t request_id, R reason) { return AdmissionResult{request_id, reason}; }

AdmissionMessage answer_challenge_request(const AdmissionContext& ctx, uint64_t requester,
                                          const AdmissionChallengeRequest& m) {
  const auto session = session_of(ctx, requester);
  // With no authorities, no presentation could pass, so no challenge is issued. That case and a
  // requester without a session are both answered with unknown_authority.
  if (ctx.subnets.authorities->empty() || !session) return refuse(m.request_id, R::unknown_authority);
  const auto challenge = ctx.subnets.admission_challenges->issue(requester, *session, ctx.clock->now());
  if (!challenge) return refuse(m.request_id, R::unknown_authority);
  return AdmissionChallenge{m.request_id, ctx.self.bytes(), *session, *challenge};
}

AdmissionResult answer_presentation(const AdmissionContext& ctx, uint64_t requester, const AdmissionPresentation& m) {
  const uint64_t rid = m.request_id;
  const Presentation& q = m.presentation;
  const CredentialSet& c = m.credentials;

  const auto session = session_of(ctx, requester);
  if (!session) return refuse(rid, R::wrong_session);
  // The challenge is used once, whatever the checks below decide.
  if (!ctx.subnets.admission_challenges->check(requester, *session, q.challenge, ctx.clock->now())) {
    return refuse(rid, R::wrong_challenge);
  }
  // The authority is looked up only after the challenge check has run, so an unknown authority
  // still uses up the challenge.
  const SubnetAuthority* authority = find_authority(*ctx.subnets.authorities, q.authority_id);
  if (!authority) return refuse(rid, R::unknown_authority);
  // Wall-clock seconds, used for the credential set's validity checks.
  const uint64_t now = wall_secs(*ctx.clock);

  // The signed presentation must name the session the requester holds now and this node as its
  // verifier.
  if (q.session_id != *session) return refuse(rid, R::wrong_session);
  if (q.verifier != ctx.self.bytes()) return refuse(rid, R::wrong_verifier);
  // q.challenge is the pending challenge it matched, compared in constant time by the table.
  if (q.credential_set_digest != credential_set_digest(c)) return refuse(rid, R::wrong_challenge);
  if (q.presenter != c.grant.subject) return refuse(rid, R::wrong_subject);
  // A signature failure passes its own reason through.
  if (auto ok = verify_presentation_signature(q); !ok) return refuse(rid, ok.error());

  // The epoch is read once, so the credential check and the floor check below see the same epoch.
  const uint32_t epoch = ctx.topology_epoch->load(std::memory_order_acquire);
  auto verified = verify_credential_set(c, c.grant.subject, *authority, epoch, *ctx.subnets.floors, now);
  if (!verified) return refuse(rid, verified.error());
  const AdmittedCredential& credential = *verified;

  if (!q.requested_subnet.within(credential.subnet)) return refuse(rid, R::scope_not_ancestor);
  // The requested rights must be a subset of the granted ones: requesting 0b101 against a grant of
  // 0b100 leaves 0b001 and is refused.
  if ((q.requested_rights & ~credential.rights) != 0) return refuse(rid, R::right_not_granted);
  if (subject_floor_revokes(*ctx.subnets.floors, credential.authority_id, epoch, credential.subject,
                            q.requested_subnet, q.requested_rights, credential.generation, c.delegated())) {
    return refuse(rid, R::revoked);
  }
  const identity::EntityId subject(credential.subject);
  // The requester's node id must derive from the credential's subject, so a peer cannot present
  // another entity's credentials.
  if (identity::derive_node_id(subject) != requester) return refuse(rid, R::wrong_subject);
  // The binding is attempted only after every credential check has passed.
  if (!ctx.node->bind_requester(requester, subject, *session)) return refuse(rid, R::identity_pin_conflict);

  SubnetAdmission admission{
      .authority_id = credential.authority_id,
      .subject = credential.subject,
      .credential_set_digest = credential.credential_set_digest,
      .requester_node_id = requester,
      .session_id = *session,
      .floor_change_count = credential.floor_change_count,
      .not_after = credential.not_after,
      .requested_subnet = q.requested_subnet,
      .credential_subnet = credential.subnet,
      .topology_epoch = credential.topology_epoch,
      .generation = credential.generation,
      .requested_rights = q.requested_rights,
  };
  // Inserts the requester's admission or overwrites the existing one, so a later presentation
  // replaces an earlier one.
  ctx.subnets.admitted->update(requester, [&](SubnetAdmission* existing, std::optional<SubnetAdmission>& insert) {
    if (existing) {
      *existing = admission;
    } else {
      insert = admission;
    }
    return 0;
  });
  // The session may have been taken away while the presentation was checked, and what goes with
  // it (the requester's departure, the session's removal) may have run before the bind or the
  // insert: a requester that no longer holds the session keeps neither.
  if (session_of(ctx, requester) != session) {
    // Erases only an admission tied to this session, so one stored by a presentation on a newer
    // session survives.
    ctx.subnets.admitted->with_write(requester, [&](auto& map, const auto& key) {
      auto it = map.find(key);
      if (it != map.end() && it->second.session_id == *session) map.erase(it);
    });
    ctx.node->unbind_requester(requester, *session);
    return refuse(rid, R::wrong_session);
  }
  return AdmissionResult{rid, std::nullopt};
}

AdmissionWithdrawalResult answer_withdrawal(const AdmissionContext& ctx, uint64_t requester,
                                            const AdmissionWithdrawal& m) {
  // Removes the requester's admission only when both its authority and its subnet match the
  // request; otherwise nothing is removed and the reply says false.
  const bool removed = ctx.subnets.admitted->with_write(requester, [&](auto& map, const auto& key) {
    auto it = map.find(key);
    if (it == map.end() || it->second.authority_id != m.authority_id || it->second.requested_subnet != m.subnet) {
      return false;
    }
    map.erase(it);
    return true;
  });
  return AdmissionWithdrawalResult{m.request_id, removed};
}

}  // namespace

AdmissionMessage answer_admission_request(const AdmissionContext& ctx, uint64_t requester,
                                          const AdmissionRequest& request) {
  return std::visit(
      [&](const auto& m) -> AdmissionMessage {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, AdmissionChallengeRequest>) {
          return answer_challenge_request(ctx, requester, m);
        } else if constexpr (std::is_same_v<M, AdmissionPresentation>) {
          return answer_presentation(ctx, requester, m);
        } else {
          return answer_withdrawal(ctx, requester, m);
        }
      },
      request);
}

// The context arrives as a shared_ptr, so the tables stay alive for the whole coroutine. The
// permit is a by-value parameter, so it is held until the coroutine frame is destroyed.
asio::awaitable<void> run_subnet_admission(std::shared_ptr<const AdmissionContext> ctx, uint64_t requester,
                                           AdmissionRequest request, runtime::SemaphorePermit permit) {
  const AdmissionMessage reply = answer_admission_request(*ctx, requester, request);
  // A failed send is the requester's to notice: its own request times out.
  (void)co_await ctx->sink->send(requester, encode_admission_message(reply));
  (void)permit;  // returned as the task ends
}

AdmissionDispatchResult dispatch_admission_event(const std::shared_ptr<const AdmissionContext>& ctx,
                                                 AdmissionRateLimiter& limiter, runtime::Semaphore& permits,
                                                 uint64_t sender, std::span<const uint8_t> event) {
  auto message = decode_admission_message(event);
  if (!message) return {AdmissionDispatch::Malformed, std::nullopt};
  auto request = as_admission_request(*message);
  // Replies skip the rate limit and the permits entirely.
  if (!request) {
    ctx->sink->deliver(sender, *message);
    return {AdmissionDispatch::Delivered, std::nullopt};
  }
  const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(ctx->clock->now().time_since_epoch());
  // A negative clock count is clamped to 0 before the unsigned conversion.
  if (!limiter.try_acquire(sender, static_cast<uint64_t>(std::max<int64_t>(now_ns.count(), 0)))) {
    return {AdmissionDispatch::RateLimited, std::nullopt};
  }
  // The rate token is spent before a permit is tried, so a request refused as Busy still counts
  // against the sender.
  auto permit = permits.try_acquire(1);
  if (!permit) return {AdmissionDispatch::Busy, std::nullopt};
  auto task = runtime::spawn(run_subnet_admission(ctx, sender, std::move(*request), std::move(*permit)));
  return {AdmissionDispatch::Spawned, std::move(task)};
}

}  // namespace qel::subnet

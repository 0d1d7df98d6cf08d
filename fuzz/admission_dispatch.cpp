// The receive path's entry for subnet-admission events (subprotocol 0x0A02): a script of events
// from a requester with a session and from strangers, against a verifier node's own tables, its
// admission rate limit and a small permit pool.
//
// The input starts with a setup byte (rate-limit burst and refill, the number of permits), then
// floor records (fuzz/support/subnet_fixture.hpp), then up to 32 steps. Each step's first byte
// picks its sender (the requester, or a node id from the input) and its kind: raw event bytes; a
// challenge request; a presentation signed by the test keys answering the last challenge the
// verifier sent; a withdrawal; or letting time pass on the node's clock.
//
// Every event is disposed of as its shape says: what does not decode is Malformed, a reply is
// handed to the sink, a request is rate-limited, refused for want of a permit, or served by a task
// that sends exactly one reply of the matching kind (a challenge request may get a refusal).
#include "fuzz/support/at_input_end.hpp"
#include "fuzz/support/subnet_fixture.hpp"
#include "fuzz/support/worker_settle.hpp"
#include "src/adapter/qel/subnet/admission_message.hpp"
#include "src/adapter/qel/subnet/admission_rate_limiter.hpp"
#include "src/adapter/qel/subnet/admission_task.hpp"
#include "src/runtime/runtime.hpp"
#include "src/runtime/semaphore.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

inline namespace QEL_TEST_LOCAL {

using namespace qel::subnet;
using namespace qel::fuzzing;
using qel::runtime::Runtime;

qel::runtime::Runtime& fuzz_runtime() {
  static Runtime rt(qel::runtime::RuntimeOptions{.workers = 1});
  return rt;
}

asio::awaitable<bool> finished(const qel::runtime::JoinHandle<void>& task) {
  auto joined = co_await task.join();
  co_return joined.ok();
}

std::vector<uint8_t> next_event(FuzzInput& in, uint8_t kind, VerifierNode& node, uint64_t request_id) {
  switch (kind) {
    case 0: {
      const auto raw = in.piece();
      return {raw.begin(), raw.end()};
    }
    case 1: return encode_admission_message(AdmissionChallengeRequest{request_id});
    case 2: {
      auto ch = node.sink->last_challenge();
      if (!ch) ch = AdmissionChallenge{0, verifier_id().bytes(), qel::fuzzing::kSession, in.bytes<32>()};
      return encode_admission_message(signed_presentation(in, *ch, request_id));
    }
    default: {
      const uint8_t pick = in.u8();
      const AuthorityId authority = (pick & 1) ? in.bytes<32>() : authority_id();
      return encode_admission_message(AdmissionWithdrawal{request_id, authority, subnet_of(pick >> 1, in.le<uint32_t>())});
    }
  }
}

}  // namespace QEL_TEST_LOCAL

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  Runtime& rt = fuzz_runtime();
  FuzzInput in(data, size);
  const uint8_t setup = in.u8();
  // One node per rate limit, kept across inputs and reset for each.
  static std::array<VerifierNode*, 16> nodes{};
  VerifierNode*& slot = nodes[setup % 16];
  if (slot == nullptr) {
    slot = new VerifierNode(1 + setup % 4, 1 + (setup >> 2) % 4);
    slot->reset();
  }
  VerifierNode& node = *slot;
  const AtInputEnd ready{[&] { node.reset(); }};
  qel::runtime::Semaphore permits((setup >> 4) % 3);
  (void)node.apply_floors(in);

  for (int step = 0; step < 32 && !in.empty(); ++step) {
    const uint8_t op = in.u8();
    const uint64_t sender = (op & 0x80) ? in.le<uint64_t>() : requester_node();
    const uint8_t kind = op % 5;
    if (kind == 4) {
      node.clock.advance(std::chrono::milliseconds(in.le<uint16_t>()) * 8);
      continue;
    }
    const std::vector<uint8_t> event = next_event(in, kind, node, static_cast<uint64_t>(step));
    const auto decoded = decode_admission_message(event);
    const int delivered = node.sink->delivered.load();
    const std::size_t sent = node.sink->sent.size();

    auto result = dispatch_admission_event(node.ctx, *node.subnets().admission_rate_limiter, permits, sender, event);
    if (result.task.has_value() != (result.outcome == AdmissionDispatch::Spawned)) __builtin_trap();
    switch (result.outcome) {
      case AdmissionDispatch::Malformed:
        if (decoded) __builtin_trap();
        break;
      case AdmissionDispatch::Delivered:
        if (!decoded || admission_kind(*decoded) % 2 != 0 || node.sink->delivered.load() != delivered + 1) {
          __builtin_trap();
        }
        break;
      case AdmissionDispatch::RateLimited:
      case AdmissionDispatch::Busy:
        if (!decoded || admission_kind(*decoded) % 2 != 1) __builtin_trap();
        break;
      case AdmissionDispatch::Spawned: {
        if (!decoded || admission_kind(*decoded) % 2 != 1) __builtin_trap();
        if (!rt.block_on(finished(*result.task))) __builtin_trap();
        std::lock_guard lock(node.sink->mu);
        if (node.sink->sent.size() != sent + 1) __builtin_trap();
        const auto reply = decode_admission_message(node.sink->sent.back());
        if (!reply) __builtin_trap();
        const uint8_t asked = admission_kind(*decoded);
        const uint8_t answered = admission_kind(*reply);
        // A challenge request may be refused with a result; every other request has its own reply.
        if (answered != asked + 1 && !(asked == 1 && answered == 4)) __builtin_trap();
        break;
      }
    }
  }
  // The admission tasks' frames go on the worker: gone before the input ends.
  qel::fuzzing::settle_input_end(rt);
  return 0;
}

// Subnet admission events, in two modes chosen by the first byte.
//
// Even: the rest is an event. It decodes or is refused without a fault; whatever decodes encodes
// back to the same bytes; a verifier answers any request with a reply that decodes.
//
// Odd: the rest drives a verifier node through a whole admission (fuzz/support/subnet_fixture.hpp):
// floors, a challenge, then a presentation of a fuzz-chosen credential set signed by the test keys
// and bound to that challenge, so the presentation, credential-set and floor checks run on
// fuzz-chosen fields; then a withdrawal. The presentation goes through its wire form and survives
// it unchanged; an admission is stored exactly when the result says admitted, and a withdrawal
// removes it only when it names the admission's authority and subnet.
#include "fuzz/support/at_input_end.hpp"
#include "fuzz/support/subnet_fixture.hpp"
#include "src/adapter/qel/mesh/node/admission_node.hpp"
#include "src/adapter/qel/mesh/core/config.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/subnet/admission_message.hpp"
#include "src/adapter/qel/subnet/admission_task.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

inline namespace QEL_TEST_LOCAL {

using namespace qel::subnet;

struct Sink final : AdmissionMessageSink {
  asio::awaitable<bool> send(uint64_t, std::vector<uint8_t>) override { co_return true; }
  void deliver(uint64_t, const AdmissionMessage&) override {}
};

std::shared_ptr<const AdmissionContext> context() {
  static qel::ManualClock clock;
  auto config = qel::mesh::console_config(std::array<uint8_t, 32>{7});
  SubnetAuthority authority;
  authority.authority_id.fill(0xA1);
  authority.roots.push_back(std::array<uint8_t, 32>{});
  authority.max_grant_lifetime_secs = 86'400;
  config.subnet_authorities.push_back(authority);
  static auto tables = std::move(*qel::mesh::NodeTables::create(config, 1, clock));
  return qel::mesh::admission_context(*tables, qel::identity::EntityId{}, std::make_shared<std::atomic<uint32_t>>(0),
                                      std::make_shared<Sink>());
}

void check_event(std::span<const uint8_t> input) {
  const auto decoded = decode_admission_message(input);
  if (!decoded) return;
  const auto encoded = encode_admission_message(*decoded);
  if (encoded.size() != input.size() || !std::equal(encoded.begin(), encoded.end(), input.begin())) __builtin_trap();
  if (auto request = as_admission_request(*decoded)) {
    static const auto ctx = context();
    const auto reply = answer_admission_request(*ctx, input.size(), *request);
    if (!decode_admission_message(encode_admission_message(reply))) __builtin_trap();
  }
}

void check_admission(std::span<const uint8_t> input) {
  using namespace qel::fuzzing;
  FuzzInput in(input);
  static VerifierNode* shared = [] {
    auto* n = new VerifierNode();
    n->reset();
    return n;
  }();
  VerifierNode& node = *shared;
  const AtInputEnd ready{[&] { node.reset(); }};
  (void)node.apply_floors(in);
  node.clock.advance(std::chrono::seconds(in.u8()));
  const uint64_t requester = requester_node();

  const auto challenged = answer_admission_request(*node.ctx, requester, AdmissionChallengeRequest{1});
  const auto* ch = std::get_if<AdmissionChallenge>(&challenged);
  if (ch == nullptr || ch->session_id != kSession) __builtin_trap();

  // The verifier answers what decodes from the wire, as the receive path hands it over.
  const AdmissionPresentation presented = signed_presentation(in, *ch, 2);
  const auto decoded = decode_admission_message(encode_admission_message(presented));
  if (!decoded) return;
  if (!(std::get<AdmissionPresentation>(*decoded) == presented)) __builtin_trap();

  const auto answered = answer_admission_request(*node.ctx, requester, *as_admission_request(*decoded));
  const auto& result = std::get<AdmissionResult>(answered);
  if (result.request_id != 2) __builtin_trap();
  const bool stored = node.subnets().admitted->with_read(requester, [](const SubnetAdmission&) {});
  if (result.admitted() != stored) __builtin_trap();
  if (result.admitted()) {
    if (node.tables->identity.bindings->entity_of(requester) != qel::identity::EntityId(requester_subject())) {
      __builtin_trap();
    }
  }

  // One read per statement: the order of reads within an expression is the compiler's.
  const auto withdrawn_authority = (in.u8() & 1) ? in.bytes<32>() : authority_id();
  auto withdrawn_subnet = presented.presentation.requested_subnet;
  if (in.u8() & 1) {
    const uint8_t pick = in.u8();
    withdrawn_subnet = subnet_of(pick, in.le<uint32_t>());
  }
  AdmissionWithdrawal withdrawal{3, withdrawn_authority, withdrawn_subnet};
  const auto withdrawn = std::get<AdmissionWithdrawalResult>(answer_admission_request(*node.ctx, requester, withdrawal));
  const bool matches = withdrawal.authority_id == authority_id() &&
                       withdrawal.subnet == presented.presentation.requested_subnet;
  if (withdrawn.removed != (result.admitted() && matches)) __builtin_trap();
}

}  // namespace QEL_TEST_LOCAL

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    check_event(rest);
  } else {
    check_admission(rest);
  }
  return 0;
}

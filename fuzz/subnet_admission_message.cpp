// Subnet admission events: any input decodes or is refused without a fault; whatever decodes
// encodes back to the same bytes; a verifier answers any request with a reply that decodes.
#include "src/adapter/qel/mesh/admission_node.hpp"
#include "src/adapter/qel/mesh/config.hpp"
#include "src/adapter/qel/mesh/node_tables.hpp"
#include "src/adapter/qel/subnet/admission_message.hpp"
#include "src/adapter/qel/subnet/admission_task.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace {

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  const auto decoded = decode_admission_message(input);
  if (!decoded) return 0;
  const auto encoded = encode_admission_message(*decoded);
  if (encoded.size() != size || !std::equal(encoded.begin(), encoded.end(), data)) __builtin_trap();
  if (auto request = as_admission_request(*decoded)) {
    static const auto ctx = context();
    const auto reply = answer_admission_request(*ctx, size, *request);
    if (!decode_admission_message(encode_admission_message(reply))) __builtin_trap();
  }
  return 0;
}

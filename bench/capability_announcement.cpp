// Reading and checking a received capability announcement (strict JSON parse, transcript rewrite,
// strict Ed25519 verification) next to the bare verification of the same transcript in the same
// run: the ratio of announcements per second to bare verifications per second shows what parsing
// costs (target: at least 0.5 of the strict verify).
#include "src/adapter/qel/behavior/capability.hpp"
#include "src/adapter/qel/identity/derivation.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <array>
#include <string>

namespace {

using namespace qel;
using namespace qel::behavior;

// Derives the signing key from a seed of 32 copies of one byte, so a given fill always yields the
// same key and the announcement and its certificate come out identical on every run.
wire::Ed25519SigningKey key(uint8_t fill) {
  std::array<uint8_t, 32> seed{};
  seed.fill(fill);
  return wire::Ed25519SigningKey::from_seed(seed);
}

std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A typical announcement of a GPU node: hardware, two models, two tools, region metadata, an owner
// certificate, its addresses and Noise key, a handful of allowed nodes.
const CapabilityAnnouncement& announcement() {
  // A function-local static, built once on the first call; every benchmark then reads this same
  // announcement, so their per-second figures compare like with like.
  static const CapabilityAnnouncement a = [] {
    const auto entity = key(7);
    CapabilityAnnouncement r;
    r.entity_id = identity::EntityId(entity.public_key());
    r.node_id = identity::derive_node_id(r.entity_id);
    r.version = 1234;
    r.timestamp_ns = 1'800'000'000'000'000'000ull;
    r.ttl_secs = 600;
    // Each literal must parse, since `.value()` is taken on the result without a check.
    for (const char* t : {"hardware.cpu_cores=64", "hardware.cpu_threads=128", "hardware.memory_gb=512",
                          "hardware.storage_gb=8000", "hardware.network_gbps=100", "hardware.gpu",
                          "hardware.gpu.model=H100", "hardware.gpu.vendor=nvidia", "hardware.gpu.vram_gb=80",
                          "software.os=linux", "software.model.0.id=llama-3-70b", "software.model.0.family=llama",
                          "software.model.0.modalities=text,code", "software.model.0.loaded=true",
                          "software.model.1.id=whisper", "software.model.1.modalities=audio",
                          "software.tool.0.tool_id=search", "software.tool.0.stateless=true",
                          "software.tool.1.tool_id=exec", "software.tool.1.stateless=false", "nat:open",
                          "causal:log:42", "dataforts.blob", "devices.camera"}) {
      r.capabilities.tags.insert(Tag::parse(t).value());
    }
    r.capabilities.metadata = {{"region", "eu-west-1"}, {"rack", "r17"}, {"tool::search::input_schema", "{\"q\":\"string\"}"}};
    r.reflex_addr = wire::SocketAddr::parse("192.0.2.1:9000");
    r.allowed_nodes = {11, 12, 13, 14};
    identity::OrgCert cert;
    cert.subject = r.entity_id;
    cert.not_before = 1'700'000'000;
    cert.not_after = 1'700'000'000 + 86'400 * 365;
    cert.generation = 3;
    // The certificate is signed by a second key (fill 1), not the entity key (fill 7).
    cert.sign(key(1));
    r.owner_cert = cert;
    r.noise_pubkey = std::array<uint8_t, 32>{1, 2, 3};
    // Signed last, after every field is set, so the transcript is built from the finished record.
    r.signature = entity.sign(bytes_of(r.signed_payload()));
    return r;
  }();
  return a;
}

// Each iteration repeats the whole receive path from the same JSON text: parse, rebuild the
// transcript, strict verify. A parse failure or any result other than `Verified` marks the run as
// errored. The label records the JSON size for comparison across runs.
void BM_AnnouncementParseAndVerify(benchmark::State& state) {
  const std::string json = announcement().to_json();
  for (auto _ : state) {
    auto a = CapabilityAnnouncement::from_json(json);
    if (!a || a->verify_signature() != SignatureCheck::Verified) state.SkipWithError("did not verify");
    benchmark::DoNotOptimize(a);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetLabel(fmt::format("{} bytes", json.size()));
}
BENCHMARK(BM_AnnouncementParseAndVerify);

// Parse alone; its gap to the combined figure is roughly the transcript rewrite plus verification.
void BM_AnnouncementParse(benchmark::State& state) {
  const std::string json = announcement().to_json();
  for (auto _ : state) {
    auto a = CapabilityAnnouncement::from_json(json);
    benchmark::DoNotOptimize(a);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_AnnouncementParse);

// The transcript rewrite alone, the step that sits between parsing and verifying.
void BM_AnnouncementTranscript(benchmark::State& state) {
  const CapabilityAnnouncement& a = announcement();
  for (auto _ : state) {
    auto t = a.signed_payload();
    benchmark::DoNotOptimize(t);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_AnnouncementTranscript);

// The baseline for the 0.5 target. The transcript is built once, outside the loop, so only the
// signature check is timed.
void BM_Ed25519VerifyStrict_Bare(benchmark::State& state) {
  const CapabilityAnnouncement& a = announcement();
  const std::string transcript = a.signed_payload();
  for (auto _ : state) {
    bool ok = wire::ed25519_verify_strict(a.entity_id.bytes(), bytes_of(transcript), *a.signature);
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Ed25519VerifyStrict_Bare);

// The non-strict check over the same inputs, so the cost of strictness can be read off beside the
// strict figure.
void BM_Ed25519Verify_Bare(benchmark::State& state) {
  const CapabilityAnnouncement& a = announcement();
  const std::string transcript = a.signed_payload();
  for (auto _ : state) {
    bool ok = wire::ed25519_verify(a.entity_id.bytes(), bytes_of(transcript), *a.signature);
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Ed25519Verify_Bare);

}  // namespace

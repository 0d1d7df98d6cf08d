// One member of a replicated channel in a process of its own, for the separate-process tests: a
// mesh node on 127.0.0.1 (an identity made from the seed byte given), and the channel
// "events/replicated" kept persistent in the directory given, pinned to the members it is told.
// With "plain" after the directory the node speaks only the plain replication forms
// (`use_checked_sync` off).
// A test drives it line by line on stdin and reads one answer line per command on stdout:
//
//   (at start)                -> "ready {node id hex} {noise static key hex} {address}"
//   (any channel command before "open") -> "no channel"
//   peer {id} {key} {address} -> "peer ok" | "peer failed {text}"   (dials the node)
//   open {id},{id},...        -> "open ok"                          (heartbeat 100 ms)
//   append {n}                -> "appended {first}" | "append refused {role}" | "append failed {text}"
//                                (n events, leader only)
//   append-marked {n}         -> the same, but every event at a sequence ending in 9 is "marker"
//   append_sized {bytes}      -> the same, for one event of that many bytes
//   append-unreplicated {n}   -> "appended {first}" | "append failed {text}": the node stops
//                                replicating the channel, then appends n events that no member
//                                gets (what a leader acknowledged just before it died)
//   state                     -> "state {role} {next} {leader or 0} {agreed or 0} {suffixes} {set aside}
//                                 {requests refused as too large for one message}"
//   parts                     -> "parts {responses sent in parts} {parts on the stream} {parts as datagrams}"
//   digest                    -> "digest {first} {next} {hash of every event's hash, in order}"
//   event {seq}               -> "event {seq} {hash}" | "event {seq} none"
//
// Payloads name the appending node and the sequence (a sized one is a pattern of both), so two
// leaders never write the same bytes at one position (but for the markers of "append-marked").
// Killed at any moment; restarted over the same directory, it recovers the file.
#include "src/adapter/qel/identity/entity_keypair.hpp"
#include "src/adapter/qel/mesh/core/config.hpp"
#include "src/adapter/qel/mesh/node/mesh_node.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/redex/causal_tag_node.hpp"
#include "src/adapter/qel/redex/recovery.hpp"
#include "src/adapter/qel/redex/replication_service.hpp"
#include "src/adapter/qel/redex/storage_env.hpp"
#include "src/runtime/coroutine_frames.hpp"
#include "src/runtime/runtime.hpp"
#include "tests/support/probe_node.hpp"
#include "wire/src/bug.hpp"
#include "wire/src/crypto/xxh3.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

inline namespace QEL_TEST_LOCAL {

using namespace qel;

const char* role_text(redex::ReplicationRole r) {
  switch (r) {
    case redex::ReplicationRole::Leader: return "leader";
    case redex::ReplicationRole::Follower: return "follower";
    case redex::ReplicationRole::Candidate: return "candidate";
    case redex::ReplicationRole::Stopped: return "stopped";
  }
  return "?";
}

}  // namespace QEL_TEST_LOCAL

int main(int argc, char** argv) {
  if (argc != 3 && !(argc == 4 && std::string(argv[3]) == "plain")) {
    std::fputs("usage: replica_node {seed byte} {channel directory} [plain]\n", stderr);
    return 2;
  }
  const auto seed_byte = static_cast<uint8_t>(std::stoul(argv[1]));
  const std::string dir = argv[2];
  const bool plain = argc == 4;
  runtime::Runtime rt{runtime::RuntimeOptions{.workers = 2}};
  const std::shared_ptr<mesh::MeshNode> node = test::start_probe_node(
      rt, seed_byte, 0x3C, [plain](mesh::MeshNodeConfig& c) { c.use_checked_sync = !plain; });
  auto service = std::make_shared<redex::ReplicationService>(node, std::make_shared<redex::HeldCapabilities>());
  service->install();
  std::shared_ptr<redex::RedexFile> file;
  std::shared_ptr<redex::ReplicationChannel> channel;

  test::probe_ready(*node);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "peer") {
      test::probe_dial(rt, *node, in);
    } else if (command == "open") {
      std::string list;
      in >> list;
      std::vector<uint64_t> members;
      std::istringstream ids(list);
      for (std::string id; std::getline(ids, id, ',');) members.push_back(std::stoull(id, nullptr, 16));
      redex::RedexFileConfig file_config;
      file_config.persistent = true;
      auto opened = rt.block_on([&]() -> asio::awaitable<Result<std::shared_ptr<redex::RedexFile>, redex::RedexError>> {
        co_return redex::open_persistent_file(redex::StorageEnv::system(), dir,
                                              *wire::validate_channel_name("events/replicated"), file_config);
      }());
      if (!opened) bug("channel failed to open: {}", opened.error().text());
      file = *opened;
      redex::ReplicationConfig config;
      config.placement = redex::PlacementStrategy::pinned_to(members);
      config.heartbeat_ms = 100;
      channel = rt.block_on([&]() -> asio::awaitable<std::shared_ptr<redex::ReplicationChannel>> {
        auto c = service->open(file, config);
        (void)co_await c->start();
        co_return c;
      }());
      test::answer("open ok");
    } else if (command == "quit") {
      break;
    } else if (!channel) {
      test::answer("no channel");
    } else if (command == "append" || command == "append-marked" || command == "append_sized" ||
               command == "append-unreplicated") {
      size_t n = 0;
      in >> n;
      if (command == "append-unreplicated") {
        service->close(wire::channel_id_for(file->name()));
        while (!channel->task().is_finished()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      const auto role = channel->role();
      if (role != redex::ReplicationRole::Leader && command != "append-unreplicated") {
        test::answer(fmt::format("append refused {}", role_text(role)));
        continue;
      }
      const uint64_t first = file->next_seq();
      std::vector<wire::SharedBytes> payloads;
      if (command != "append_sized") {
        for (size_t i = 0; i < n; ++i) {
          const bool marker = command == "append-marked" && (first + i) % 10 == 9;
          const std::string text =
              marker ? std::string("marker") : fmt::format("node {} event {}", seed_byte, first + i);
          payloads.push_back(wire::SharedBytes::copy_of(
              std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
        }
      } else {
        std::vector<uint8_t> bytes(n);
        for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>((i * 131 + first * 7 + seed_byte) >> 3);
        payloads.push_back(wire::SharedBytes::copy_of(bytes));
      }
      auto appended = file->append_persistent_batch(first, payloads);
      test::answer(appended ? fmt::format("appended {}", first) : "append failed " + appended.error().text());
    } else if (command == "parts") {
      const auto& c = service->transport().counters();
      test::answer(fmt::format("parts {} {} {}", c.responses_in_parts.load(), c.parts_on_stream.load(),
                         c.parts_as_datagrams.load()));
    } else if (command == "state") {
      const auto& r = channel->runtime();
      test::answer(fmt::format("state {} {} {:x} {:x} {} {} {}", role_text(channel->role()), file->next_seq(),
                               r->leader().value_or(0), r->agreed_leader().value_or(0),
                               r->stats()->get(redex::ReplicationStats::SuffixesSetAside),
                               r->stats()->get(redex::ReplicationStats::EventsSetAside),
                               r->stats()->get(redex::ReplicationStats::TooLargeForOneMessage)));
    } else if (command == "digest") {
      const uint64_t first = file->first_seq();
      const uint64_t next = file->next_seq();
      uint64_t digest = 0;
      for (uint64_t s = first; s < next; ++s) {
        std::array<uint8_t, 16> pair{};
        const uint64_t words[2] = {digest, file->event_hash(s).value_or(0)};
        std::memcpy(pair.data(), words, pair.size());
        digest = wire::xxh3_64(pair);
      }
      test::answer(fmt::format("digest {} {} {:016x}", first, next, digest));
    } else if (command == "event") {
      uint64_t seq = 0;
      in >> seq;
      const auto h = file->event_hash(seq);
      test::answer(h ? fmt::format("event {} {:016x}", seq, *h) : fmt::format("event {} none", seq));
    } else {
      test::answer("unknown " + command);
    }
  }
  if (channel) service->close(wire::channel_id_for(file->name()));
  node->shutdown();
  rt.shutdown();
  return 0;
}

// A reliable stream across give-ups, between two node processes (tests/mesh/mesh_processes.hpp,
// real clocks; heartbeat 0.2 s, liveness 1 s: a peer silent past 3 s is dead) through a relay in
// this process that reorders and drops datagrams: the sender sends a numbered 64-byte event every
// 5 ms; the receiver is frozen with SIGSTOP for 6 s, several times, so that the sender gives up
// what it has in flight (once its peer is dead and a packet is past its seventh resend) and starts
// the stream again each time; what the frozen receiver's socket took meanwhile it reads on waking.
//
// Every event must reach the receiver at most once and in order, none may be missing but those the
// sender gave up, and delivery must go on after each thaw (an event sent after the thaw delivered
// within 8 s) and at the end (every event not given up delivered within 10 s of the last send).
//
// The relay's paths (`Path`): `Overtake` holds the sender's small datagrams (its stream resets and
// heartbeats) back 250 ms, so that data packets overtake each reset; `Jitter10` and `Jitter3` hold a
// quarter of the datagrams each way back by up to 10 or 3 ms. Each also drops 1 % of the
// datagrams each way. The ctest case: `Overtake`, two freezes, about 25 s.
//
// By hand (scripts/stream_restart_harness.sh runs it): QEL_STREAM_RESTART_RUNS=N runs the
// `ManyRuns` case N times (QEL_STREAM_RESTART_PATH overtake|jitter10|jitter3, default overtake;
// QEL_STREAM_RESTART_FREEZES, default 3; QEL_STREAM_RESTART_SEED, the relay's first seed), prints a
// line a run and closes with "runs N whole W duplicates D losses L stalls S"; it passes whatever
// the runs show.
#include "tests/mesh/mesh_processes.hpp"
#include "tests/support/link_proxy.hpp"
#include "src/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qel::mesh::processes {
inline namespace QEL_TEST_LOCAL {

using qel::test::LinkDirection;
using qel::test::LinkVerdict;

constexpr uint64_t kStream = 7;
constexpr uint64_t kHeartbeatMs = 200;
constexpr uint64_t kLivenessMs = 1000;
constexpr auto kFreeze = 6000ms;
constexpr auto kRunBetween = 1500ms;
constexpr auto kGoesOnWithin = 8000ms;
constexpr auto kDrainWithin = 10000ms;

enum class Path { Overtake, Jitter10, Jitter3 };

const char* path_name(Path p) {
  switch (p) {
    case Path::Overtake: return "overtake";
    case Path::Jitter10: return "jitter10";
    case Path::Jitter3: return "jitter3";
  }
  return "?";
}

// What the relay does to each datagram: drops 1 % each way, and holds back as the path says.
qel::test::LinkHook relay(Path path, uint64_t seed) {
  struct Dice {
    std::mutex mu;
    std::mt19937_64 rng;
  };
  auto dice = std::make_shared<Dice>();
  dice->rng.seed(seed);
  return [dice, path](LinkDirection d, std::span<const uint8_t> bytes) {
    std::lock_guard lock(dice->mu);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    if (u(dice->rng) < 0.01) return LinkVerdict::drop();
    switch (path) {
      case Path::Overtake:
        // The sender's datagrams smaller than a data packet of one 64-byte event (152 bytes): its
        // resets and heartbeats. Held longer than the sender takes to send its next packet after
        // a give-up (its send retries at most 200 ms apart).
        if (d == LinkDirection::AtoB && bytes.size() < 140) return LinkVerdict::delay_by(250ms);
        return LinkVerdict::pass();
      case Path::Jitter10:
      case Path::Jitter3: {
        if (u(dice->rng) >= 0.25) return LinkVerdict::pass();
        const double most_ms = path == Path::Jitter10 ? 10.0 : 3.0;
        return LinkVerdict::delay_by(std::chrono::microseconds(static_cast<int64_t>(u(dice->rng) * most_ms * 1000)));
      }
    }
    return LinkVerdict::pass();
  };
}

// "a-b,c-d" or "-" as a set of indices.
std::set<uint64_t> parse_ranges(const std::string& text) {
  std::set<uint64_t> out;
  if (text == "-") return out;
  std::istringstream in(text);
  std::string range;
  while (std::getline(in, range, ',')) {
    const auto dash = range.find('-');
    if (dash == std::string::npos) continue;
    const uint64_t a = std::stoull(range.substr(0, dash));
    const uint64_t b = std::stoull(range.substr(dash + 1));
    for (uint64_t i = a; i <= b; ++i) out.insert(i);
  }
  return out;
}

struct SenderStatus {
  uint64_t sent = 0;
  uint64_t errors = 0;
  bool in_flight = false;
  uint64_t given_up_packets = 0;
  std::set<uint64_t> given_up;
};

// The words of `p`'s answer to `command` after its first, which must be the command's name.
std::optional<std::istringstream> answer_words(MeshProcess& p, const std::string& command) {
  const auto line = p.ask(command, 5s);
  if (!line) return std::nullopt;
  std::istringstream in(*line);
  std::string word;
  if (!(in >> word) || word != command) return std::nullopt;
  return in;
}

std::optional<SenderStatus> sender_status(MeshProcess& p) {
  auto in = answer_words(p, "stream-status");
  SenderStatus s;
  std::string ranges;
  int flight = 0;
  if (!in || !(*in >> s.sent >> s.errors >> flight >> s.given_up_packets >> ranges)) return std::nullopt;
  s.in_flight = flight != 0;
  s.given_up = parse_ranges(ranges);
  return s;
}

struct ReceiverStatus {
  uint64_t events = 0;
  uint64_t distinct = 0;
  uint64_t twice = 0;
  uint64_t disorder = 0;
  int64_t highest = -1;
  std::set<uint64_t> missing;  // below the highest
};

std::optional<ReceiverStatus> receiver_status(MeshProcess& p) {
  auto in = answer_words(p, "received");
  ReceiverStatus s;
  std::string ranges;
  if (!in || !(*in >> s.events >> s.distinct >> s.twice >> s.disorder >> s.highest >> ranges)) return std::nullopt;
  s.missing = parse_ranges(ranges);
  return s;
}

struct RunResult {
  bool ran = false;  // the nodes came up, met and answered throughout
  std::string failure;
  uint64_t sent = 0, events = 0, twice = 0, disorder = 0, lost = 0, given_up_events = 0, given_up_packets = 0;
  uint64_t send_errors = 0;
  int stalls = 0;  // thaws (and the end) after which delivery did not go on
  std::vector<uint64_t> lost_sample;
  std::string seen;  // what the two nodes said at the end, for a run that is not whole

  bool whole() const { return ran && twice == 0 && disorder == 0 && lost == 0 && stalls == 0; }
  std::string text() const {
    if (!ran) return "did not run: " + failure;
    return fmt::format("{}: sent {} delivered {} twice {} out of order {} lost {}{} given up {} events ({} packets) "
                       "stalls {} send errors {}",
                       whole() ? "whole" : "NOT WHOLE", sent, events, twice, disorder, lost,
                       lost_sample.empty() ? std::string() : fmt::format(" (first {})", lost_sample.front()),
                       given_up_events, given_up_packets, stalls, send_errors);
  }
};

RunResult run_once(Path path, int freezes, uint64_t seed) {
  RunResult r;
  runtime::Runtime relay_rt{runtime::RuntimeOptions{.workers = 1}};
  NodeOptions base{.heartbeat_ms = kHeartbeatMs, .liveness_ms = kLivenessMs};
  NodeOptions receiver_options = base;
  receiver_options.seed = 61;
  receiver_options.record_stream = kStream;
  NodeOptions sender_options = base;
  sender_options.seed = 62;
  MeshProcess receiver(receiver_options);
  MeshProcess sender(sender_options);
  auto fail = [&](std::string why) {
    r.failure = std::move(why);
    if (!receiver.running()) receiver.cont();
    return r;
  };
  if (!receiver.start() || !sender.start()) return fail("a node did not start");
  const auto receiver_addr = wire::SocketAddr::parse(receiver.addr);
  const auto sender_addr = wire::SocketAddr::parse(sender.addr);
  if (!receiver_addr || !sender_addr) return fail("addresses");
  auto proxy = qel::test::LinkProxy::open(relay_rt, *sender_addr, *receiver_addr);
  proxy->set_hook(relay(path, seed));
  const auto dialled = sender.ask("peer " + receiver.id_text + " " + receiver.key + " " + proxy->facing_a().text());
  if (!dialled || !dialled->starts_with("peer ok")) return fail("dial: " + dialled.value_or("no answer"));
  // Each has the other's announcement (with its tags) before the stream starts.
  const bool met = eventually(
      [&] {
        const auto s = sender.held();
        const auto t = receiver.held();
        return s && t && s->contains(receiver.id) && s->at(receiver.id).version != 0 && t->contains(sender.id) &&
               t->at(sender.id).version != 0;
      },
      10s);
  if (!met) return fail("the nodes did not learn each other's announcements");
  // The sender knows the receiver takes the restart record (the tag its announcement carries).
  const bool tagged = eventually(
      [&] {
        const auto t = sender.ask("tags " + receiver.id_text, 5s);
        return t && t->find(" qel.reliable.stream_restart@1") != std::string::npos;
      },
      10s);
  if (!tagged) return fail("the sender does not know the receiver's restart tag");
  const auto started = sender.ask(fmt::format("stream-send {} {} 5 64", receiver.id_text, kStream));
  if (!started || *started != "stream-send ok") return fail("stream-send: " + started.value_or("no answer"));

  for (int k = 0; k < freezes; ++k) {
    std::this_thread::sleep_for(kRunBetween);
    receiver.stop();
    std::this_thread::sleep_for(kFreeze);
    receiver.cont();
    // Delivery goes on: an event sent after the thaw arrives.
    std::this_thread::sleep_for(200ms);
    const auto at_thaw = sender_status(sender);
    if (!at_thaw) return fail("the sender did not answer");
    const int64_t wanted = static_cast<int64_t>(at_thaw->sent);
    const bool goes_on = eventually(
        [&] {
          const auto got = receiver_status(receiver);
          return got && got->highest >= wanted;
        },
        kGoesOnWithin);
    if (!goes_on) ++r.stalls;
  }
  std::this_thread::sleep_for(kRunBetween);
  (void)sender.ask("stream-stop");
  std::this_thread::sleep_for(50ms);

  // At the end every event not given up arrives.
  std::optional<SenderStatus> s;
  std::optional<ReceiverStatus> got;
  const bool drained = eventually(
      [&] {
        s = sender_status(sender);
        got = receiver_status(receiver);
        if (!s || !got) return false;
        for (uint64_t i = 0; i < s->sent; ++i) {
          const bool delivered = static_cast<int64_t>(i) <= got->highest && !got->missing.contains(i);
          if (!delivered && !s->given_up.contains(i)) return false;
        }
        return true;
      },
      kDrainWithin, 200ms);
  if (!s || !got) return fail("a node did not answer at the end");
  if (!drained) ++r.stalls;
  r.ran = true;
  r.sent = s->sent;
  r.events = got->events;
  r.twice = got->twice;
  r.disorder = got->disorder;
  r.given_up_events = s->given_up.size();
  r.given_up_packets = s->given_up_packets;
  r.send_errors = s->errors;
  for (uint64_t i = 0; i < s->sent; ++i) {
    const bool delivered = static_cast<int64_t>(i) <= got->highest && !got->missing.contains(i);
    if (!delivered && !s->given_up.contains(i)) {
      ++r.lost;
      if (r.lost_sample.size() < 8) r.lost_sample.push_back(i);
    }
  }
  if (!r.whole()) {
    const std::string state = fmt::format("stream-state {}", kStream);
    r.seen = sender.ask("stream-status", 5s).value_or("(sender: no answer)") + " | " +
             sender.ask(state, 5s).value_or("-") + " | " + receiver.ask("received", 5s).value_or("(receiver: no answer)") +
             " | " + receiver.ask(state, 5s).value_or("-");
  }
  (void)sender.ask("quit", 2s);
  (void)receiver.ask("quit", 2s);
  return r;
}

int env_int(const char* name, int fallback) {
  const char* named = std::getenv(name);
  return named != nullptr && *named != '\0' ? std::atoi(named) : fallback;
}

TEST(StreamRestartProcess, NumberedEventsAcrossFreezesThroughAReorderingRelayArriveOnceInOrderAndGoOn) {
  const RunResult r = run_once(Path::Overtake, 2, 0x5106);
  std::printf("%s\n", r.text().c_str());
  if (!r.seen.empty()) std::printf("%s\n", r.seen.c_str());
  ASSERT_TRUE(r.ran) << r.failure;
  EXPECT_GT(r.given_up_packets, 0u) << "the freezes gave nothing up: the run says nothing of a restart";
  EXPECT_EQ(r.twice, 0u) << r.text();
  EXPECT_EQ(r.disorder, 0u) << r.text();
  EXPECT_EQ(r.lost, 0u) << r.text();
  EXPECT_EQ(r.stalls, 0) << r.text();
}

TEST(StreamRestartProcess, ManyRuns) {
  const int runs = env_int("QEL_STREAM_RESTART_RUNS", 0);
  if (runs <= 0) GTEST_SKIP() << "QEL_STREAM_RESTART_RUNS=N runs it (scripts/stream_restart_harness.sh)";
  const char* named = std::getenv("QEL_STREAM_RESTART_PATH");
  const std::string which = named != nullptr ? named : "overtake";
  const Path path = which == "jitter10" ? Path::Jitter10 : which == "jitter3" ? Path::Jitter3 : Path::Overtake;
  const int freezes = env_int("QEL_STREAM_RESTART_FREEZES", 3);
  const uint64_t seed = static_cast<uint64_t>(env_int("QEL_STREAM_RESTART_SEED", 1));
  int whole = 0, duplicates = 0, losses = 0, stalls = 0, not_run = 0;
  for (int i = 0; i < runs; ++i) {
    const RunResult r = run_once(path, freezes, seed + static_cast<uint64_t>(i));
    std::printf("run %d (%s, %d freezes): %s\n", i + 1, path_name(path), freezes, r.text().c_str());
    if (!r.seen.empty()) std::printf("  %s\n", r.seen.c_str());
    std::fflush(stdout);
    if (!r.ran) {
      ++not_run;
      continue;
    }
    whole += r.whole() ? 1 : 0;
    duplicates += r.twice != 0 || r.disorder != 0 ? 1 : 0;
    losses += r.lost != 0 ? 1 : 0;
    stalls += r.stalls != 0 ? 1 : 0;
  }
  std::printf("runs %d whole %d duplicates %d losses %d stalls %d not run %d\n", runs, whole, duplicates, losses, stalls,
              not_run);
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::mesh::processes

// A flood of first handshake messages against one node that holds sessions with three real peers,
// under real clocks at fast liveness settings (heartbeat 0.5 s, liveness 1 s, so sessions nobody
// hears from are torn down 30 s after their install).
//
// The node runs in a child process of its own (this program, started again with
// QEL_SESSION_FLOOD_TARGET set), so its resident memory is its own; the three peers run in this
// process, each dials the node and announces itself to it. The flood comes from a plain UDP
// socket of this process: first messages written with the mesh key, each in the name of a random
// node id, as a holder of the mesh key who is no node would write them. Two floods:
//   - BM_Flood/one_address: 2,000 first messages from one UDP address, 72 a second;
//   - BM_Flood/many_addresses: 20,000 first messages, each from an address of its own (source
//     addresses across 127.0.0.0/8, one socket), 2,000 a second. QEL_SESSION_FLOOD_MESSAGES sets
//     another number (a node that keeps half a megabyte per session needs 10 GB for 20,000).
// Figures: the node's sessions and resident memory before the flood, at its end (peak) and after
// the teardown of the sessions nobody heard from; the datagrams the node sent back to the flood's
// addresses; the longest gap between two heartbeats of the node as each real peer received them,
// over the flood and over the teardown with 2 s after it (one liveness interval is 1,000 ms); and
// the time the teardown took, from the first session it removed after its last install to the
// last (the node samples its own session count every millisecond).
//
// BM_Floods/three_in_a_row: what floods leave behind. A fourth real peer (the leaver) dials the
// node, announces itself and shuts down; once the node has torn its session down (the leaver then
// stands in the node's way back, lost), three floods of 20,000 first messages from as many
// addresses follow, each waited out until its sessions are torn down. One line per stage (before,
// after each flood) gives the node's resident memory and the bytes its heap has in use (what is
// left of the floods, without what the allocator keeps from the peak), its sessions, the sizes
// of its tables of seen announcements (entries, the nodes they belong to, digests; forgetting a
// node removes its entries and keeps nothing of its own) and of its way back
// (told and lost entries, lost ones without a key) and where the leaver stands in it; then the
// leaver comes back under its identity, Noise key and port, and the time until the node has
// redialled it over its way back is given (up to 90 s: the way back's back-off reaches 48 to 64 s
// between attempts).
#include "src/adapter/qel/identity/entity_keypair.hpp"
#include "src/adapter/qel/mesh/core/config.hpp"
#include "src/adapter/qel/mesh/node/mesh_node.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/mesh/sessions/handshake_datagram.hpp"
#include "src/runtime/runtime.hpp"
#include "wire/src/bug.hpp"
#include "wire/src/crypto/noise_handshake.hpp"
#include "wire/src/hex.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qel::mesh {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr const char* kTargetEnv = "QEL_SESSION_FLOOD_TARGET";
constexpr size_t kPeers = 3;
const wire::Duration kTtl = wire::Duration::from_secs(300);

std::array<uint8_t, 32> flood_psk() {
  std::array<uint8_t, 32> k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(0x51 + i);
  return k;
}

MeshNodeConfig fast_config() {
  MeshNodeConfig c = console_config(flood_psk());
  c.bind_addr = wire::SocketAddr::v4({127, 0, 0, 1}, 0);
  c.nat_probe_interval = wire::Duration::max();
  c.heartbeat_interval = wire::Duration::from_millis(500);
  c.liveness_interval = wire::Duration::from_secs(1);
  c.announce_noise_pubkey = true;
  return c;
}

uint64_t resident_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

asio::awaitable<void> start_node(std::shared_ptr<MeshNode> node) {
  node->start();
  co_return;
}

// ---- the node under the flood (child process) ------------------------------------------------

// Samples the session count every millisecond: the teardown runs from the first session gone
// after the last one installed to the last session gone (a node that removes its sessions one by
// one with pauses between them is timed whole).
class TeardownWatch {
 public:
  explicit TeardownWatch(std::shared_ptr<MeshNode> node) : node_(std::move(node)), thread_([this] { run(); }) {}
  ~TeardownWatch() {
    stop_ = true;
    thread_.join();
  }
  // The teardown so far: (sessions removed, milliseconds).
  std::pair<size_t, double> teardown() {
    std::lock_guard lock(mu_);
    if (!falling_) return {0, 0.0};
    return {top_ - last_, std::chrono::duration<double, std::milli>(last_fall_ - first_fall_).count()};
  }

 private:
  void run() {
    size_t last = node_->tables()->sessions.table->size();
    while (!stop_) {
      std::this_thread::sleep_for(1ms);
      const size_t now = node_->tables()->sessions.table->size();
      const auto t = Steady::now();
      std::lock_guard lock(mu_);
      if (now > last) {
        falling_ = false;
      } else if (now < last) {
        if (!falling_) {
          falling_ = true;
          top_ = last;
          first_fall_ = t;
        }
        last_fall_ = t;
      }
      last = last_ = now;
    }
  }

  std::shared_ptr<MeshNode> node_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  bool falling_ = false;
  size_t top_ = 0;
  size_t last_ = 0;
  Steady::time_point first_fall_{};
  Steady::time_point last_fall_{};
  std::thread thread_;
};

// "tables {sessions} {rss KiB} {heap in use KiB} {seen entries} {seen nodes} {seen digests} {way back told} {lost}
// {lost without a key} {where `watched` stands: told|lost|none} {session with `watched` 0|1}".
std::string tables_line(const MeshNode& node, uint64_t watched) {
  const NodeTables& t = *node.tables();
  const WayBackTable& way_back = *t.connect.way_back;
  size_t keyless = 0;
  for (const WayBackEntry& e : way_back.entries()) {
    if (!e.told && !e.key) ++keyless;
  }
  const std::optional<WayBackEntry> w = way_back.get(watched);
  const SeenAnnouncements& seen = *t.announcements.seen;
  return fmt::format("tables {} {} {} {} {} {} {} {} {} {} {}\n", t.sessions.table->size(), resident_kib(),
                     ::mallinfo2().uordblks / 1024, seen.size(),
                     seen.nodes(), seen.digests(), way_back.told_size(), way_back.lost_size(), keyless,
                     !w ? "none" : w->told ? "told" : "lost", t.sessions.table->get(watched) ? 1 : 0);
}

int run_target() {
  runtime::Runtime rt;  // as a node process runs: a worker per processor
  auto made = rt.block_on(MeshNode::create(identity::EntityKeypair::generate(), fast_config()));
  if (!made) bug("flood target: {}", made.error().text());
  std::shared_ptr<MeshNode> node = std::move(*made);
  rt.block_on(start_node(node));
  std::cout << fmt::format("ready {:016x} {} {}\n", node->node_id(), wire::hex_encode(node->noise_static().public_key),
                           node->local_addr().port())
            << std::flush;
  {
    TeardownWatch watch(node);
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "status") {
        const auto [removed, ms] = watch.teardown();
        std::cout << fmt::format("status {} {} {} {} {:.1f}\n", node->tables()->sessions.table->size(),
                                 node->tables()->identity.bindings->bindings().size(), resident_kib(), removed, ms)
                  << std::flush;
      } else if (line.rfind("tables ", 0) == 0) {
        std::cout << tables_line(*node, std::strtoull(line.c_str() + 7, nullptr, 16)) << std::flush;
      } else if (line == "quit") {
        break;
      }
    }
  }
  node->shutdown();
  node.reset();
  rt.shutdown();
  return 0;
}

struct TargetTables {
  size_t sessions = 0;
  uint64_t rss_kib = 0;
  uint64_t heap_kib = 0;
  size_t seen = 0;
  size_t seen_nodes = 0;
  size_t digests = 0;
  size_t told = 0;
  size_t lost = 0;
  size_t lost_keyless = 0;
  std::string watched = "none";
  bool watched_session = false;
};

struct TargetStatus {
  size_t sessions = 0;
  size_t bound = 0;
  uint64_t rss_kib = 0;
  size_t teardown_removed = 0;
  double teardown_ms = 0;
};

class Target {
 public:
  Target() {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) bug("flood: pipe");
    pid_ = ::fork();
    if (pid_ < 0) bug("flood: fork");
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      ::setenv(kTargetEnv, "1", 1);
      char self[] = "/proc/self/exe";
      char* const argv[] = {self, nullptr};
      ::execv(self, argv);
      _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
    std::istringstream ready(read_line("ready"));
    std::string word, id, key;
    uint16_t port = 0;
    ready >> word >> id >> key >> port;
    if (word != "ready") bug("flood: the target did not start");
    node_id = std::stoull(id, nullptr, 16);
    if (!wire::hex_decode_into(key, noise_key)) bug("flood: the target's key");
    addr = wire::SocketAddr::v4({127, 0, 0, 1}, port);
  }
  ~Target() {
    std::fputs("quit\n", to_);
    std::fflush(to_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    std::fclose(to_);
    std::fclose(from_);
  }

  TargetStatus status() {
    std::fputs("status\n", to_);
    std::fflush(to_);
    std::istringstream in(read_line("status"));
    std::string word;
    TargetStatus s;
    in >> word >> s.sessions >> s.bound >> s.rss_kib >> s.teardown_removed >> s.teardown_ms;
    return s;
  }

  TargetTables tables(uint64_t watched) {
    std::fputs(fmt::format("tables {:x}\n", watched).c_str(), to_);
    std::fflush(to_);
    std::istringstream in(read_line("tables"));
    std::string word;
    TargetTables t;
    int session = 0;
    in >> word >> t.sessions >> t.rss_kib >> t.heap_kib >> t.seen >> t.seen_nodes >> t.digests >> t.told >> t.lost >>
        t.lost_keyless >> t.watched >> session;
    t.watched_session = session != 0;
    return t;
  }

  uint64_t node_id = 0;
  std::array<uint8_t, 32> noise_key{};
  wire::SocketAddr addr;

 private:
  // The next line that starts with `word` (anything else the target printed is passed over).
  std::string read_line(const std::string& word) {
    std::array<char, 512> buf{};
    for (;;) {
      if (!std::fgets(buf.data(), buf.size(), from_)) bug("flood: the target went away");
      if (std::string(buf.data()).rfind(word, 0) == 0) return std::string(buf.data());
    }
  }

  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

// ---- the real peers (this process) ------------------------------------------------------------

asio::awaitable<bool> dial_and_announce(std::shared_ptr<MeshNode> node, std::array<uint8_t, 32> key, uint64_t id,
                                        wire::SocketAddr at) {
  auto dialled = co_await node->connect(key, id, wire::PeerAddr::direct(at));
  if (!dialled || !dialled->installed) co_return false;
  auto announced = co_await node->announce_capabilities(kTtl);
  co_return static_cast<bool>(announced);
}

// Three nodes with a session with the target; a thread that watches, for each, when it last
// accepted a heartbeat of the target, and keeps the longest gap seen while measuring.
class Peers {
 public:
  explicit Peers(const Target& target) : target_id_(target.node_id) {
    for (size_t i = 0; i < kPeers; ++i) {
      auto made = rt_.block_on(MeshNode::create(identity::EntityKeypair::generate(), fast_config()));
      if (!made) bug("flood: peer: {}", made.error().text());
      nodes_.push_back(std::move(*made));
      rt_.block_on(start_node(nodes_.back()));
      if (!rt_.block_on(dial_and_announce(nodes_.back(), target.noise_key, target.node_id, target.addr))) {
        bug("flood: peer {} did not get a session with the target", i);
      }
    }
    watcher_ = std::thread([this] { watch(); });
  }
  ~Peers() {
    stop_ = true;
    watcher_.join();
    for (auto& n : nodes_) n->shutdown();
    nodes_.clear();
    rt_.shutdown();
  }

  void measure(bool on) {
    std::lock_guard lock(mu_);
    measuring_ = on;
    if (on) longest_ = Nanos(0);
  }
  double longest_gap_ms() {
    std::lock_guard lock(mu_);
    return std::chrono::duration<double, std::milli>(longest_).count();
  }

 private:
  void watch() {
    std::vector<MonoTime> last(nodes_.size());
    while (!stop_) {
      std::this_thread::sleep_for(1ms);
      const MonoTime now = rt_.clock().now();
      std::lock_guard lock(mu_);
      for (size_t i = 0; i < nodes_.size(); ++i) {
        const auto e = nodes_[i]->tables()->liveness.peers->get(target_id_);
        if (!e) continue;
        if (e->last_seen != last[i]) {
          if (measuring_ && last[i] != MonoTime{}) longest_ = std::max(longest_, Nanos(e->last_seen - last[i]));
          last[i] = e->last_seen;
        } else if (measuring_ && last[i] != MonoTime{}) {
          longest_ = std::max(longest_, Nanos(now - last[i]));  // a gap still open counts too
        }
      }
    }
  }

  runtime::Runtime rt_{runtime::RuntimeOptions{2}};
  uint64_t target_id_;
  std::vector<std::shared_ptr<MeshNode>> nodes_;
  std::mutex mu_;
  bool measuring_ = false;
  Nanos longest_{0};
  std::atomic<bool> stop_{false};
  std::thread watcher_;
};

// ---- the flood -------------------------------------------------------------------------------

// One UDP socket bound to 0.0.0.0 that can send from any address of 127.0.0.0/8 (IP_PKTINFO), and
// counts what comes back.
class FloodSocket {
 public:
  FloodSocket() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    const int big = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) bug("flood: bind failed");
  }
  ~FloodSocket() { ::close(fd_); }
  FloodSocket(const FloodSocket&) = delete;
  FloodSocket& operator=(const FloodSocket&) = delete;

  // Sends `bytes` to `to` from 127.x.y.z (`source` in host order).
  void send_from(uint32_t source, std::span<const uint8_t> bytes, const wire::SocketAddr& to) {
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(to.port());
    dst.sin_addr.s_addr = htonl(0x7F000001);
    iovec iov{const_cast<uint8_t*>(bytes.data()), bytes.size()};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(in_pktinfo))> control{};
    msghdr msg{};
    msg.msg_name = &dst;
    msg.msg_namelen = sizeof dst;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst.s_addr = htonl(source);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    if (::sendmsg(fd_, &msg, 0) < 0) ++send_errors;
  }
  void drain() {
    std::array<uint8_t, 2048> buf{};
    while (::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT) >= 0) ++received;
  }

  uint64_t received = 0;
  uint64_t send_errors = 0;

 private:
  int fd_ = -1;
};

std::vector<uint8_t> first_message(const Target& target, uint64_t id) {
  auto init = wire::NoiseHandshake::initiator(flood_psk(), target.noise_key, wire::handshake_prologue(id, target.node_id));
  if (!init) bug("flood: initiator: {}", init.error().text());
  const auto payload = handshake_payload(id);
  auto msg = init->write_message(payload);
  if (!msg) bug("flood: write: {}", msg.error().text());
  wire::SharedBytes d = handshake_datagram(id, target.node_id, *msg);
  return std::vector<uint8_t>(d.span().begin(), d.span().end());
}

// Sends `count` first messages at `per_second`, in the names of node ids drawn from `rng`, from the
// addresses `first_source` and up: the i-th from `first_source + i % addresses`.
void flood_once(FloodSocket& sock, const Target& target, std::mt19937_64& rng, size_t count, double per_second,
                uint32_t first_source, size_t addresses) {
  const auto start = Steady::now();
  const auto spacing = std::chrono::duration<double>(1.0 / per_second);
  for (size_t i = 0; i < count; ++i) {
    const auto due = start + std::chrono::duration_cast<Steady::duration>(spacing * static_cast<double>(i));
    while (Steady::now() < due) {
      sock.drain();
      std::this_thread::sleep_for(std::min<Steady::duration>(due - Steady::now(), 1ms));
    }
    uint64_t id = rng();
    if (id == target.node_id) ++id;
    sock.send_from(first_source + static_cast<uint32_t>(i % addresses), first_message(target, id), target.addr);
  }
}

struct Flood {
  size_t messages;
  size_t addresses;  // distinct source addresses, used in turn
  double per_second;
  bool scalable = false;  // QEL_SESSION_FLOOD_MESSAGES sets `messages` and `addresses`
};

void BM_Flood(benchmark::State& state, Flood flood) {
  if (const char* n = std::getenv("QEL_SESSION_FLOOD_MESSAGES"); n != nullptr && flood.scalable) {
    flood.messages = flood.addresses = std::max<size_t>(1, std::strtoull(n, nullptr, 10));
  }
  for (auto _ : state) {
    Target target;
    Peers peers(target);
    const auto until = Steady::now() + 10s;
    TargetStatus before = target.status();
    while ((before.sessions < kPeers || before.bound < kPeers) && Steady::now() < until) {
      std::this_thread::sleep_for(20ms);
      before = target.status();
    }
    if (before.bound < kPeers) state.SkipWithError("the peers' announcements were not bound");

    FloodSocket sock;
    std::mt19937_64 rng(0xF100D);
    peers.measure(true);
    // Sources 127.1.0.0 and up: never the peers' or the target's 127.0.0.1.
    flood_once(sock, target, rng, flood.messages, flood.per_second, 0x7F010000u, flood.addresses);
    std::this_thread::sleep_for(200ms);
    sock.drain();
    const TargetStatus peak = target.status();
    const double flood_gap_ms = peers.longest_gap_ms();
    peers.measure(true);

    // Sessions nobody hears from go 30 liveness intervals after their install; a node whose
    // teardown costs the square of what it removes takes minutes more.
    const auto teardown_until = Steady::now() + 180s;
    TargetStatus after = target.status();
    while (after.sessions > kPeers && Steady::now() < teardown_until) {
      std::this_thread::sleep_for(100ms);
      sock.drain();
      after = target.status();
    }
    std::this_thread::sleep_for(2s);  // heartbeats go on after it
    sock.drain();
    after = target.status();
    peers.measure(false);
    if (after.sessions != kPeers) state.SkipWithError("the flood's sessions were not all torn down");

    state.counters["sessions_before"] = static_cast<double>(before.sessions);
    state.counters["sessions_peak"] = static_cast<double>(peak.sessions);
    state.counters["sessions_after"] = static_cast<double>(after.sessions);
    state.counters["rss_before_MB"] = static_cast<double>(before.rss_kib) / 1024.0;
    state.counters["rss_peak_MB"] = static_cast<double>(peak.rss_kib) / 1024.0;
    state.counters["rss_after_MB"] = static_cast<double>(after.rss_kib) / 1024.0;
    state.counters["datagrams_back"] = static_cast<double>(sock.received);
    state.counters["heartbeat_gap_flood_ms"] = flood_gap_ms;
    state.counters["heartbeat_gap_teardown_ms"] = peers.longest_gap_ms();
    state.counters["teardown_ms"] = after.teardown_ms;
    state.counters["teardown_removed"] = static_cast<double>(after.teardown_removed);
  }
}
// A real peer that leaves and comes back: a node under a fixed identity and Noise key, which
// dials the target and announces itself, shuts down, and starts again on the same port.
class Leaver {
 public:
  explicit Leaver(const Target& target) : target_(target) {
    start(0);
    if (!rt_.block_on(dial_and_announce(node_, target.noise_key, target.node_id, target.addr))) {
      bug("flood: the leaver did not get a session with the target");
    }
    port_ = node_->local_addr().port();
  }
  ~Leaver() {
    if (node_) node_->shutdown();
    node_.reset();
    rt_.shutdown();
  }

  void leave() {
    node_->shutdown();
    node_.reset();
  }
  // Back under its identity, Noise key and port; it dials nobody.
  void come_back() { start(port_); }
  bool holds_target() const { return node_ && node_->tables()->sessions.table->get(target_.node_id).has_value(); }

  uint64_t node_id = 0;

 private:
  void start(uint16_t port) {
    std::array<uint8_t, wire::kEd25519SeedLen> seed{};
    seed.fill(0x1E);
    MeshNodeConfig c = fast_config();
    c.bind_addr = wire::SocketAddr::v4({127, 0, 0, 1}, port);
    std::array<uint8_t, 32> noise{};
    noise.fill(0x2E);
    c.noise_static_secret = wire::Secret<32>(std::span<const uint8_t, 32>(noise));
    auto made = rt_.block_on(MeshNode::create(
        identity::EntityKeypair::from_signing_key(wire::Ed25519SigningKey::from_seed(seed)), std::move(c)));
    if (!made) bug("flood: leaver: {}", made.error().text());
    node_ = std::move(*made);
    node_id = node_->node_id();
    rt_.block_on(start_node(node_));
  }

  const Target& target_;
  runtime::Runtime rt_{runtime::RuntimeOptions{1}};
  std::shared_ptr<MeshNode> node_;
  uint16_t port_ = 0;
};

std::string tables_text(const TargetTables& t) {
  return fmt::format(
      "rss {:.1f} MB (heap in use {:.1f} MB), sessions {}, seen {} (nodes {}, digests {}), way back told {} lost {} "
      "(without a key {}), leaver {}",
      static_cast<double>(t.rss_kib) / 1024.0, static_cast<double>(t.heap_kib) / 1024.0, t.sessions, t.seen, t.seen_nodes, t.digests, t.told, t.lost,
      t.lost_keyless, t.watched);
}

void BM_Floods(benchmark::State& state, size_t floods, size_t messages) {
  if (const char* n = std::getenv("QEL_SESSION_FLOOD_MESSAGES"); n != nullptr) {
    messages = std::max<size_t>(1, std::strtoull(n, nullptr, 10));
  }
  for (auto _ : state) {
    Target target;
    Peers peers(target);
    Leaver leaver(target);
    const auto bound_until = Steady::now() + 10s;
    TargetStatus status = target.status();
    while (status.bound < kPeers + 1 && Steady::now() < bound_until) {
      std::this_thread::sleep_for(20ms);
      status = target.status();
    }
    if (status.bound < kPeers + 1) state.SkipWithError("the peers' announcements were not bound");

    // The leaver goes: dead at the node's sweep past 3 s, its session torn down past 30 s.
    leaver.leave();
    const auto gone_until = Steady::now() + 60s;
    TargetTables tables = target.tables(leaver.node_id);
    while ((tables.watched_session || tables.watched != "lost") && Steady::now() < gone_until) {
      std::this_thread::sleep_for(200ms);
      tables = target.tables(leaver.node_id);
    }
    std::printf("[ floods ] before:  %s\n", tables_text(tables).c_str());
    if (tables.watched != "lost") state.SkipWithError("the leaver never entered the way back");

    FloodSocket sock;
    std::mt19937_64 rng(0xF100D5);
    peers.measure(true);
    double worst_teardown_ms = 0;
    for (size_t f = 1; f <= floods; ++f) {
      // Sources from 127.1.0.0 on, a new range per flood.
      flood_once(sock, target, rng, messages, 2000.0, 0x7F010000u + static_cast<uint32_t>((f - 1) * messages), messages);
      std::this_thread::sleep_for(200ms);
      sock.drain();
      const TargetStatus peak = target.status();
      const auto teardown_until = Steady::now() + 180s;
      TargetStatus after = target.status();
      while (after.sessions > kPeers && Steady::now() < teardown_until) {
        std::this_thread::sleep_for(100ms);
        sock.drain();
        after = target.status();
      }
      if (after.sessions != kPeers) state.SkipWithError("the flood's sessions were not all torn down");
      worst_teardown_ms = std::max(worst_teardown_ms, after.teardown_ms);
      std::this_thread::sleep_for(2s);
      sock.drain();
      tables = target.tables(leaver.node_id);
      std::printf("[ floods ] flood %zu: peak sessions %zu, rss %.1f MB; after its teardown: %s\n", f, peak.sessions,
                  static_cast<double>(peak.rss_kib) / 1024.0, tables_text(tables).c_str());
      const std::string at = fmt::format("flood{}_", f);
      state.counters[at + "rss_MB"] = static_cast<double>(tables.rss_kib) / 1024.0;
      state.counters[at + "heap_MB"] = static_cast<double>(tables.heap_kib) / 1024.0;
      state.counters[at + "seen_nodes"] = static_cast<double>(tables.seen_nodes);
      state.counters[at + "way_back_lost"] = static_cast<double>(tables.lost);
    }
    const double gap_ms = peers.longest_gap_ms();
    peers.measure(false);

    // The leaver comes back where it was: the node finds it over its way back, or never.
    leaver.come_back();
    const auto back = Steady::now();
    const bool found = [&] {
      while (Steady::now() < back + 90s) {
        if (target.tables(leaver.node_id).watched_session && leaver.holds_target()) return true;
        std::this_thread::sleep_for(100ms);
      }
      return false;
    }();
    const double found_s = std::chrono::duration<double>(Steady::now() - back).count();
    std::printf("[ floods ] the leaver back: %s\n",
                found ? fmt::format("redialled by the node after {:.1f} s", found_s).c_str()
                      : "never redialled within 90 s");
    std::fflush(stdout);
    state.counters["heartbeat_gap_ms"] = gap_ms;
    state.counters["teardown_ms_worst"] = worst_teardown_ms;
    state.counters["leaver_found_s"] = found ? found_s : -1.0;
  }
}

BENCHMARK_CAPTURE(BM_Flood, one_address, Flood{2000, 1, 72.0})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Flood, many_addresses, Flood{20000, 20000, 2000.0, true})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Floods, three_in_a_row, 3, 20000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace qel::mesh

int main(int argc, char** argv) {
  if (std::getenv(qel::mesh::kTargetEnv)) return qel::mesh::run_target();
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// Stream packets to a loopback receiver: the router with batching on (one sendmmsg per 64) and
// off (one sendto per packet), each next to the bare system call loop on the same socket. The
// figures to compare are packets per second (items_per_second) within one run, and the system
// calls per 64 packets the router made. The idle benchmark reports the CPU the send loop burns
// while its queues stay empty.

#include "src/adapter/qel/router.hpp"
#include "src/runtime/runtime.hpp"

#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace qel::adapter {
namespace {

constexpr size_t kPacketBytes = 200;
constexpr size_t kBatch = 64;

wire::SocketAddr loopback() { return wire::SocketAddr::v4({127, 0, 0, 1}, 0); }

// A receiver that drains its socket on a thread of its own, so the kernel path is a real delivery.
class DrainedReceiver {
 public:
  DrainedReceiver() : fd_(std::move(*open_udp_socket(loopback()))), addr_(*local_addr(fd_.get())) {
    thread_ = std::thread([this] {
      std::vector<uint8_t> buf(65536);
      while (!stop_.load()) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, 10) <= 0) continue;
        while (::recv(fd_.get(), buf.data(), buf.size(), 0) > 0) {
        }
      }
    });
  }
  ~DrainedReceiver() {
    stop_ = true;
    thread_.join();
  }
  const wire::SocketAddr& addr() const { return addr_; }

 private:
  UniqueFd fd_;
  wire::SocketAddr addr_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Setup {
  Setup() : rt(runtime::RuntimeOptions{1, 1, nullptr}), transport(*Transport::bind(rt.io_context(), loopback())) {}
  runtime::Runtime rt;
  std::shared_ptr<Transport> transport;
  DrainedReceiver receiver;
};

Setup& setup() {
  static Setup s;
  return s;
}

std::vector<wire::SharedBytes> packets() {
  std::vector<wire::SharedBytes> out;
  for (size_t i = 0; i < kBatch; ++i) {
    std::vector<uint8_t> v(kPacketBytes, static_cast<uint8_t>(i));
    out.push_back(wire::SharedBytes::copy_of(v));
  }
  return out;
}

void BM_BareSendmmsg(benchmark::State& state) {
  auto& s = setup();
  auto pkts = packets();
  std::vector<iovec> iov(kBatch);
  std::vector<mmsghdr> hdr(kBatch);
  sockaddr_storage to{};
  const socklen_t len = s.receiver.addr().to_sockaddr(to);
  for (size_t i = 0; i < kBatch; ++i) {
    iov[i] = iovec{const_cast<uint8_t*>(pkts[i].data()), pkts[i].size()};
    hdr[i] = mmsghdr{};
    hdr[i].msg_hdr.msg_name = &to;
    hdr[i].msg_hdr.msg_namelen = len;
    hdr[i].msg_hdr.msg_iov = &iov[i];
    hdr[i].msg_hdr.msg_iovlen = 1;
  }
  const int fd = s.transport->native_handle();
  for (auto _ : state) {
    size_t done = 0;
    while (done < kBatch) {
      const int r = ::sendmmsg(fd, hdr.data() + done, static_cast<unsigned>(kBatch - done), 0);
      if (r <= 0) break;
      done += static_cast<size_t>(r);
    }
    benchmark::DoNotOptimize(done);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}
BENCHMARK(BM_BareSendmmsg);

void BM_RouterBatched(benchmark::State& state) {
  auto& s = setup();
  auto pkts = packets();
  Router router(s.transport, 16, 1024);
  auto q = router.queues().stream_queue(1);
  RouterPass pass(router);
  const auto to = wire::PeerAddr::direct(s.receiver.addr());
  for (auto _ : state) {
    for (auto& p : pkts) {
      RouterItem item{p, to};
      router.queues().push(*q, item);
    }
    benchmark::DoNotOptimize(pass.run());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
  state.counters["syscalls_per_64"] =
      static_cast<double>(router.counters().send_calls.load()) / static_cast<double>(state.iterations());
  state.counters["failed"] = static_cast<double>(router.counters().failed.load());
}
BENCHMARK(BM_RouterBatched);

void BM_BareSendto(benchmark::State& state) {
  auto& s = setup();
  auto pkts = packets();
  sockaddr_storage to{};
  const socklen_t len = s.receiver.addr().to_sockaddr(to);
  const int fd = s.transport->native_handle();
  for (auto _ : state) {
    for (auto& p : pkts) {
      benchmark::DoNotOptimize(::sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), len));
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}
BENCHMARK(BM_BareSendto);

void BM_RouterUnbatched(benchmark::State& state) {
  auto& s = setup();
  auto pkts = packets();
  Router router(s.transport, 16, 1024);
  router.set_batching(false);
  auto q = router.queues().stream_queue(1);
  RouterPass pass(router);
  const auto to = wire::PeerAddr::direct(s.receiver.addr());
  for (auto _ : state) {
    for (auto& p : pkts) {
      RouterItem item{p, to};
      router.queues().push(*q, item);
    }
    while (pass.run() > 0) {
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
  state.counters["syscalls_per_64"] =
      static_cast<double>(router.counters().send_calls.load()) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RouterUnbatched);

double process_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// CPU used by the whole process over 200 ms, as a fraction of one core: first with no send loop
// (the receiver's drain thread and the idle runtime), then with an idle send loop.
double cpu_fraction_over_200ms() {
  const double cpu0 = process_cpu_seconds();
  const auto wall0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double cpu = process_cpu_seconds() - cpu0;
  return cpu / std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
}

void BM_RouterIdleLoop(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    state.counters["baseline_cpu_fraction"] = cpu_fraction_over_200ms();
    auto router = std::make_shared<Router>(s.transport, 16, 1024);
    router->claim_running();
    auto loop = s.rt.spawn(router_send_loop(router));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // let its idle wait grow
    state.counters["idle_loop_cpu_fraction"] = cpu_fraction_over_200ms();
    router->stop();
    while (!loop.is_finished()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}
BENCHMARK(BM_RouterIdleLoop)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qel::adapter

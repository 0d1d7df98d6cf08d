#include "src/adapter/qel/linux.hpp"

#include "tests/qel/loopback.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <vector>

namespace qel::adapter {
inline namespace QEL_TEST_LOCAL {

int int_option(int fd, int level, int name) {
  int v = 0;
  socklen_t len = sizeof(v);
  EXPECT_EQ(::getsockopt(fd, level, name, &v, &len), 0);
  return v;
}

TEST(UdpSocket, IsNonBlockingCloseOnExecWithoutAddressReuseAndWithItsBuffers) {
  auto fd = open_udp_socket(test::loopback_v4(), UdpBuffers{64 * 1024, 32 * 1024});
  ASSERT_TRUE(fd) << fd.error().text();
  EXPECT_NE(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(int_option(fd->get(), SOL_SOCKET, SO_REUSEADDR), 0);
  // The kernel doubles what it is asked for (and caps it by its limits).
  EXPECT_GE(int_option(fd->get(), SOL_SOCKET, SO_RCVBUF), 64 * 1024);
  EXPECT_GE(int_option(fd->get(), SOL_SOCKET, SO_SNDBUF), 32 * 1024);
  auto at = local_addr(fd->get());
  ASSERT_TRUE(at);
  EXPECT_TRUE(at->is_v4());
  EXPECT_NE(at->port(), 0);
}

TEST(UdpSocket, ABindFailureIsTheOperatingSystemsError) {
  // A socket without address reuse holds the port.
  UniqueFd holder(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_storage ss{};
  const socklen_t len = test::loopback_v4().to_sockaddr(ss);
  ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&ss), len), 0);
  auto taken = local_addr(holder.get());
  ASSERT_TRUE(taken);

  auto fd = open_udp_socket(*taken);
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().kind, IoError::Kind::Os);
  EXPECT_EQ(fd.error().os_error, EADDRINUSE);
  EXPECT_EQ(fd.error().text(), "Address already in use (os error 98)");
}

TEST(UdpSocket, APortOneOfOurSocketsHoldsIsNeverHandedToAnother) {
  auto held = open_udp_socket(test::loopback_v4());
  ASSERT_TRUE(held) << held.error().text();
  const auto taken = local_addr(held->get());
  ASSERT_TRUE(taken);
  auto second = open_udp_socket(*taken);
  ASSERT_FALSE(second) << "two sockets on one port";
  EXPECT_EQ(second.error().os_error, EADDRINUSE);
  // Binds to port 0 each get a port of their own.
  std::vector<UniqueFd> fds;
  std::set<uint16_t> ports{taken->port()};
  for (int i = 0; i < 200; ++i) {
    auto fd = open_udp_socket(test::loopback_v4());
    ASSERT_TRUE(fd) << fd.error().text();
    EXPECT_TRUE(ports.insert(local_addr(fd->get())->port()).second) << "a port handed out twice";
    fds.push_back(std::move(*fd));
  }
}

TEST(BatchIo, KeepsReceiveBuffersOnlyWhenAsked) {
  BatchIo with(3, true), without(3, false);
  ASSERT_EQ(with.recv_buffers().size(), 64u);
  EXPECT_GE(with.recv_buffers()[63].capacity(), 8192u);
  EXPECT_TRUE(with.recv_buffers()[0].empty());
  EXPECT_TRUE(without.recv_buffers().empty());
  EXPECT_EQ(with.fd(), 3);
}

TEST(BatchIo, ChunksOfSixtyFourWithTheAddressInEveryHeader) {
  std::vector<wire::SharedBytes> packets;
  for (int i = 0; i < 130; ++i) packets.push_back(test::bytes_of({static_cast<uint8_t>(i), 1, 2}));
  std::vector<const wire::SharedBytes*> ptrs;
  for (auto& p : packets) ptrs.push_back(&p);
  std::vector<unsigned> calls;
  const auto to = wire::SocketAddr::v4({127, 0, 0, 1}, 4242);
  SendBatchFn fake = [&](int fd, mmsghdr* msgs, unsigned count) {
    EXPECT_EQ(fd, 7);
    calls.push_back(count);
    for (unsigned i = 0; i < count; ++i) {
      const auto* sin = static_cast<const sockaddr_in*>(msgs[i].msg_hdr.msg_name);
      EXPECT_EQ(msgs[i].msg_hdr.msg_namelen, sizeof(sockaddr_in));
      EXPECT_EQ(sin->sin_family, AF_INET);
      EXPECT_EQ(ntohs(sin->sin_port), 4242);
      EXPECT_EQ(ntohl(sin->sin_addr.s_addr), 0x7f000001u);
      EXPECT_EQ(msgs[i].msg_hdr.msg_iovlen, 1u);
      EXPECT_EQ(msgs[i].msg_hdr.msg_iov->iov_len, 3u);
      EXPECT_EQ(msgs[i].msg_hdr.msg_control, nullptr);
    }
    return static_cast<int>(count);
  };
  BatchIo io(7, false);
  const BatchOutcome out = io.send_ipv4(ptrs, to, fake);
  EXPECT_EQ(calls, (std::vector<unsigned>{64, 64, 2}));
  EXPECT_EQ(out.sent, 130u);
  EXPECT_EQ(out.failed, 0u);
  EXPECT_EQ(out.calls, 3u);

  // A result of 0 ends the chunk; the next chunk is still tried.
  calls.clear();
  int n = 0;
  SendBatchFn stalls_once = [&](int, mmsghdr*, unsigned count) { return n++ == 0 ? 0 : static_cast<int>(count); };
  const BatchOutcome stalled = io.send_ipv4(ptrs, to, stalls_once);
  EXPECT_EQ(stalled.sent, 66u);
  EXPECT_EQ(stalled.failed, 64u);
}

}  // namespace
}  // namespace qel::adapter

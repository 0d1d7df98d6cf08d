/*
 * Tests the Linux UDP adapter in four areas: opening sockets with their flags, options and
 * buffers; batched receives through ReceiveBatchIo, each datagram with its source, length, segment
 * size and arrival time; cutting coalesced buffers with for_each_segment; and batched sends
 * through BatchIo with chunking, segment grouping and refusal handling. Many tests pass the
 * adapter a fake for the batch system call, a lambda taking the fd, the mmsghdr array and a count
 * and returning a count or -1 with errno, so kernel answers and errors are scripted. Other tests
 * use real loopback sockets through system_recv_batch and system_send_batch. The tests read
 * ReceiveBatchIo::received(i) after a receive call, and it describes what that call filled.
 */
#include "src/adapter/qel/linux.hpp"

#include "tests/qel/loopback.hpp"

#include <fcntl.h>
#include <netinet/udp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <set>
#include <vector>

namespace qel::adapter {
inline namespace QEL_TEST_LOCAL {

// Reads an int socket option. A failing getsockopt is recorded as a test failure but still returns
// 0, so the caller's own check fails too rather than reading garbage.
int int_option(int fd, int level, int name) {
  int v = 0;
  socklen_t len = sizeof(v);
  EXPECT_EQ(::getsockopt(fd, level, name, &v, &len), 0);
  return v;
}

TEST(UdpSocket, IsNonBlockingCloseOnExecWithoutAddressReuseAndWithItsBuffers) {
  // Asks for 64 KiB of receive buffer and 32 KiB of send buffer. The address has port 0, so the
  // kernel picks the port checked below.
  auto fd = open_udp_socket(test::loopback_v4(), UdpBuffers{64 * 1024, 32 * 1024});
  ASSERT_TRUE(fd) << fd.error().text();
  EXPECT_NE(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
  // Address reuse must stay off, or the bind-conflict tests below would see a second bind succeed.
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
  // Reads back the port the kernel chose, so the adapter is asked for exactly that address.
  auto taken = local_addr(holder.get());
  ASSERT_TRUE(taken);

  auto fd = open_udp_socket(*taken);
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().kind, IoError::Kind::Os);
  EXPECT_EQ(fd.error().os_error, EADDRINUSE);
  // The text pairs the system's message for the error with its errno value.
  EXPECT_EQ(fd.error().text(), "Address already in use (os error 98)");
}

TEST(UdpSocket, APortOneOfOurSocketsHoldsIsNeverHandedToAnother) {
  auto held = open_udp_socket(test::loopback_v4());
  ASSERT_TRUE(held) << held.error().text();
  const auto taken = local_addr(held->get());
  ASSERT_TRUE(taken);
  // Same address and port as the held socket; it must fail with EADDRINUSE, as in the test above.
  auto second = open_udp_socket(*taken);
  ASSERT_FALSE(second) << "two sockets on one port";
  EXPECT_EQ(second.error().os_error, EADDRINUSE);
  // Binds to port 0 each get a port of their own.
  std::vector<UniqueFd> fds;
  // Seeded with the held port, so a port-0 bind that returned it again would count as a duplicate.
  std::set<uint16_t> ports{taken->port()};
  for (int i = 0; i < 200; ++i) {
    auto fd = open_udp_socket(test::loopback_v4());
    ASSERT_TRUE(fd) << fd.error().text();
    EXPECT_TRUE(ports.insert(local_addr(fd->get())->port()).second) << "a port handed out twice";
    // Every socket stays open until the test ends. A closed one would free its port, and the
    // kernel could hand it out again without any fault.
    fds.push_back(std::move(*fd));
  }
}

TEST(ReceiveBatchIo, OneCallTakesEveryQueuedDatagramWithItsSourceAndLength) {
  auto sink = open_udp_socket(test::loopback_v4());
  auto a = open_udp_socket(test::loopback_v4());
  auto b = open_udp_socket(test::loopback_v4());
  ASSERT_TRUE(sink && a && b);
  const auto to = *local_addr(sink->get());
  // Sizes 10, 8192, 1 and 9000 from two senders. Each datagram is filled with the low byte of its
  // length, so 9000 gives 40 and 8192 gives 0, which lets the check below match slot i to send i.
  const std::vector<std::pair<int, size_t>> sends = {{a->get(), 10}, {b->get(), 8192}, {a->get(), 1}, {b->get(), 9000}};
  for (const auto& [fd, len] : sends) {
    std::vector<uint8_t> bytes(len, static_cast<uint8_t>(len));
    ASSERT_TRUE(send_datagram(fd, bytes, to));
  }
  // Six 8192-byte slots for four datagrams: one call takes all four and leaves two slots unused.
  // The 9000-byte datagram is cut to 8192.
  std::vector<std::vector<uint8_t>> room(6, std::vector<uint8_t>(8192));
  std::vector<std::span<uint8_t>> slots(room.begin(), room.end());
  ReceiveBatchIo io;
  auto got = io.receive(sink->get(), slots, system_recv_batch());
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(*got, 4u);
  for (size_t i = 0; i < 4; ++i) {
    auto one = io.received(i);
    ASSERT_TRUE(one);
    // The reported source is the sending socket's own bound address.
    EXPECT_EQ(one->from, *local_addr(sends[i].first == a->get() ? a->get() : b->get())) << i;
    EXPECT_EQ(one->len, std::min<size_t>(sends[i].second, 8192)) << "a longer datagram is cut to its slot";
    EXPECT_EQ(room[i][0], static_cast<uint8_t>(sends[i].second));
  }
  // The queue is now empty. The nonblocking socket answers with an EAGAIN error rather than a
  // count of 0.
  auto none = io.receive(sink->get(), slots, system_recv_batch());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().os_error, EAGAIN);
}

TEST(ReceiveBatchIo, AnInterruptedCallIsRetriedAndOtherErrorsAreReported) {
  std::vector<uint8_t> room(64);
  // fd 3 is never touched, because the fake below stands in for the kernel.
  const std::span<uint8_t> slots[1] = {room};
  ReceiveBatchIo io;
  int calls = 0;
  // The first call fails with EINTR and the second fills one datagram. The adapter must call again
  // on its own, so calls ends at 2.
  auto got = io.receive(3, slots, [&](int, mmsghdr* msgs, unsigned count) {
    EXPECT_EQ(count, 1u);
    if (++calls == 1) {
      errno = EINTR;
      return -1;
    }
    msgs[0].msg_len = 5;
    // The fake writes into the address buffer the adapter supplied in msg_name, as the kernel
    // would.
    auto* in = reinterpret_cast<sockaddr_in*>(msgs[0].msg_hdr.msg_name);
    in->sin_family = AF_INET;
    in->sin_port = htons(4000);
    in->sin_addr.s_addr = htonl(0x7F000001);
    msgs[0].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    return 1;
  });
  ASSERT_TRUE(got);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(io.received(0)->len, 5u);
  EXPECT_EQ(io.received(0)->from, wire::SocketAddr::v4({127, 0, 0, 1}, 4000));
  // ECONNREFUSED is not retried; it comes back as the call's error with its errno.
  auto failed = io.receive(3, slots, [](int, mmsghdr*, unsigned) {
    errno = ECONNREFUSED;
    return -1;
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().os_error, ECONNREFUSED);
}

// for_each_segment(len, segment, fn) calls fn(offset, length) for each piece. Segment 0 means the
// buffer is a single datagram, and an empty buffer still gives one empty piece. For 3100 with
// segment 1200 the pieces are 0+1200, 1200+1200 and 2400+700.
TEST(ReceiveOffload, ABufferIsCutIntoItsSegmentsTheLastPerhapsShorter) {
  struct Case {
    const char* name;
    size_t len;
    size_t segment;
    std::vector<std::pair<size_t, size_t>> pieces;  // offset, length
  };
  const Case cases[] = {
      {"one datagram", 8188, 0, {{0, 8188}}},
      {"an empty datagram", 0, 0, {{0, 0}}},
      {"a segment as long as the buffer", 1200, 1200, {{0, 1200}}},
      {"a segment longer than the buffer", 700, 1200, {{0, 700}}},
      {"whole segments", 3600, 1200, {{0, 1200}, {1200, 1200}, {2400, 1200}}},
      {"a shorter last one", 3100, 1200, {{0, 1200}, {1200, 1200}, {2400, 700}}},
      {"one byte over", 2401, 1200, {{0, 1200}, {1200, 1200}, {2400, 1}}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<size_t, size_t>> pieces;
    for_each_segment(c.len, c.segment, [&](size_t at, size_t n) { pieces.emplace_back(at, n); });
    EXPECT_EQ(pieces, c.pieces) << c.name;
  }
}

// A fake kernel's answer: one datagram of `len` bytes from 127.0.0.1:4000, with a segment-size
// control message when `segment` is set.
int fake_receive(mmsghdr* msgs, size_t len, std::optional<int> segment) {
  // Fills only the first message, as a kernel returning one datagram would.
  msgs[0].msg_len = static_cast<unsigned>(len);
  auto* in = reinterpret_cast<sockaddr_in*>(msgs[0].msg_hdr.msg_name);
  in->sin_family = AF_INET;
  in->sin_port = htons(4000);
  in->sin_addr.s_addr = htonl(0x7F000001);
  msghdr& h = msgs[0].msg_hdr;
  h.msg_namelen = sizeof(sockaddr_in);
  if (segment) {
    // The adapter must have provided a control buffer large enough for one int-sized control
    // message.
    EXPECT_GE(h.msg_controllen, CMSG_SPACE(sizeof(int))) << "room for the segment size";
    cmsghdr* cm = CMSG_FIRSTHDR(&h);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_GRO;
    cm->cmsg_len = CMSG_LEN(sizeof(int));
    // Copied with memcpy because CMSG_DATA need not be aligned for an int.
    std::memcpy(CMSG_DATA(cm), &*segment, sizeof(int));
    // Shrinks the control length to the one message written, so a parser walking the headers finds
    // exactly that message.
    h.msg_controllen = CMSG_SPACE(sizeof(int));
  }
  return 1;
}

TEST(ReceiveBatchIo, ReportsTheSegmentSizeOfACoalescedBufferAndOnlyOfThatOne) {
  std::vector<uint8_t> room(kMaxCoalescedBytes);
  const std::span<uint8_t> slots[1] = {room};
  ReceiveBatchIo io;
  // 5000 bytes with segment 1200: four whole segments and a 200-byte tail.
  ASSERT_TRUE(io.receive(3, slots, [](int, mmsghdr* msgs, unsigned) { return fake_receive(msgs, 5000, 1200); }));
  EXPECT_EQ(io.received(0)->len, 5000u);
  EXPECT_EQ(io.received(0)->segment, 1200u);
  // The next buffer came whole: nothing of the last control message is left over.
  ASSERT_TRUE(io.receive(3, slots, [](int, mmsghdr* msgs, unsigned) { return fake_receive(msgs, 900, std::nullopt); }));
  EXPECT_EQ(io.received(0)->len, 900u);
  EXPECT_EQ(io.received(0)->segment, 0u);
  // Another control message, or a nonsensical size, is no segment size.
  ASSERT_TRUE(io.receive(3, slots, [](int, mmsghdr* msgs, unsigned) { return fake_receive(msgs, 900, 0); }));
  EXPECT_EQ(io.received(0)->segment, 0u);
  ASSERT_TRUE(io.receive(3, slots, [](int, mmsghdr* msgs, unsigned) {
    const int r = fake_receive(msgs, 900, 300);
    // Same layout but the type of the send-side option, so the adapter must not take its value as
    // a receive segment size.
    CMSG_FIRSTHDR(&msgs[0].msg_hdr)->cmsg_type = UDP_SEGMENT;
    return r;
  }));
  EXPECT_EQ(io.received(0)->segment, 0u);
}

// Wall-clock nanoseconds since the epoch. arrived_ns is compared with it directly below.
uint64_t wall_ns_now() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// With receive timestamps on, each datagram of a batched receive says when the kernel took it in,
// so a reader sees how long it waited in the socket (beside the segment size, when receive offload
// is on as well); without them it says nothing.
TEST(ReceiveTimestamps, EachDatagramTellsWhenItCameInSoAReaderSeesHowLongItWaited) {
  auto sink = open_udp_socket(test::loopback_v4());
  auto source = open_udp_socket(test::loopback_v4());
  ASSERT_TRUE(sink && source);
  const auto to = *local_addr(sink->get());
  std::vector<std::vector<uint8_t>> room(4, std::vector<uint8_t>(kMaxCoalescedBytes));
  std::vector<std::span<uint8_t>> slots(room.begin(), room.end());
  ReceiveBatchIo io;
  const std::vector<uint8_t> bytes(100, 7);

  ASSERT_TRUE(send_datagram(source->get(), bytes, to));
  ASSERT_EQ(*io.receive(sink->get(), slots, system_recv_batch()), 1u);
  // Timestamps are not yet enabled, so arrived_ns stays 0.
  EXPECT_EQ(io.received(0)->arrived_ns, 0u) << "not asked for";

  ASSERT_TRUE(enable_receive_timestamps(sink->get()));
  (void)enable_receive_offload(sink->get());  // both control messages, where the kernel offers both
  const uint64_t before = wall_ns_now();
  ASSERT_TRUE(send_datagram(source->get(), bytes, to));
  ASSERT_TRUE(send_datagram(source->get(), std::vector<uint8_t>(300, 8), to));
  const uint64_t after = wall_ns_now();
  ::usleep(50'000);  // left in the socket for 50 ms
  size_t got = 0;
  // Up to 100 tries, sleeping 1 ms after each empty receive. The slots already filled are skipped
  // through subspan, but received(i) still counts from 0 within each call.
  for (int tries = 0; got < 2 && tries < 100; ++tries) {
    auto n = io.receive(sink->get(), std::span(slots).subspan(got), system_recv_batch());
    if (!n) {
      ::usleep(1000);
      continue;
    }
    for (size_t i = 0; i < *n; ++i) {
      auto one = io.received(i);
      ASSERT_TRUE(one);
      // A millisecond of slack on each side allows for small differences between the kernel's
      // stamp and the two clock reads.
      EXPECT_GE(one->arrived_ns + 1'000'000, before) << "taken in after it was sent (within a millisecond)";
      EXPECT_LE(one->arrived_ns, after + 1'000'000);
      // 50,000,000 ns is the 50 ms sleep, so a stamp taken at arrival must be at least that old.
      EXPECT_GE(wall_ns_now() - one->arrived_ns, 50'000'000u) << "it waited while nothing read the socket";
    }
    got += *n;
  }
  EXPECT_EQ(got, 2u);
}

// Runs each test once over IPv4 loopback and once over IPv6 loopback.
class ReceiveBatchIoLoopback : public ::testing::TestWithParam<test::IpFamily> {};

TEST_P(ReceiveBatchIoLoopback, SegmentedSendsArriveCoalescedWhereTheKernelOffersIt) {
  auto sink = open_udp_socket(test::loopback(GetParam()));
  auto source = open_udp_socket(test::loopback(GetParam()));
  // Only the IPv6 run may skip when sockets cannot open. An IPv4 failure falls through to the
  // assertion.
  if (GetParam() == test::IpFamily::V6 && !(sink && source)) GTEST_SKIP() << "::1 is not available here";
  ASSERT_TRUE(sink && source);
  // Without receive offload the five datagrams would arrive one by one, and the one-buffer check
  // below could not hold.
  if (!enable_receive_offload(sink->get())) GTEST_SKIP() << "the kernel offers no UDP receive offload";
  // Four of 1,200 bytes and a shorter one go as one segmented message.
  std::vector<wire::SharedBytes> packets;
  for (size_t i = 0; i < 5; ++i) {
    // Four of 1200 bytes filled with 0x10 to 0x13, then a 700-byte one filled with 0x14. Each
    // datagram has its own fill, so the order can be checked.
    std::vector<uint8_t> bytes(i == 4 ? 700 : 1200, static_cast<uint8_t>(0x10 + i));
    packets.push_back(wire::SharedBytes::copy_of(bytes));
  }
  std::vector<const wire::SharedBytes*> pointers;
  for (const auto& p : packets) pointers.push_back(&p);
  // false: this BatchIo keeps no receive buffers; it is only used to send.
  BatchIo out(source->get(), false);
  // With segmentation on, the run of 1200s and the shorter last packet go as one message with
  // segment size 1200.
  const BatchOutcome sent = out.send(pointers, *local_addr(sink->get()), system_send_batch(), Segmentation::On);
  if (sent.segmentation_refused) GTEST_SKIP() << "the kernel offers no UDP segmentation offload";
  ASSERT_EQ(sent.sent, 5u);

  std::vector<uint8_t> room(kMaxCoalescedBytes);
  const std::span<uint8_t> slots[1] = {room};
  ReceiveBatchIo io;
  std::vector<std::vector<uint8_t>> datagrams;
  size_t buffers = 0;
  // Polls for up to 5000 ms. Only EAGAIN counts as not yet arrived; any other error fails the
  // test.
  for (int tries = 0; datagrams.size() < 5 && tries < 5000; ++tries) {
    auto got = io.receive(sink->get(), slots, system_recv_batch());
    if (!got && got.error().os_error == EAGAIN) {
      ::usleep(1000);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    ++buffers;
    auto one = io.received(0);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->from, *local_addr(source->get()));
    // Cuts each received buffer back into its datagrams by the reported segment size.
    for_each_segment(one->len, one->segment, [&](size_t at, size_t n) {
      datagrams.emplace_back(room.begin() + static_cast<ptrdiff_t>(at), room.begin() + static_cast<ptrdiff_t>(at + n));
    });
  }
  ASSERT_EQ(datagrams.size(), 5u);
  // Sender and receiver both offload, so all 3500 bytes should come as one coalesced buffer.
  EXPECT_EQ(buffers, 1u) << "the five came in one buffer";
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(datagrams[i], std::vector<uint8_t>(packets[i].span().begin(), packets[i].span().end())) << i;
  }
}

// FamilyName gives each instance a readable name for its family.
INSTANTIATE_TEST_SUITE_P(Families, ReceiveBatchIoLoopback, ::testing::Values(test::IpFamily::V4, test::IpFamily::V6),
                         test::FamilyName{});

// Destinations of both families, link-local with its scope among them (the fake kernels never send).
const wire::SocketAddr kDestinations[] = {
    wire::SocketAddr::v4({127, 0, 0, 1}, 4242),
    *wire::SocketAddr::parse("[2001:db8::7]:4242"),
    *wire::SocketAddr::parse("[fe80::1%3]:53"),
};

// How a batch was cut into messages: the packets of each and its segment size, if segmented.
struct MessageLayout {
  // msg_iovlen of the message: one iovec per packet.
  size_t packets;
  // The UDP_SEGMENT value, or nullopt when the message has no control data.
  std::optional<uint16_t> segment;
  // Defaulted equality so whole layouts can be compared with EXPECT_EQ.
  friend bool operator==(const MessageLayout&, const MessageLayout&) = default;
};
// Rebuilds the layout from what BatchIo handed the fake. Any control data must begin with a
// UDP_SEGMENT message, whose 16-bit size is copied out with memcpy because CMSG_DATA may be
// unaligned.
std::vector<MessageLayout> layout_of(const mmsghdr* msgs, unsigned count) {
  std::vector<MessageLayout> seen;
  for (unsigned m = 0; m < count; ++m) {
    const msghdr& h = msgs[m].msg_hdr;
    std::optional<uint16_t> segment;
    if (h.msg_controllen > 0) {
      const cmsghdr* cm = CMSG_FIRSTHDR(&h);
      EXPECT_EQ(cm->cmsg_level, SOL_UDP);
      EXPECT_EQ(cm->cmsg_type, UDP_SEGMENT);
      uint16_t v = 0;
      std::memcpy(&v, CMSG_DATA(cm), sizeof v);
      segment = v;
    }
    seen.push_back(MessageLayout{h.msg_iovlen, segment});
  }
  return seen;
}

// Zero-filled packets. Only their sizes matter to how BatchIo groups them.
std::vector<wire::SharedBytes> packets_of_sizes(const std::vector<size_t>& sizes) {
  std::vector<wire::SharedBytes> packets;
  for (size_t size : sizes) packets.push_back(wire::SharedBytes::zeroed(size));
  return packets;
}
// The pointers address elements of packets, so that vector must not grow or be destroyed while
// they are used.
std::vector<const wire::SharedBytes*> pointers_to(const std::vector<wire::SharedBytes>& packets) {
  std::vector<const wire::SharedBytes*> pointers;
  for (const auto& p : packets) pointers.push_back(&p);
  return pointers;
}

TEST(BatchIo, SegmentationGroupsRunsOfOneSizeAndStopsWhereTheKernelRefusesIt) {
  // 10 full, one shorter, 9 full: [8 full] [2 full + the shorter] [8 full] [1 full, plain].
  std::vector<size_t> sizes(20, 8188);
  sizes[10] = 500;
  const auto packets = packets_of_sizes(sizes);
  const auto pointers = pointers_to(packets);
  for (const wire::SocketAddr& to : kDestinations) {
    SCOPED_TRACE(to.text());
    // fd 5 is only passed through to the fake.
    BatchIo io(5, false);
    std::vector<MessageLayout> seen;
    const BatchOutcome out = io.send(pointers, to,
                                     [&](int, mmsghdr* msgs, unsigned count) {
                                       seen = layout_of(msgs, count);
                                       for (unsigned m = 0; m < count; ++m) EXPECT_EQ(test::name_of(msgs[m].msg_hdr), to);
                                       return static_cast<int>(count);
                                     },
                                     Segmentation::On);
    EXPECT_EQ(out.sent, 20u);
    // Four messages fit in one chunk, so a single call takes all 20 packets.
    EXPECT_EQ(out.calls, 1u);
    EXPECT_EQ(seen, (std::vector<MessageLayout>{{8, 8188}, {3, 8188}, {8, 8188}, {1, std::nullopt}}));

    // A kernel that cannot segment refuses the first segmented message it meets.
    for (const int refusal : {EINVAL, EMSGSIZE, EIO, EOPNOTSUPP, ENOPROTOOPT}) {
      const BatchOutcome refused = io.send(pointers, to,
                                           [&](int, mmsghdr*, unsigned) {
                                             errno = refusal;
                                             return -1;
                                           },
                                           Segmentation::On);
      EXPECT_TRUE(refused.segmentation_refused) << refusal;
      EXPECT_EQ(refused.sent, 0u);
    }
    // ... also after taking some: the packets of the messages it took count as sent.
    int call = 0;
    const BatchOutcome later = io.send(pointers, to,
                                       [&](int, mmsghdr*, unsigned) {
                                         // Taking 2 of the 4 messages counts 8 + 3 = 11 packets.
                                         // The next call offers the remaining messages and fails
                                         // with EIO.
                                         if (++call == 1) return 2;  // [8] and [3]
                                         errno = EIO;
                                         return -1;
                                       },
                                       Segmentation::On);
    EXPECT_TRUE(later.segmentation_refused);
    EXPECT_EQ(later.sent, 11u);
    EXPECT_EQ(later.calls, 2u);
    // Another error is an ordinary failure.
    const BatchOutcome failed = io.send(pointers, to,
                                        [&](int, mmsghdr*, unsigned) {
                                          errno = EPERM;
                                          return -1;
                                        },
                                        Segmentation::On);
    EXPECT_FALSE(failed.segmentation_refused);
    EXPECT_EQ(failed.last_error, EPERM);
    // Every packet of the failed batch counts as failed, and EPERM is kept as last_error.
    EXPECT_EQ(failed.failed, 20u);
    // Off: one message a packet, as before.
    (void)io.send(pointers, to, [&](int, mmsghdr* msgs, unsigned count) {
      seen = layout_of(msgs, count);
      return static_cast<int>(count);
    });
    EXPECT_EQ(seen, std::vector<MessageLayout>(20, MessageLayout{1, std::nullopt}));
  }
}

TEST(BatchIo, ASegmentedMessageHoldsNoMoreThanOneDatagramOfItsFamilyCanCarry) {
  // IPv4 carries at most 65,507 bytes of UDP payload, IPv6 65,527; an IPv4-mapped address goes
  // out as IPv4.
  const auto v4 = wire::SocketAddr::v4({10, 0, 0, 2}, 9);
  const auto v6 = *wire::SocketAddr::parse("[2001:db8::2]:9");
  const auto mapped = *wire::SocketAddr::parse("[::ffff:10.0.0.2]:9");
  struct Case {
    const char* name;
    wire::SocketAddr to;
    std::vector<size_t> sizes;
    std::vector<MessageLayout> messages;
  };
  const std::vector<size_t> eight_of_8188(8, 8188);  // 65,504 bytes
  const std::vector<size_t> eight_of_8190(8, 8190);  // 65,520
  std::vector<size_t> exactly_ipv6(8, 8191);         // 7 x 8,191 + 8,190 = 65,527
  exactly_ipv6.back() = 8190;
  const std::vector<size_t> eight_of_8191(8, 8191);  // 65,528
  // IPv4 over: 8 × 8190 = 65,520 exceeds 65,507, so 7 packets (57,330 bytes) share a message and
  // the 8th goes alone without a segment size.
  const Case cases[] = {
      {"IPv4 within", v4, eight_of_8188, {{8, 8188}}},
      {"IPv6 within", v6, eight_of_8188, {{8, 8188}}},
      {"IPv4 over", v4, eight_of_8190, {{7, 8190}, {1, std::nullopt}}},
      {"IPv6 within what IPv4 cannot carry", v6, eight_of_8190, {{8, 8190}}},
      {"IPv4-mapped over", mapped, eight_of_8190, {{7, 8190}, {1, std::nullopt}}},
      {"IPv6 exactly at its limit", v6, exactly_ipv6, {{8, 8191}}},
      {"IPv6 one byte over", v6, eight_of_8191, {{7, 8191}, {1, std::nullopt}}},
  };
  for (const Case& c : cases) {
    const auto packets = packets_of_sizes(c.sizes);
    // A fresh BatchIo for each case, so no case sees state from another.
    BatchIo io(5, false);
    std::vector<MessageLayout> seen;
    const BatchOutcome out = io.send(pointers_to(packets), c.to,
                                     [&](int, mmsghdr* msgs, unsigned count) {
                                       seen = layout_of(msgs, count);
                                       return static_cast<int>(count);
                                     },
                                     Segmentation::On);
    EXPECT_EQ(out.sent, c.sizes.size()) << c.name;
    EXPECT_EQ(seen, c.messages) << c.name;
  }
}

TEST(BatchIo, KeepsReceiveBuffersOnlyWhenAsked) {
  BatchIo with(3, true), without(3, false);
  // Receive buffers are kept only when asked: 64 of them, each empty but with room for 8192 bytes.
  ASSERT_EQ(with.recv_buffers().size(), 64u);
  EXPECT_GE(with.recv_buffers()[63].capacity(), 8192u);
  EXPECT_TRUE(with.recv_buffers()[0].empty());
  EXPECT_TRUE(without.recv_buffers().empty());
  // fd() returns the descriptor given at construction.
  EXPECT_EQ(with.fd(), 3);
}

TEST(BatchIo, ChunksOfSixtyFourWithTheAddressInEveryHeader) {
  std::vector<wire::SharedBytes> packets;
  // 130 three-byte packets, each starting with its index.
  for (int i = 0; i < 130; ++i) packets.push_back(test::bytes_of({static_cast<uint8_t>(i), 1, 2}));
  std::vector<const wire::SharedBytes*> ptrs;
  for (auto& p : packets) ptrs.push_back(&p);
  for (const wire::SocketAddr& to : kDestinations) {
    SCOPED_TRACE(to.text());
    std::vector<unsigned> calls;
    // Segmentation is not requested, so every message must carry one iovec and no control buffer.
    SendBatchFn fake = [&](int fd, mmsghdr* msgs, unsigned count) {
      EXPECT_EQ(fd, 7);
      calls.push_back(count);
      for (unsigned i = 0; i < count; ++i) {
        EXPECT_EQ(test::name_of(msgs[i].msg_hdr), to);
        EXPECT_EQ(msgs[i].msg_hdr.msg_iovlen, 1u);
        EXPECT_EQ(msgs[i].msg_hdr.msg_iov->iov_len, 3u);
        EXPECT_EQ(msgs[i].msg_hdr.msg_control, nullptr);
      }
      return static_cast<int>(count);
    };
    BatchIo io(7, false);
    const BatchOutcome out = io.send(ptrs, to, fake);
    // 130 = 64 + 64 + 2: the batch is cut into chunks of at most 64 messages.
    EXPECT_EQ(calls, (std::vector<unsigned>{64, 64, 2}));
    EXPECT_EQ(out.sent, 130u);
    EXPECT_EQ(out.failed, 0u);
    EXPECT_EQ(out.calls, 3u);

    // A result of 0 ends the chunk; the next chunk is still tried.
    int n = 0;
    // The first call returns 0: the 64 packets of the first chunk fail, and the other two chunks
    // send 66. No errno was set, so last_error stays 0.
    SendBatchFn stalls_once = [&](int, mmsghdr*, unsigned count) { return n++ == 0 ? 0 : static_cast<int>(count); };
    const BatchOutcome stalled = io.send(ptrs, to, stalls_once);
    EXPECT_EQ(stalled.sent, 66u);
    EXPECT_EQ(stalled.failed, 64u);
    EXPECT_EQ(stalled.last_error, 0);

    // A partial result is followed by a call for the rest, an interrupted call is repeated, and an
    // error ends the chunk: 10 + 54 of the first, 20 of the second, then EAGAIN; the third is tried.
    const std::vector<int> script = {10, -EINTR, 64, 20, -EAGAIN, 2};
    size_t step = 0;
    calls.clear();
    SendBatchFn scripted = [&](int, mmsghdr* msgs, unsigned count) {
      calls.push_back(count);
      // The call for the rest starts at the first unsent message, so that header must carry the
      // destination as well.
      EXPECT_EQ(test::name_of(msgs[0].msg_hdr), to) << "the call for the rest names the destination too";
      // Once the script runs out, every call takes all it is offered.
      const int r = step < script.size() ? script[step++] : static_cast<int>(count);
      if (r < 0) {
        errno = -r;
        return -1;
      }
      // Clamped to the count, as a kernel never reports more messages than it was given.
      return std::min(r, static_cast<int>(count));
    };
    const BatchOutcome partial = io.send(ptrs, to, scripted);
    // 64 takes 10; 54 is interrupted and called again for 54; 64 takes 20; 44 meets EAGAIN and
    // fails; 2 takes the last two.
    EXPECT_EQ(calls, (std::vector<unsigned>{64, 54, 54, 64, 44, 2}));
    EXPECT_EQ(partial.sent, 10u + 54 + 20 + 2);
    EXPECT_EQ(partial.failed, 44u);
    EXPECT_EQ(partial.calls, 6u);
    EXPECT_EQ(partial.last_error, EAGAIN);
    EXPECT_FALSE(partial.segmentation_refused);
  }
}

}  // namespace
}  // namespace qel::adapter

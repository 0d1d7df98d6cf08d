/*
 * Checks SocketAddr and PeerAddr as a value type. It covers rendering to text and parsing that
 * text back, refusing malformed text, and equality that agrees with key_bytes and std::hash. It
 * also covers the relay and direct accessors, and conversion to and from kernel sockaddr
 * structures, including a real bind on loopback.
 */
#include "wire/src/peer_addr.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace qel::wire {
inline namespace QEL_TEST_LOCAL {

// Parses a literal the test relies on. A bad literal records a failure but still yields a default
// SocketAddr, so the tables that call this can be built and the test keeps running.
SocketAddr addr(std::string_view text) {
  const auto a = SocketAddr::parse(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a.value_or(SocketAddr());
}

// inet_pton needs a NUL-terminated string, hence the copy into z. It returns 1 on success; on
// failure the bytes stay all zero and the test is marked failed.
SocketAddr::V6Bytes v6_bytes(std::string_view text) {
  const std::string z(text);
  SocketAddr::V6Bytes b{};
  EXPECT_EQ(inet_pton(AF_INET6, z.c_str(), b.data()), 1) << text;
  return b;
}

// The table sets the text rules. Relay peers get a "relay:" prefix and a "#id" suffix, and IPv6 is
// bracketed with any scope id after "%" inside the brackets. Flow info, as in 77, is never
// printed. In 2001:db8:0:0:1:0:0:1 the first of two equal zero runs is the one compressed.
TEST(PeerAddr, TextForms) {
  const std::vector<std::pair<PeerAddr, std::string>> table = {
      {PeerAddr::relay(addr("192.0.2.1:9000"), 1), "relay:192.0.2.1:9000#1"},
      {PeerAddr::direct(addr("192.0.2.1:9000")), "192.0.2.1:9000"},
      {PeerAddr::direct(addr("127.0.0.1:0")), "127.0.0.1:0"},
      {PeerAddr::direct(SocketAddr::v4({10, 0, 0, 255}, 65535)), "10.0.0.255:65535"},
      {PeerAddr::direct(SocketAddr::v6(v6_bytes("2001:db8::1"), 9000)), "[2001:db8::1]:9000"},
      {PeerAddr::direct(SocketAddr::v6(v6_bytes("fe80::1"), 9000, 0, 2)), "[fe80::1%2]:9000"},
      {PeerAddr::direct(SocketAddr::v6(v6_bytes("::1"), 5, 77, 0)), "[::1]:5"},
      {PeerAddr::direct(SocketAddr::v6(v6_bytes("::ffff:192.0.2.1"), 80)), "[::ffff:192.0.2.1]:80"},
      {PeerAddr::relay(SocketAddr::v6(v6_bytes("2001:db8:0:0:1:0:0:1"), 7), 4294967295u),
       "relay:[2001:db8::1:0:0:1]:7#4294967295"},
  };
  for (const auto& [peer, text] : table) {
    EXPECT_EQ(peer.text(), text);
    // The fmt formatter must give exactly the same string as text().
    EXPECT_EQ(fmt::format("{}", peer), text);
  }
}

// Each string is already in the form text() prints, so parse then text() must return it unchanged.
// This includes a scope id of 4294967295, the largest 32-bit value.
TEST(SocketAddr, ParsesWhatItPrints) {
  for (const std::string text : {"127.0.0.1:0", "192.0.2.1:9000", "0.0.0.0:65535", "[::1]:5", "[::]:0",
                                 "[2001:db8::1]:9000", "[fe80::1%2]:9000", "[fe80::1%4294967295]:1"}) {
    const auto a = SocketAddr::parse(text);
    ASSERT_TRUE(a.has_value()) << text;
    EXPECT_EQ(a->text(), text);
  }
  const auto scoped = SocketAddr::parse("[fe80::1%2]:9000").value();
  EXPECT_TRUE(scoped.is_v6());
  EXPECT_EQ(scoped.scope_id(), 2u);
  EXPECT_EQ(scoped.port(), 9000);
  const auto local = SocketAddr::parse("127.0.0.1:0").value();
  EXPECT_TRUE(local.is_v4());
  // ip() yields the address bytes in network order, most significant first.
  EXPECT_EQ(std::vector<uint8_t>(local.ip().begin(), local.ip().end()), (std::vector<uint8_t>{127, 0, 0, 1}));
}

// Refused are: a missing or empty port, port 65536, a signed or hex port, and surrounding spaces.
// Also refused are three-part or out-of-range IPv4, unbracketed IPv6, an empty, non-numeric,
// negative or over-32-bit scope id, IPv4 inside brackets, unbalanced or doubled brackets, and host
// names.
TEST(SocketAddr, RefusesMalformedText) {
  for (const std::string text :
       {"", ":", "1.2.3.4", "1.2.3.4:", "1.2.3.4:65536", "1.2.3.4:-1", "1.2.3.4:+1", "1.2.3.4:0x10", "1.2.3:5",
        "256.1.1.1:5", " 1.2.3.4:5", "1.2.3.4:5 ", "::1:5", "[::1]", "[::1]:", "[::1]:x", "[::1%]:5", "[::1%x]:5",
        "[::1%-1]:5", "[::1%4294967296]:5", "[1.2.3.4]:5", "[::1:5", "::1]:5", "[[::1]]:5", "localhost:80"}) {
    EXPECT_FALSE(SocketAddr::parse(text).has_value()) << "'" << text << "'";
  }
}

// Each pair must differ under ==, key_bytes and, through the set size, the hash. So the key must
// carry kind, relay id (0 included), port, address, family, flow info and scope id. That is why
// the two all-zero "any" addresses still differ.
TEST(PeerAddr, EqualityIsFieldByField) {
  const auto v6 = v6_bytes("2001:db8::1");
  // Every value differs from every other in exactly the field its name says.
  const std::vector<std::pair<const char*, PeerAddr>> distinct = {
      {"direct v4", PeerAddr::direct(addr("192.0.2.1:9000"))},
      {"relay, same socket address", PeerAddr::relay(addr("192.0.2.1:9000"), 1)},
      {"relay, other id", PeerAddr::relay(addr("192.0.2.1:9000"), 2)},
      {"relay, id 0", PeerAddr::relay(addr("192.0.2.1:9000"), 0)},
      {"relay, other port", PeerAddr::relay(addr("192.0.2.1:9001"), 1)},
      {"direct v4, other port", PeerAddr::direct(addr("192.0.2.1:9001"))},
      {"direct v4, other address", PeerAddr::direct(addr("192.0.2.2:9000"))},
      {"direct v6", PeerAddr::direct(SocketAddr::v6(v6, 9000))},
      {"direct v6, flow info", PeerAddr::direct(SocketAddr::v6(v6, 9000, 1, 0))},
      {"direct v6, scope id", PeerAddr::direct(SocketAddr::v6(v6, 9000, 0, 1))},
      {"direct v6, other port", PeerAddr::direct(SocketAddr::v6(v6, 9001))},
      {"v4 any", PeerAddr::direct(addr("0.0.0.0:0"))},
      {"v6 any, same zero bytes", PeerAddr::direct(addr("[::]:0"))},
  };
  // If hashing or equality merged any two entries, the set would end up smaller than the table.
  std::unordered_set<PeerAddr> set;
  for (size_t i = 0; i < distinct.size(); ++i) {
    const auto& [name_i, a] = distinct[i];
    const PeerAddr copy = a;
    EXPECT_EQ(a, copy) << name_i;
    EXPECT_EQ(a.key_bytes(), copy.key_bytes()) << name_i;
    EXPECT_EQ(std::hash<PeerAddr>{}(a), std::hash<PeerAddr>{}(copy)) << name_i;
    set.insert(a);
    for (size_t j = i + 1; j < distinct.size(); ++j) {
      const auto& [name_j, b] = distinct[j];
      EXPECT_NE(a, b) << name_i << " vs " << name_j;
      EXPECT_NE(a.key_bytes(), b.key_bytes()) << name_i << " vs " << name_j;
    }
  }
  EXPECT_EQ(set.size(), distinct.size());
  // A freshly built value equal to a stored one must be found.
  EXPECT_EQ(set.count(PeerAddr::relay(addr("192.0.2.1:9000"), 2)), 1u);

  // Comparing std::optional<PeerAddr> needs PeerAddr's == to be usable there.
  const std::optional<PeerAddr> absent;
  EXPECT_EQ(absent, std::optional<PeerAddr>());
  EXPECT_NE(absent, std::optional<PeerAddr>(PeerAddr::direct(addr("0.0.0.0:0"))));
}

TEST(PeerAddr, Accessors) {
  const auto relay = PeerAddr::relay(addr("192.0.2.1:9000"), 7);
  EXPECT_TRUE(relay.is_relay());
  EXPECT_EQ(relay.relay_id(), 7u);
  EXPECT_EQ(relay.socket_addr(), addr("192.0.2.1:9000"));
  const auto direct = PeerAddr::direct(addr("192.0.2.1:9000"));
  EXPECT_TRUE(direct.is_direct());
  // A direct peer has no relay id, not a zero one.
  EXPECT_EQ(direct.relay_id(), std::nullopt);
}

// Each address goes out to sockaddr_storage and back and must compare equal. A length one byte
// short of the written struct must be refused.
TEST(SocketAddr, KernelStructuresRoundTrip) {
  const std::vector<SocketAddr> table = {
      addr("192.0.2.1:9000"), addr("127.0.0.1:0"),
      SocketAddr::v6(v6_bytes("fe80::1"), 443, 0x12345, 3), SocketAddr::v6(v6_bytes("::1"), 1),
  };
  for (const auto& a : table) {
    sockaddr_storage ss;
    const socklen_t len = a.to_sockaddr(ss);
    const auto back = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
    ASSERT_TRUE(back.has_value()) << a.text();
    EXPECT_EQ(*back, a);
    EXPECT_EQ(back->flowinfo(), a.flowinfo());
    EXPECT_FALSE(SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss), len - 1).has_value());
  }

  sockaddr_storage ss;
  ASSERT_EQ(addr("192.0.2.1:9000").to_sockaddr(ss), sizeof(sockaddr_in));
  const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
  EXPECT_EQ(in->sin_family, AF_INET);
  EXPECT_EQ(in->sin_port, htons(9000));
  EXPECT_EQ(in->sin_addr.s_addr, htonl(0xC0000201));

  ASSERT_EQ(SocketAddr::v6(v6_bytes("fe80::1"), 443, 0x12345, 3).to_sockaddr(ss), sizeof(sockaddr_in6));
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  EXPECT_EQ(in6->sin6_family, AF_INET6);
  EXPECT_EQ(in6->sin6_port, htons(443));
  // Flow info is stored in network byte order, while the scope id is compared as a plain host
  // value.
  EXPECT_EQ(in6->sin6_flowinfo, htonl(0x12345));
  EXPECT_EQ(in6->sin6_scope_id, 3u);

  // A zeroed storage tagged AF_UNIX is neither IPv4 nor IPv6 and is refused, as is a null pointer.
  ss = {};
  ss.ss_family = AF_UNIX;
  EXPECT_FALSE(SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss), sizeof ss).has_value());
  EXPECT_FALSE(SocketAddr::from_sockaddr(nullptr, sizeof ss).has_value());
}

// Binding to port 0 makes the kernel choose a port. getsockname reads the chosen address back, so
// the parsed result must be IPv4 with a non-zero port.
TEST(SocketAddr, BindsAndReadsBackALoopbackSocket) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_storage ss;
  const socklen_t len = addr("127.0.0.1:0").to_sockaddr(ss);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len), 0);
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len), 0);
  ::close(fd);
  const auto got = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&bound), bound_len);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->is_v4());
  EXPECT_NE(got->port(), 0);
  // The text must be the loopback address plus whatever port the kernel chose.
  EXPECT_EQ(got->text(), fmt::format("127.0.0.1:{}", got->port()));
}

}  // namespace
}  // namespace qel::wire

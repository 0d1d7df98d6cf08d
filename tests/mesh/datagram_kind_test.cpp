// How a received datagram's kind is told from its length and first bytes.
#include "src/adapter/qel/mesh/datagram_kind.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

// Fills the datagram with 0xAB, copies `start` over its head up to `len` bytes, and sets byte 63
// when the datagram reaches it. For example, datagram(72, "RT", 1) yields 'R', 'T', then 0xAB up
// to byte 63, which holds 1.
std::vector<uint8_t> datagram(size_t len, const char* start = "", uint8_t byte63 = 0) {
  std::vector<uint8_t> d(len, 0xAB);
  for (size_t i = 0; start[i] != 0 && i < len; ++i) d[i] = static_cast<uint8_t>(start[i]);
  if (len > 63) d[63] = byte63;
  return d;
}

// A datagram of exactly 72 bytes is a route record while byte 63 is at most 3, whatever it starts
// with, unless it starts with EN. Otherwise the leading bytes decide: EN is sealed from 2 bytes
// up, PH is a punch only at 14 bytes, HR is a hop at any length shown, and RT is routed only from
// 86 bytes. Anything else is dropped.
TEST(DatagramKind, LengthAndFirstBytesTellTheKind) {
  struct Case {
    std::string what;
    std::vector<uint8_t> bytes;
    DatagramKind kind;
  };
  const Case cases[] = {
      {"72 bytes, state byte 0", datagram(72, "", 0), DatagramKind::RouteRecord},
      {"72 bytes, state byte 3", datagram(72, "xy", 3), DatagramKind::RouteRecord},
      {"72 bytes starting RT is still a record", datagram(72, "RT", 1), DatagramKind::RouteRecord},
      {"72 bytes starting EN is a sealed packet", datagram(72, "EN", 0), DatagramKind::Sealed},
      {"72 bytes, state byte 4, no known magic", datagram(72, "xy", 4), DatagramKind::Drop},
      {"72 bytes, state byte 4, HR", datagram(72, "HR", 4), DatagramKind::RouteHop},
      {"71 bytes is no record", datagram(71, "", 0), DatagramKind::Drop},
      {"73 bytes is no record", datagram(73, "", 0), DatagramKind::Drop},
      {"14 bytes PH", datagram(14, "PH"), DatagramKind::Punch},
      {"14 bytes not PH", datagram(14, "PX"), DatagramKind::Drop},
      {"14 bytes EN", datagram(14, "EN"), DatagramKind::Sealed},
      {"15 bytes PH is no punch", datagram(15, "PH"), DatagramKind::Drop},
      {"empty", datagram(0), DatagramKind::Drop},
      {"one byte", datagram(1, "E"), DatagramKind::Drop},
      {"two bytes EN", datagram(2, "EN"), DatagramKind::Sealed},
      {"68 bytes EN", datagram(68, "EN"), DatagramKind::Sealed},
      {"85 bytes RT", datagram(85, "RT"), DatagramKind::Drop},
      {"86 bytes RT", datagram(86, "RT"), DatagramKind::Routed},
      {"8210 bytes RT", datagram(8210, "RT"), DatagramKind::Routed},
      {"2 bytes HR", datagram(2, "HR"), DatagramKind::RouteHop},
      {"52 bytes HR", datagram(52, "HR"), DatagramKind::RouteHop},
      {"NE (byte order matters)", datagram(100, "NE"), DatagramKind::Drop},
  };
  // The case description is printed with any mismatch, to show which case failed.
  for (const Case& c : cases) EXPECT_EQ(classify_datagram(c.bytes), c.kind) << c.what;
}

}  // namespace
}  // namespace qel::mesh

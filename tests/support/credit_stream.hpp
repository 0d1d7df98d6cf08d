#pragma once
// A session's stream table with one stream of 1000 bytes of credit, for sends that hold a credit
// reservation.

#include "wire/src/clock.hpp"
#include "wire/src/reliability/stream_table.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

namespace qel::testing {

struct CreditStream {
  static constexpr uint64_t kSession = 5;
  static constexpr uint64_t kStream = 11;

  explicit CreditStream(const Clock& clock) : table(std::make_shared<wire::StreamTable>(kSession, false, clock)) {
    generation = table->open_stream_entry(kStream, false, 1, 1000);
  }
  wire::ReservationGuard reserve(uint32_t bytes) {
    auto r = wire::reserve_stream_credit(table, kStream, kSession, generation, bytes, 1, false);
    EXPECT_TRUE(r);
    return std::move(r->guard);
  }
  uint32_t credit() const { return table->find_stream(kStream)->credit_available(); }

  std::shared_ptr<wire::StreamTable> table;
  uint64_t generation = 0;
};

}  // namespace qel::testing

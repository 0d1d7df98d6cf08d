// The sensor registry: every registration gets a fresh token, so a reader can tell whether the
// sensor it read is still the registered one.
#include "src/adapter/qel/behavior/sensing/sensor_registry.hpp"
#include "wire/src/mutex.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace qel::sensing {
inline namespace QEL_TEST_LOCAL {

class Fixed final : public Sensor {
 public:
  std::optional<SensorReading> read(const WindowRequest&) override { return SensorReading::with_detail(7); }
};

TEST(SensorRegistry, TokensTellAReplacedOrRemovedSensor) {
  SensorRegistry r;
  EXPECT_FALSE(r.lookup("temp"));
  {
    wire::MutexLock lock(r.mutex());
    EXPECT_TRUE(r.current_locked("temp", std::nullopt)) << "nothing registered, nothing read";
  }
  const uint64_t first = r.insert("temp", std::make_shared<Fixed>());
  const auto found = r.lookup("temp");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->token, first);
  EXPECT_EQ(found->sensor->read(WindowRequest{})->detail, 7);
  {
    wire::MutexLock lock(r.mutex());
    EXPECT_TRUE(r.current_locked("temp", first));
    EXPECT_FALSE(r.current_locked("temp", std::nullopt));
  }
  const uint64_t second = r.insert("temp", std::make_shared<Fixed>());
  EXPECT_NE(second, first);
  {
    wire::MutexLock lock(r.mutex());
    EXPECT_FALSE(r.current_locked("temp", first)) << "replaced";
    EXPECT_TRUE(r.current_locked("temp", second));
  }
  r.remove("temp");
  wire::MutexLock lock(r.mutex());
  EXPECT_FALSE(r.current_locked("temp", second)) << "removed";
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::sensing

#pragma once
// The node's sensors: objects registered under a stream name, each offering one read of the
// stream's current value for an interest. Every registration gets a fresh token, so a reader can
// tell afterwards whether the sensor it read is still the one registered (a sensor replaced or
// removed during a read has its reading dropped).
//
// Thread-safe: one mutex guards the map; `lookup` copies out the sensor's handle, so a read runs
// with no lock held. `mutex()` is held for a caller that must act while a token stays current.

#include "src/adapter/qel/behavior/sensing/window.hpp"
#include "wire/src/mutex.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qel::sensing {

// One reading: a measured duration (kind 0), a detail code (kind 1), or one of the outcomes 2 to
// 4 without payload.
struct SensorReading {
  uint8_t variant = 0;  // 0 to 4
  Duration measured;    // variant 0
  uint16_t detail = 0;  // variant 1

  static SensorReading duration(Duration d) { return {0, d, 0}; }
  static SensorReading with_detail(uint16_t code) { return {1, {}, code}; }
  static SensorReading outcome(uint8_t v) { return {v, {}, 0}; }
};

class Sensor {
 public:
  virtual ~Sensor() = default;
  // The stream's current value for the interest, or none when the read failed. May block briefly;
  // never called with a node lock held.
  virtual std::optional<SensorReading> read(const WindowRequest& request) = 0;
};

class SensorRegistry {
 public:
  struct Found {
    std::shared_ptr<Sensor> sensor;
    uint64_t token = 0;
  };

  // Registers (or replaces) the sensor of `name`; returns its fresh token.
  uint64_t insert(const std::string& name, std::shared_ptr<Sensor> sensor);
  void remove(const std::string& name);
  std::optional<Found> lookup(const std::string& name) const;

  // The registry's lock, for a caller that acts on a token only while it is current.
  wire::Mutex& mutex() const QEL_RETURN_CAPABILITY(mu_) { return mu_; }
  // Under `mutex()`: whether `name`'s current token is `token` (none: no sensor is registered).
  bool current_locked(const std::string& name, std::optional<uint64_t> token) const QEL_REQUIRES(mu_);

 private:
  mutable wire::Mutex mu_;
  std::map<std::string, Found> sensors_;
  uint64_t next_token_ = 1;
};

}  // namespace qel::sensing

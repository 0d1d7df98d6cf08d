#pragma once
// Constant-time comparison, secure wiping and a fixed-size secret buffer.
//
// `ct_equal` takes time that depends only on the lengths (which are not secret), never on where the
// bytes differ. `secure_wipe` overwrites memory with zeros in a way the compiler may not elide.
// `Secret<N>` owns N secret bytes and wipes them when it is released or overwritten; copies are
// independent and wipe themselves too. None of these allocate.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qel::wire {

// True when both spans have the same length and the same bytes.
bool ct_equal(std::span<const uint8_t> a, std::span<const uint8_t> b);

void secure_wipe(std::span<uint8_t> bytes);
void secure_wipe(void* data, std::size_t size);

template <std::size_t N>
class Secret {
 public:
  Secret() { bytes_.fill(0); }
  explicit Secret(std::span<const uint8_t, N> from) {
    for (std::size_t i = 0; i < N; ++i) bytes_[i] = from[i];
  }
  Secret(const Secret& other) : bytes_(other.bytes_) {}
  Secret& operator=(const Secret& other) {
    if (this != &other) bytes_ = other.bytes_;
    return *this;
  }
  ~Secret() { wipe(); }

  static constexpr std::size_t size() { return N; }
  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  std::span<uint8_t, N> span() { return std::span<uint8_t, N>(bytes_); }
  std::span<const uint8_t, N> span() const { return std::span<const uint8_t, N>(bytes_); }
  operator std::span<const uint8_t, N>() const { return span(); }  // NOLINT(implicit)
  operator std::span<const uint8_t>() const { return span(); }     // NOLINT(implicit)

  void wipe() { secure_wipe(bytes_.data(), N); }

  friend bool operator==(const Secret& a, const Secret& b) { return ct_equal(a.span(), b.span()); }

 private:
  std::array<uint8_t, N> bytes_;
};

}  // namespace qel::wire

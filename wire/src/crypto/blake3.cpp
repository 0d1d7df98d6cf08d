/*
 * Wraps the BLAKE3 C hasher. The one-shot functions build a hasher in the matching mode, feed the
 * data once and take a 32-byte digest. `Blake3` offers the same three modes incrementally and
 * wipes its hasher on destruction.
 */
#include "wire/src/crypto/blake3.hpp"

namespace qel::wire {

Blake3Digest blake3(std::span<const uint8_t> data) { return Blake3().update(data).finalize(); }

Blake3Digest blake3_keyed(std::span<const uint8_t, kBlake3KeyLen> key, std::span<const uint8_t> data) {
  return Blake3::keyed(key).update(data).finalize();
}

Blake3Digest blake3_derive_key(std::string_view context, std::span<const uint8_t> key_material) {
  return Blake3::derive_key(context).update(key_material).finalize();
}

Blake3::Blake3() { blake3_hasher_init(&hasher_); }

Blake3 Blake3::keyed(std::span<const uint8_t, kBlake3KeyLen> key) {
  Blake3 h;
  // The plain init done by the constructor is overwritten by the keyed init.
  blake3_hasher_init_keyed(&h.hasher_, key.data());
  return h;
}

Blake3 Blake3::derive_key(std::string_view context) {
  Blake3 h;
  // The raw variant takes a pointer and a length, so the `string_view` needs no terminating NUL.
  blake3_hasher_init_derive_key_raw(&h.hasher_, context.data(), context.size());
  return h;
}

Blake3::~Blake3() { secure_wipe(&hasher_, sizeof hasher_); }

Blake3& Blake3::update(std::span<const uint8_t> data) {
  blake3_hasher_update(&hasher_, data.data(), data.size());
  return *this;
}

Blake3Digest Blake3::finalize() const {
  Blake3Digest out{};
  blake3_hasher_finalize(&hasher_, out.data(), out.size());
  return out;
}

// Writes `out.size()` bytes; the first 32 equal the digest that `finalize()` returns.
void Blake3::finalize(std::span<uint8_t> out) const { blake3_hasher_finalize(&hasher_, out.data(), out.size()); }

}  // namespace qel::wire

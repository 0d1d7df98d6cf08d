// Recovery of a channel directory whose manifest, "idx", "dat" and "ts" hold arbitrary bytes:
// the open never fails for what the files hold, what it opens reads back consistently (every
// event passes its checksum, sequences increase, one timestamp per event on disk and in memory),
// and a second open finds the same events with the same times.
//
// Input: three u16 lengths (manifest, idx, ts), then the manifest, "idx" and "ts" bytes, and the
// rest as "dat". The files always go to generation 1; the manifest may name it or not.
//
// The files live in an in-memory file tree (fuzz/support/memory_storage_env.hpp), so an input
// costs no system call and no fsync.

#include "fuzz/support/memory_storage_env.hpp"
#include "src/adapter/qel/redex/disk.hpp"
#include "src/adapter/qel/redex/recovery.hpp"
#include "wire/src/codec/fixed.hpp"

#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

inline namespace QEL_TEST_LOCAL {

using namespace qel::redex;
using qel::fuzzing::MemoryStorageEnv;

void write_file(MemoryStorageEnv& env, const std::string& path, std::span<const uint8_t> bytes) {
  auto fd = open_file(env, path, O_WRONLY | O_CREAT | O_TRUNC);
  if (!fd || !write_all(env, fd->get(), bytes)) __builtin_trap();
}

uint64_t size_of(MemoryStorageEnv& env, const std::string& path) {
  const auto* bytes = env.file(path);
  if (bytes == nullptr) __builtin_trap();
  return bytes->size();
}

void check(MemoryStorageEnv& env, const PersistentState& s, const std::string& dir) {
  if (s.index.size() != s.timestamps.size()) __builtin_trap();
  const uint64_t next = s.index.empty() ? 0 : s.index.back().seq + 1;
  if (s.next_seq != next) __builtin_trap();
  for (std::size_t i = 0; i < s.index.size(); ++i) {
    const IndexEntry& e = s.index[i];
    if (i > 0 && e.seq <= s.index[i - 1].seq) __builtin_trap();
    if (e.is_inline()) {
      if (!e.matches(e.inline_payload())) __builtin_trap();
    } else if (e.end() > s.dat.size() || !e.matches(std::span<const uint8_t>(s.dat.data() + e.offset, e.len))) {
      __builtin_trap();
    }
  }
  const std::string gen = generation_dir(dir, s.disk->generation());
  if (size_of(env, gen + "/ts") != 8 * s.index.size()) __builtin_trap();
  if (size_of(env, gen + "/idx") != kIndexRecordLen * s.index.size()) __builtin_trap();
  if (size_of(env, gen + "/dat") != s.dat.size()) __builtin_trap();
}

}  // namespace QEL_TEST_LOCAL

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 6) return 0;
  std::size_t at = 6;
  const auto take = [&](std::size_t want) {
    const std::size_t n = std::min(want, size - at);
    std::span<const uint8_t> out(data + at, n);
    at += n;
    return out;
  };
  const auto manifest = take(qel::wire::load_le<uint16_t>(data));
  const auto idx = take(qel::wire::load_le<uint16_t>(data + 2));
  const auto ts = take(qel::wire::load_le<uint16_t>(data + 4));
  const auto dat = take(size - at);

  static MemoryStorageEnv env;
  env.clear();
  const std::string dir = "/chan";
  if (env.make_directory(dir, kDirectoryMode) != 0 || env.make_directory(dir + "/v0000000001", kDirectoryMode) != 0) {
    __builtin_trap();
  }
  write_file(env, dir + "/manifest", manifest);
  write_file(env, dir + "/v0000000001/idx", idx);
  write_file(env, dir + "/v0000000001/dat", dat);
  write_file(env, dir + "/v0000000001/ts", ts);

  qel::ManualClock clock;
  auto first = recover_persistent_dir(env, dir, {}, clock);
  if (!first.ok()) __builtin_trap();  // nothing here is an operating-system failure
  check(env, *first, dir);
  const auto index = first->index;
  const auto stamps = first->timestamps;
  *first = PersistentState{};
  if (env.open_descriptors() != 0) __builtin_trap();  // the first open's files are all closed
  auto second = recover_persistent_dir(env, dir, {}, clock);
  if (!second.ok()) __builtin_trap();
  check(env, *second, dir);
  if (second->index != index || second->timestamps != stamps) __builtin_trap();
  return 0;
}

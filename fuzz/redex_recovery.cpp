// Recovery of a channel directory whose manifest, "idx", "dat" and "ts" hold arbitrary bytes:
// the open never fails for what the files hold, what it opens reads back consistently (every
// event passes its checksum, sequences increase, one timestamp per event on disk and in memory),
// and a second open finds the same events with the same times.
//
// Input: three u16 lengths (manifest, idx, ts), then the manifest, "idx" and "ts" bytes, and the
// rest as "dat". The files always go to generation 1; the manifest may name it or not.

#include "fuzz/support/fuzz_files.hpp"
#include "src/adapter/qel/redex/disk.hpp"
#include "src/adapter/qel/redex/recovery.hpp"
#include "wire/src/codec/fixed.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <system_error>

inline namespace QEL_TEST_LOCAL {

using namespace qel::redex;

void write_file(const std::string& path, std::span<const uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// One directory for the whole run, removed at exit.
const std::string& scratch() {
  static const qel::fuzzing::ScratchDir dir;
  return dir.path();
}

void check(const PersistentState& s, const std::string& dir) {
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
  if (std::filesystem::file_size(gen + "/ts") != 8 * s.index.size()) __builtin_trap();
  if (std::filesystem::file_size(gen + "/idx") != kIndexRecordLen * s.index.size()) __builtin_trap();
  if (std::filesystem::file_size(gen + "/dat") != s.dat.size()) __builtin_trap();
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

  const std::string dir = scratch() + "/chan";
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir + "/v0000000001", ec);
  write_file(dir + "/manifest", manifest);
  write_file(dir + "/v0000000001/idx", idx);
  write_file(dir + "/v0000000001/dat", dat);
  write_file(dir + "/v0000000001/ts", ts);

  qel::ManualClock clock;
  auto first = recover_persistent_dir(StorageEnv::system(), dir, {}, clock);
  if (!first.ok()) __builtin_trap();  // nothing here is an operating-system failure
  check(*first, dir);
  const auto index = first->index;
  const auto stamps = first->timestamps;
  *first = PersistentState{};
  auto second = recover_persistent_dir(StorageEnv::system(), dir, {}, clock);
  if (!second.ok()) __builtin_trap();
  check(*second, dir);
  if (second->index != index || second->timestamps != stamps) __builtin_trap();
  return 0;
}

// Side files of set-aside events holding arbitrary bytes: the decoder never reads a torn file as
// events, what it reads lies inside the name's range in increasing order, a whole file (one with a
// head) is exactly the encoding of what it read, and a channel directory's listing reports the
// file as the decoder sees it.
//
// Input: u64 first, u8 span (the range is [first, first + 1 + span), cut at the u64 limit), then
// the file's bytes.
//
// The directory lives in an in-memory file tree (fuzz/support/memory_storage_env.hpp).

#include "fuzz/support/memory_storage_env.hpp"
#include "src/adapter/qel/redex/side_file.hpp"
#include "wire/src/codec/fixed.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace qel::redex;
  if (size < 9) return 0;
  const uint64_t first = qel::wire::load_le<uint64_t>(data);
  const uint64_t span = 1 + static_cast<uint64_t>(data[8]);
  const uint64_t end = first > std::numeric_limits<uint64_t>::max() - span ? std::numeric_limits<uint64_t>::max()
                                                                             : first + span;
  if (first >= end) return 0;
  const std::span<const uint8_t> bytes(data + 9, size - 9);

  const auto decoded = decode_side_file(bytes, first, end);
  if (decoded) {
    const SyncEntry* last = nullptr;
    for (const SyncEntry& e : decoded->events) {
      if (e.seq < first || e.seq >= end) __builtin_trap();
      if (last != nullptr && e.seq <= last->seq) __builtin_trap();
      last = &e;
    }
    if (!decoded->legacy) {
      std::vector<RedexEvent> events;
      for (const SyncEntry& e : decoded->events) {
        RedexEvent r;
        r.seq = e.seq;
        r.payload = e.payload;
        events.push_back(r);
      }
      const auto again = encode_side_file(first, end, events);
      if (!std::ranges::equal(again, bytes)) __builtin_trap();
    }
  }

  const SideFileName name{first, end, static_cast<uint32_t>(data[8] % 3 + 1)};
  const std::string text = side_file_name(name);
  if (parse_side_file_name(text) != name) __builtin_trap();

  static qel::fuzzing::MemoryStorageEnv env;
  env.clear();
  const std::string dir = "/chan";
  if (env.make_directory(dir, kDirectoryMode) != 0) __builtin_trap();
  {
    auto fd = open_file(env, dir + "/" + text, O_WRONLY | O_CREAT | O_TRUNC);
    if (!fd || !write_all(env, fd->get(), bytes)) __builtin_trap();
  }
  const auto listed = list_side_files(env, dir);
  if (!listed || listed->size() != 1) __builtin_trap();
  const SideFile& f = listed->front();
  if (f.range != name) __builtin_trap();
  if (decoded.ok() != (f.state == SideFileState::Whole || f.state == SideFileState::Legacy)) __builtin_trap();
  if (decoded && (f.events != decoded->events.size() || decoded->legacy != (f.state == SideFileState::Legacy))) {
    __builtin_trap();
  }
  const auto read = read_side_file(env, dir + "/" + text);
  if (read.ok() != decoded.ok()) __builtin_trap();
  return 0;
}

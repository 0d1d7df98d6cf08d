/*
 * Implements the channel directory layout. It covers the 16-byte manifest codec, the mapping of
 * channel names and generation numbers to paths, and durable writes that sync a temp file, rename
 * it, then sync the directory. Recovery reads files through the read helpers and lists generations
 * highest first. Compaction writes a whole generation with write_generation, switches the manifest
 * to it with write_manifest, and clears the others with remove_stale_generations. The read helpers
 * map ENOENT to empty results, and every other OS error is passed up.
 */
#include "src/adapter/qel/redex/disk.hpp"

#include "wire/src/crypto/xxh3.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <utility>

namespace qel::redex {

using wire::load_le;
using wire::store_le;

std::array<uint8_t, kManifestLen> encode_manifest(uint32_t generation) {
  // Bytes left unset stay zero from the value-initialised array, so bytes 9-11 already hold the
  // padding the decoder demands.
  std::array<uint8_t, kManifestLen> out{};
  std::copy(kManifestMagic.begin(), kManifestMagic.end(), out.begin() + kManifestMagicAt);
  out[kManifestVersionAt] = kManifestVersion;
  store_le<uint32_t>(out.data() + kManifestGenerationAt, generation);
  // The check covers bytes 0-11 only and keeps just the low 32 bits of the 64-bit hash.
  const auto check = static_cast<uint32_t>(wire::xxh3_64(std::span<const uint8_t>(out.data(), kManifestCheckAt)));
  store_le<uint32_t>(out.data() + kManifestCheckAt, check);
  return out;
}

std::optional<uint32_t> decode_manifest(std::span<const uint8_t> bytes) {
  // Only the first 16 bytes are read, so a longer input decodes by its prefix.
  if (bytes.size() < kManifestLen) return std::nullopt;
  if (!std::equal(kManifestMagic.begin(), kManifestMagic.end(), bytes.begin() + kManifestMagicAt)) return std::nullopt;
  if (bytes[kManifestVersionAt] != kManifestVersion) return std::nullopt;
  // Nonzero padding is refused even when the check would match.
  if (bytes[kManifestZeroAt] != 0 || bytes[kManifestZeroAt + 1] != 0 || bytes[kManifestZeroAt + 2] != 0) {
    return std::nullopt;
  }
  const auto check = static_cast<uint32_t>(wire::xxh3_64(bytes.first(kManifestCheckAt)));
  if (load_le<uint32_t>(bytes.data() + kManifestCheckAt) != check) return std::nullopt;
  const uint32_t generation = load_le<uint32_t>(bytes.data() + kManifestGenerationAt);
  // Generation 0 is refused even under a correct check, since a written manifest never names it.
  if (generation == 0) return std::nullopt;
  return generation;
}

bool is_channel_dir_entry(std::string_view segment) {
  // A name shaped like a generation counts whatever its digits, even "v0000000000", which
  // parse_generation_name refuses.
  if (segment.size() == 11 && segment[0] == 'v' &&
      std::all_of(segment.begin() + 1, segment.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return true;
  }
  // Only one ".tmp" is stripped: "dat.tmp" counts, while "dat.tmp.tmp" and "v0000000001.tmp" do
  // not.
  if (segment.ends_with(".tmp")) segment.remove_suffix(4);
  return segment == kIdxName || segment == kDatName || segment == kTsName || segment == kManifestName;
}

Result<std::string, RedexError> channel_dir(const std::string& base, const wire::ChannelName& name) {
  std::string out = base;
  std::string_view rest = name.view();
  // The first segment is exempt because no channel precedes it. For example, "a/idx" is refused on
  // "idx", which would lie among channel "a"'s files.
  for (bool first = true; !rest.empty(); first = false) {
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (!first && is_channel_dir_entry(segment)) {
      // The third argument is the name up to this segment's offset minus one, dropping the '/'
      // before it; for "a/b/dat" it is "a/b".
      return RedexError::channel(fmt::format(
          "channel name `{}` has segment `{}`, which would lie among the files of channel `{}`", name.view(), segment,
          name.view().substr(0, static_cast<std::size_t>(segment.data() - name.view().data()) - 1)));
    }
    out = join_path(out, std::string(segment));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

std::string generation_name(uint32_t generation) {
  std::string out = "v0000000000";
  // Fills digits from the right over the zero padding. Generation 42 gives "v0000000042" and 0
  // leaves "v0000000000"; ten digits are enough for any u32, whose maximum 4294967295 has ten.
  for (std::size_t i = out.size(); generation != 0; generation /= 10) out[--i] = static_cast<char>('0' + generation % 10);
  return out;
}

std::string generation_dir(const std::string& dir, uint32_t generation) {
  return join_path(dir, generation_name(generation));
}

std::optional<uint32_t> parse_generation_name(std::string_view name) {
  if (name.size() != 11 || name[0] != 'v') return std::nullopt;
  // Accumulating in u64 lets values up to 9999999999 be compared with UINT32_MAX without overflow.
  uint64_t value = 0;
  for (const char c : name.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value == 0 || value > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(value);
}

Status<OsError> write_manifest(StorageEnv& env, const std::string& dir, uint32_t generation) {
  const auto bytes = encode_manifest(generation);
  auto written = replace_durable_file(env, dir, join_path(dir, std::string(kManifestTmpName)),
                                      join_path(dir, std::string(kManifestName)), bytes);
  // Once renamed, the manifest stands whether or not the directory could be synced.
  if (!written && !written.error().named) return Err{written.error().error};
  return Unit{};
}

Result<std::vector<uint8_t>, RedexError> read_file_or_empty(StorageEnv& env, const std::string& path) {
  auto file = open_file(env, path, O_RDONLY);
  if (!file) {
    // Only ENOENT reads as empty; every other open error is returned.
    if (file.error().code == ENOENT) return std::vector<uint8_t>{};
    return io_error_to_redex(file.error().code);
  }
  auto bytes = read_all(env, file->get());
  if (!bytes) return io_error_to_redex(bytes.error().code);
  return std::move(*bytes);
}

Result<wire::SharedBytes, RedexError> read_shared_or_empty(StorageEnv& env, const std::string& path) {
  auto file = open_file(env, path, O_RDONLY);
  if (!file) {
    if (file.error().code == ENOENT) return wire::SharedBytes{};
    return io_error_to_redex(file.error().code);
  }
  const long long size = env.size_of(file->get());
  // size_of reports a failure as a negative errno, so the error code is its negation.
  if (size < 0) return io_error_to_redex(static_cast<int>(-size));
  // An empty file skips the allocation and returns the same empty handle as a missing one.
  if (size == 0) return wire::SharedBytes{};
  wire::SharedBytes out = wire::SharedBytes::allocate(static_cast<std::size_t>(size));
  auto got = read_up_to(env, file->get(), out.mutable_span().data(), out.size());
  if (!got) return io_error_to_redex(got.error().code);
  out.truncate(*got);  // a file that shrank meanwhile; one that grew is read up to its old size
  return out;
}

Status<OsError> fsync_path(StorageEnv& env, const std::string& path) {
  auto file = open_file(env, path, O_RDONLY);
  if (!file) return Err{file.error()};
  // The descriptor opened here is the one synced. For a directory, this makes the entries renamed
  // into it persist.
  return sync_fd(env, file->get());
}

Status<OsError> write_synced(StorageEnv& env, const std::string& path, std::span<const uint8_t> bytes) {
  // O_TRUNC cuts a longer leftover, so no old tail survives after the new bytes. The sync comes
  // only after every byte is written.
  auto file = open_file(env, path, O_WRONLY | O_CREAT | O_TRUNC);
  if (!file) return Err{file.error()};
  if (auto w = write_all(env, file->get(), bytes); !w) return w;
  return sync_fd(env, file->get());
}

Result<std::string, DurableWriteError> write_durable_file(
    StorageEnv& env, const std::string& dir, const std::string& tmp, std::span<const uint8_t> bytes,
    const std::function<Result<std::string, OsError>(const std::string& tmp)>& name) {
  // Synced before it is renamed, so the name never holds less than the whole file; the directory
  // synced after, so the rename is not lost.
  if (auto w = write_synced(env, tmp, bytes); !w) return Err{DurableWriteError{w.error(), false}};
  // A failure of the caller's rename leaves the synced file at tmp, reported as not named.
  auto path = name(tmp);
  if (!path) return Err{DurableWriteError{path.error(), false}};
  // Only this failure sets named: the file already has its name, and only its persistence in the
  // directory is in doubt.
  if (auto s = fsync_path(env, dir); !s) return Err{DurableWriteError{s.error(), true}};
  return std::move(*path);
}

Result<std::string, DurableWriteError> replace_durable_file(StorageEnv& env, const std::string& dir,
                                                           const std::string& tmp, const std::string& path,
                                                           std::span<const uint8_t> bytes) {
  return write_durable_file(env, dir, tmp, bytes, [&](const std::string& from) -> Result<std::string, OsError> {
    // env.rename returns 0 on success and an errno otherwise.
    if (const int err = env.rename(from, path); err != 0) return Err{OsError{err}};
    return path;
  });
}

Status<OsError> write_generation(StorageEnv& env, const std::string& dir, uint32_t generation,
                                 std::span<const uint8_t> idx, std::span<const uint8_t> dat,
                                 std::span<const uint8_t> ts) {
  const std::string gen_dir = generation_dir(dir, generation);
  // A failure to create the directory returns before any file is written.
  if (auto made = make_directories(env, gen_dir); !made) return made;
  const std::pair<std::string_view, std::span<const uint8_t>> files[] = {{kIdxName, idx}, {kDatName, dat}, {kTsName, ts}};
  for (const auto& [name, bytes] : files) {
    if (auto w = write_synced(env, join_path(gen_dir, std::string(name)), bytes); !w) return w;
  }
  // Syncing the generation directory last makes the three new names durable before a manifest
  // names this generation.
  return fsync_path(env, gen_dir);
}

// The result of remove_tree is discarded, so a partly removed directory can remain until a later
// sweep finds it again.
void remove_generation(StorageEnv& env, const std::string& dir, uint32_t generation) {
  (void)env.remove_tree(generation_dir(dir, generation));
}

bool generation_is_complete(StorageEnv& env, const std::string& dir, uint32_t generation) {
  const std::string gen = generation_dir(dir, generation);
  for (const auto name : {kIdxName, kDatName, kTsName}) {
    auto st = env.status(join_path(gen, std::string(name)), true);
    // A failed status, a missing file or an entry that is not a regular file, such as a directory,
    // marks the generation incomplete.
    if (!st || st->type != FileType::Regular) return false;
  }
  return true;
}

Result<std::vector<uint32_t>, OsError> list_generations(StorageEnv& env, const std::string& dir) {
  auto entries = env.list(dir);
  if (!entries) {
    if (entries.error().code == ENOENT) return std::vector<uint32_t>{};
    return Err{entries.error()};
  }
  std::vector<uint32_t> out;
  for (const auto& entry : *entries) {
    // Non-directories are skipped, and so are directory names that parse_generation_name rejects,
    // such as "v0000000000" or "v9999999999".
    if (entry.type != FileType::Directory) continue;
    if (const auto gen = parse_generation_name(entry.name)) out.push_back(*gen);
  }
  // Sorted highest first, so a caller meets the newest generation first.
  std::sort(out.begin(), out.end(), std::greater<>());
  return out;
}

Result<std::optional<std::vector<uint64_t>>, RedexError> read_timestamps(StorageEnv& env, const std::string& path,
                                                                         uint64_t count) {
  using Out = std::optional<std::vector<uint64_t>>;
  auto file = open_file(env, path, O_RDONLY);
  if (!file) {
    if (file.error().code == ENOENT) return Out{};
    return io_error_to_redex(file.error().code);
  }
  // Never trust `count` for an allocation larger than the file.
  const long long size = env.size_of(file->get());
  if (size < 0) return io_error_to_redex(static_cast<int>(-size));
  // For example, a 20-byte file holds two whole timestamps, so count 3 returns nothing before
  // anything is allocated.
  if (count > static_cast<uint64_t>(size) / 8) return Out{};
  std::vector<uint8_t> raw(static_cast<std::size_t>(count) * 8);
  auto got = read_up_to(env, file->get(), raw.data(), raw.size());
  if (!got) return io_error_to_redex(got.error().code);
  // A short read, such as from a file that shrank after size_of, also returns nothing rather than
  // a partial list.
  if (*got < raw.size()) return Out{};
  std::vector<uint64_t> out(static_cast<std::size_t>(count));
  // Timestamp i is the 8 little-endian bytes at offset 8*i.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = load_le<uint64_t>(raw.data() + 8 * i);
  return Out{std::move(out)};
}

std::optional<uint64_t> max_heap_end(std::span<const IndexEntry> entries) {
  std::optional<uint64_t> out;
  for (const auto& e : entries) {
    // Inline entries have no heap payload and are skipped. value_or(0) starts the maximum at the
    // first heap entry's end: ends 10 and 40 give 40, and only inline entries give nothing.
    if (e.is_inline()) continue;
    out = std::max(out.value_or(0), e.end());
  }
  return out;
}

void remove_stale_generations(StorageEnv& env, const std::string& dir, uint32_t live) {
  // If listing fails, no generation is removed, but manifest.tmp is still removed.
  if (auto gens = list_generations(env, dir)) {
    for (const uint32_t gen : *gens) {
      // Generations above the live one are removed as well as those below it.
      if (gen != live) remove_generation(env, dir, gen);
    }
  }
  (void)env.remove_file(join_path(dir, std::string(kManifestTmpName)));
}

}  // namespace qel::redex

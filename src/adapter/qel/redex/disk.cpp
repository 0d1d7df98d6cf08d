#include "src/adapter/qel/redex/disk.hpp"

#include "wire/src/crypto/xxh3.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <functional>

namespace qel::redex {

using wire::load_le;
using wire::store_le;

std::array<uint8_t, kManifestLen> encode_manifest(uint32_t generation) {
  std::array<uint8_t, kManifestLen> out{};
  std::copy(kManifestMagic.begin(), kManifestMagic.end(), out.begin() + kManifestMagicAt);
  out[kManifestVersionAt] = kManifestVersion;
  store_le<uint32_t>(out.data() + kManifestGenerationAt, generation);
  const auto check = static_cast<uint32_t>(wire::xxh3_64(std::span<const uint8_t>(out.data(), kManifestCheckAt)));
  store_le<uint32_t>(out.data() + kManifestCheckAt, check);
  return out;
}

std::optional<uint32_t> decode_manifest(std::span<const uint8_t> bytes) {
  if (bytes.size() < kManifestLen) return std::nullopt;
  if (!std::equal(kManifestMagic.begin(), kManifestMagic.end(), bytes.begin() + kManifestMagicAt)) return std::nullopt;
  if (bytes[kManifestVersionAt] != kManifestVersion) return std::nullopt;
  if (bytes[kManifestZeroAt] != 0 || bytes[kManifestZeroAt + 1] != 0 || bytes[kManifestZeroAt + 2] != 0) {
    return std::nullopt;
  }
  const auto check = static_cast<uint32_t>(wire::xxh3_64(bytes.first(kManifestCheckAt)));
  if (load_le<uint32_t>(bytes.data() + kManifestCheckAt) != check) return std::nullopt;
  const uint32_t generation = load_le<uint32_t>(bytes.data() + kManifestGenerationAt);
  if (generation == 0) return std::nullopt;
  return generation;
}

std::string channel_dir(const std::string& base, const wire::ChannelName& name) {
  std::string out = base;
  std::string_view rest = name.view();
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    out = join_path(out, std::string(rest.substr(0, slash)));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

std::string generation_name(uint32_t generation) {
  std::string out = "v0000000000";
  for (std::size_t i = out.size(); generation != 0; generation /= 10) out[--i] = static_cast<char>('0' + generation % 10);
  return out;
}

std::string generation_dir(const std::string& dir, uint32_t generation) {
  return join_path(dir, generation_name(generation));
}

std::optional<uint32_t> parse_generation_name(std::string_view name) {
  if (name.size() != 11 || name[0] != 'v') return std::nullopt;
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
  const std::string tmp = join_path(dir, std::string(kManifestTmpName));
  {
    auto file = open_file(env, tmp, O_WRONLY | O_CREAT | O_TRUNC);
    if (!file) return Err{file.error()};
    if (auto w = write_all(env, file->get(), bytes); !w) return w;
    if (auto s = sync_fd(env, file->get()); !s) return s;
  }
  if (const int err = env.rename(tmp, join_path(dir, std::string(kManifestName))); err != 0) return Err{OsError{err}};
  (void)fsync_path(env, dir);  // best effort: the rename stands either way
  return Unit{};
}

Result<std::vector<uint8_t>, RedexError> read_file_or_empty(StorageEnv& env, const std::string& path) {
  auto file = open_file(env, path, O_RDONLY);
  if (!file) {
    if (file.error().code == ENOENT) return std::vector<uint8_t>{};
    return io_error_to_redex(file.error().code);
  }
  auto bytes = read_all(env, file->get());
  if (!bytes) return io_error_to_redex(bytes.error().code);
  return std::move(*bytes);
}

Status<OsError> fsync_path(StorageEnv& env, const std::string& path) {
  auto file = open_file(env, path, O_RDONLY);
  if (!file) return Err{file.error()};
  return sync_fd(env, file->get());
}

void remove_generation(StorageEnv& env, const std::string& dir, uint32_t generation) {
  (void)env.remove_tree(generation_dir(dir, generation));
}

bool generation_is_complete(StorageEnv& env, const std::string& dir, uint32_t generation) {
  const std::string gen = generation_dir(dir, generation);
  for (const auto name : {kIdxName, kDatName, kTsName}) {
    auto st = env.status(join_path(gen, std::string(name)), true);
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
    if (entry.type != FileType::Directory) continue;
    if (const auto gen = parse_generation_name(entry.name)) out.push_back(*gen);
  }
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
  if (count > static_cast<uint64_t>(size) / 8) return Out{};
  std::vector<uint8_t> raw(static_cast<std::size_t>(count) * 8);
  auto got = read_up_to(env, file->get(), raw.data(), raw.size());
  if (!got) return io_error_to_redex(got.error().code);
  if (*got < raw.size()) return Out{};
  std::vector<uint64_t> out(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = load_le<uint64_t>(raw.data() + 8 * i);
  return Out{std::move(out)};
}

std::optional<uint64_t> max_heap_end(std::span<const IndexEntry> entries) {
  std::optional<uint64_t> out;
  for (const auto& e : entries) {
    if (e.is_inline()) continue;
    out = std::max(out.value_or(0), e.end());
  }
  return out;
}

void remove_stale_generations(StorageEnv& env, const std::string& dir, uint32_t live) {
  if (auto gens = list_generations(env, dir)) {
    for (const uint32_t gen : *gens) {
      if (gen != live) remove_generation(env, dir, gen);
    }
  }
  (void)env.remove_file(join_path(dir, std::string(kManifestTmpName)));
}

}  // namespace qel::redex

/*
 * Test helpers that build channel names and payload buffers from text, read and write whole files,
 * and probe paths with lstat. The persistent-file builder creates the generation-1 directory,
 * writes the manifest, opens the disk segment over it, and hands that disk state to
 * RedexFile::create_persistent, in that order.
 */
#pragma once
// Small builders shared by the event-log store's tests.

#include "src/adapter/qel/redex/disk.hpp"
#include "src/adapter/qel/redex/redex_file.hpp"
#include "wire/src/channel/name.hpp"
#include "wire/src/shared_bytes.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qel::test {

// Dereferences the validation result without checking it, so callers must pass a name the
// validator accepts.
inline wire::ChannelName channel_name(std::string_view text) { return *wire::validate_channel_name(text); }

inline wire::SharedBytes payload(std::string_view text) {
  return wire::SharedBytes::copy_of({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

inline std::vector<wire::SharedBytes> payloads(std::initializer_list<std::string_view> texts) {
  std::vector<wire::SharedBytes> out;
  for (const auto t : texts) out.push_back(payload(t));
  return out;
}

inline std::string text_of(const wire::SharedBytes& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

inline std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::string& path, std::span<const uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// lstat does not follow links, so a dangling symlink still counts as existing.
inline bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Masks to the permission, setuid, setgid and sticky bits. A path that cannot be stat'ed reports
// 0, the same as a mode of 0000.
inline unsigned mode_of(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A channel directory with generation 1 and its manifest, and a persistent file over it.
inline std::shared_ptr<redex::RedexFile> fresh_persistent_file(redex::StorageEnv& env, const std::string& dir,
                                                               redex::RedexFileConfig config,
                                                               Clock& clock = Clock::system(),
                                                               std::string_view name = "events/test") {
  // Forced on whatever the caller passed, since the disk state built below is what a persistent
  // file is created from.
  config.persistent = true;
  EXPECT_TRUE(redex::make_directories(env, redex::generation_dir(dir, 1)).ok());
  EXPECT_TRUE(redex::write_manifest(env, dir, 1).ok());
  // The segment's sync behaviour is derived from the config's fsync policy through sync_plan.
  auto disk = redex::DiskSegment::open(env, dir, 1, redex::sync_plan(config.fsync));
  EXPECT_TRUE(disk.ok());
  redex::PersistentState state;
  state.disk = std::move(*disk);
  return redex::RedexFile::create_persistent(channel_name(name), std::move(config), std::move(state), nullptr, clock);
}

}  // namespace qel::test

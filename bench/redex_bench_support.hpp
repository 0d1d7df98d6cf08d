#pragma once
// A fresh persistent channel for the event-log benchmarks.

#include "bench/scratch_dir.hpp"
#include "src/adapter/qel/redex/disk.hpp"
#include "src/adapter/qel/redex/redex_file.hpp"

#include <memory>
#include <string>

namespace qel::bench {

// A new channel directory (generation 1, its manifest) and a persistent file over it; nothing on
// failure.
inline std::shared_ptr<redex::RedexFile> fresh_persistent_file(redex::StorageEnv& env, const std::string& dir,
                                                               redex::FsyncPolicy policy) {
  using namespace redex;
  if (!make_directories(env, generation_dir(dir, 1)).ok() || !write_manifest(env, dir, 1).ok()) return nullptr;
  RedexFileConfig config;
  config.persistent = true;
  config.fsync = policy;
  auto disk = DiskSegment::open(env, dir, 1, sync_plan(policy));
  if (!disk.ok()) return nullptr;
  PersistentState state;
  state.disk = std::move(*disk);
  return RedexFile::create_persistent(*wire::validate_channel_name("bench/append"), std::move(config),
                                      std::move(state), nullptr);
}

}  // namespace qel::bench

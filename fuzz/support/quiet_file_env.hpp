#pragma once
// The real file system without its fsync calls: the loader targets write and rename as the node
// does, but a disk-backed /tmp would otherwise spend most of each run syncing.

#include "src/adapter/qel/identity/file_env.hpp"

namespace qel::fuzzing {

class QuietFileEnv final : public identity::FileEnv {
 public:
  Status<identity::FileError> sync_file(int) override { return Unit{}; }
  Status<identity::FileError> sync_directory(int) override { return Unit{}; }
};

}  // namespace qel::fuzzing

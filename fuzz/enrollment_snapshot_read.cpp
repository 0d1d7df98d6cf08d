// Reading the enrollment snapshot of a directory holding fuzz-chosen "enrollment.lock" and
// "enrollment.snapshot" files (fuzz/support/fuzz_files.hpp): the lock is taken or refused, the
// snapshot read whole or refused, each with a text; a snapshot read is exactly the file, and
// replacing it with its own bytes reads back the same.
#include "fuzz/support/fuzz_files.hpp"
#include "fuzz/support/quiet_file_env.hpp"
#include "src/adapter/qel/subnet/enrollment_storage.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace qel::subnet;
  using namespace qel::fuzzing;
  static const ScratchDir dir;
  static QuietFileEnv env;
  static const std::array<std::string_view, 2> names = {kEnrollmentLockName, kEnrollmentSnapshotName};

  dir.clear();
  const FileContents files = split_files({data, size}, names.size());
  dir.write_all(files, names);

  auto lock = acquire_enrollment_lock(dir.path());
  if (!lock) {
    if (lock.error().text().empty() || files[0]) __builtin_trap();  // a private lock file always locks
    return 0;
  }
  EnrollmentStorage storage(dir.path(), std::move(*lock), env);
  const auto read = storage.read_enrollment_snapshot();
  if (!read) {
    if (read.error().text().empty() || (files[1] && files[1]->size() <= kEnrollmentSnapshotMaxBytes)) __builtin_trap();
    return 0;
  }
  if (!files[1] || !std::equal(read->begin(), read->end(), files[1]->begin(), files[1]->end())) __builtin_trap();
  if (!storage.replace_enrollment_snapshot(*read)) __builtin_trap();
  const auto again = storage.read_enrollment_snapshot();
  if (!again || *again != *read) __builtin_trap();
  return 0;
}

#include "wire/src/rename_no_replace.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

namespace qel::wire {

namespace {

int system_rename_no_replace(const char* from, const char* to) {
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}
int system_link(const char* from, const char* to) { return ::link(from, to); }
int system_unlink(const char* path) { return ::unlink(path); }

}  // namespace

const RenameCalls& RenameCalls::system() noexcept {
  static constexpr RenameCalls kSystem{system_rename_no_replace, system_link, system_unlink};
  return kSystem;
}

int rename_no_replace(const char* from, const char* to) { return rename_no_replace(from, to, RenameCalls::system()); }

int rename_no_replace(const char* from, const char* to, const RenameCalls& calls) {
  if (calls.rename_no_replace(from, to) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // The file system cannot rename without replacing: a link, which refuses a taken name, and the
  // removal of the old name.
  if (calls.link(from, to) != 0) return errno;
  if (calls.unlink(from) != 0) return errno;
  return 0;
}

}  // namespace qel::wire

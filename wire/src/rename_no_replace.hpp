#pragma once
// A rename that never replaces what is at the new name. Thread-safe (one system call at a time;
// two renames to one name race as the file system decides, and exactly one wins).

namespace qel::wire {

// Renames `from` to `to` unless something (a file, a directory, a link, dangling or not) is at
// `to` already, which is EEXIST. Where the file system cannot rename that way, a hard link to
// `to` and the removal of `from` stand in; a link refuses an existing name just the same. Returns
// 0 once `to` names the file and `from` is gone, else the errno of the failing call (a failed
// removal leaves the file under both names, and its errno is returned).
int rename_no_replace(const char* from, const char* to);

// The system calls the rename makes, each returning 0, or -1 with errno set. The rename above
// uses the system's own; a test hands in others to reach the link-and-unlink way.
struct RenameCalls {
  int (*rename_no_replace)(const char* from, const char* to);  // renameat2 with RENAME_NOREPLACE
  int (*link)(const char* from, const char* to);
  int (*unlink)(const char* path);

  static const RenameCalls& system() noexcept;
};

int rename_no_replace(const char* from, const char* to, const RenameCalls& calls);

}  // namespace qel::wire

#pragma once
// A rename that never replaces what is at the new name. Thread-safe (one system call at a time;
// two renames to one name race as the file system decides, and exactly one wins).

namespace qel::wire {

// Renames `from` to `to` unless something (a file, a directory, a link, dangling or not) is at
// `to` already, which is EEXIST. Where the file system cannot rename that way, a hard link to
// `to` and the removal of `from` stand in; a link refuses an existing name just the same. Returns
// 0 once `to` names the file and `from` is gone, else the errno of the failing call (a failed
// removal leaves the file under both names).
int rename_no_replace(const char* from, const char* to);

}  // namespace qel::wire

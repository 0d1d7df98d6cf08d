#include "tests/support/temp_dir.hpp"

#include "wire/src/bug.hpp"

#include <stdlib.h>

#include <filesystem>
#include <system_error>

namespace qel::test {

TempDir::TempDir() {
  char pattern[] = "/tmp/qel-test-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) panic("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Give every entry back its owner bits first, so a test that tightened a mode cannot keep it.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_symlink(ec)) std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                                          std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

}  // namespace qel::test

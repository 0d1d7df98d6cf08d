#pragma once
// File-loader fuzz targets: the input names the contents of a few files, which are written into a
// scratch directory before the loader runs.
//
// The input is split at the separator "\n#QELFILE#\n": the first part is the first file, and so
// on; a part that is exactly "#ABSENT#" leaves its file out, and so does a missing part. Text stays
// text, so the JSON dictionaries and mutations work on each file as they would on one.
//
// `ScratchDir` is one test directory per process (the loaders cache canonical paths for the life
// of the process, so the path must not change from input to input), emptied before each input and
// removed at exit. Files are written private (0600), as the loaders require.

#include "fuzz/support/fuzz_input.hpp"
#include "tests/support/temp_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel::fuzzing {

inline constexpr std::string_view kFileSeparator = "\n#QELFILE#\n";
inline constexpr std::string_view kAbsentFile = "#ABSENT#";

using FileContents = std::vector<std::optional<std::span<const uint8_t>>>;

// The contents of `count` files; nothing for an absent one.
inline FileContents split_files(std::span<const uint8_t> input, std::size_t count) {
  FileContents files(count);
  const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  std::size_t start = 0;
  for (std::size_t i = 0; i < count && start <= text.size(); ++i) {
    std::size_t end = text.find(kFileSeparator, start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(start, end - start);
    if (part != kAbsentFile) files[i] = input.subspan(start, part.size());
    start = end + kFileSeparator.size();
  }
  return files;
}

// The input that `split_files` reads back as `files`.
inline std::vector<uint8_t> join_files(const std::vector<std::optional<std::vector<uint8_t>>>& files) {
  FuzzInputWriter w;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i > 0) w.raw(kFileSeparator);
    if (files[i]) {
      w.raw(*files[i]);
    } else {
      w.raw(kAbsentFile);
    }
  }
  return w.bytes();
}

class ScratchDir {
 public:
  const std::string& path() const { return dir_.path(); }
  std::string operator/(std::string_view name) const { return dir_ / std::string(name); }

  // Removes everything inside.
  void clear() const {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(path(), ec)) {
      std::filesystem::remove_all(entry.path(), ec);
    }
  }

  // Writes a private file (mode 0600); aborts when it cannot, since the target would then test
  // nothing.
  void write(std::string_view name, std::span<const uint8_t> bytes) const {
    const std::string p = *this / name;
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) std::abort();
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) std::abort();
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }

  // Writes each present file under its name.
  void write_all(const FileContents& files, std::span<const std::string_view> names) const {
    for (std::size_t i = 0; i < files.size() && i < names.size(); ++i) {
      if (files[i]) write(names[i], *files[i]);
    }
  }

 private:
  test::TempDir dir_;
};

}  // namespace qel::fuzzing

// BLAKE3 and XXH3 checked against Debian's command-line tools, run on the same inputs.

#include "wire/src/crypto/blake3.hpp"
#include "wire/src/crypto/xxh3.hpp"

#include "tests/support/test_bytes.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace qel::wire {
inline namespace QEL_TEST_LOCAL {

using testing::hex;
using testing::pattern;

// The input in a temporary file under /tmp, removed when released.
class TempInput {
 public:
  // Writes the bytes to a fresh file named by mkstemp, looping because write may store fewer bytes
  // than asked.
  explicit TempInput(std::span<const uint8_t> bytes) {
    char name[] = "/tmp/qel-oracle-XXXXXX";
    const int fd = mkstemp(name);
    // On failure path_ stays empty, so the destructor has nothing to unlink and any command built
    // from the empty path fails.
    if (fd < 0) {
      ADD_FAILURE() << "mkstemp failed";
      return;
    }
    path_ = name;
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) {
        ADD_FAILURE() << "write to " << path_ << " failed";
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  // Removes the file only if one was created.
  ~TempInput() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs a shell command and returns its standard output without the trailing newline.
std::string run(const std::string& command) {
  // Reads the command's standard output through a pipe; if it cannot start, a failure is recorded
  // and an empty string returned.
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return {};
  }
  std::string out;
  char buf[256];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  // A non-zero exit is recorded as a failure, but the output is still returned for the caller's
  // messages.
  const int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << command << " exited with " << status;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Empty, one byte, one byte past a 1024-byte BLAKE3 chunk, and 1 MiB so that many chunks combine
// in the tree.
const std::size_t kSizes[] = {0, 1, 1025, 1u << 20};
constexpr const char* kContext = "qel-drox 2025-01-01 oracle test context v1";

TEST(Blake3Oracle, DeriveKeyMatchesB3sum) {
  for (std::size_t size : kSizes) {
    const auto input = pattern(size);
    TempInput file(input);
    const std::string expected =
        run(std::string("b3sum --no-names --derive-key '") + kContext + "' " + file.path());
    // 64 hex digits for the 32-byte key; any other length means the tool printed an error instead.
    ASSERT_EQ(expected.size(), 64u) << "b3sum printed: " << expected;
    EXPECT_EQ(hex(blake3_derive_key(kContext, input)), expected) << size << " bytes";
    // Incremental in uneven pieces gives the same key.
    Blake3 h = Blake3::derive_key(kContext);
    const std::span<const uint8_t> all(input);
    std::size_t at = 0;
    // Piece sizes 1, 4, 13, 40, 121 and so on grow as step*3+1 and cut across chunk edges; the
    // last piece is cut to what is left.
    for (std::size_t step = 1; at < all.size(); step = step * 3 + 1) {
      const std::size_t n = std::min(step, all.size() - at);
      h.update(all.subspan(at, n));
      at += n;
    }
    EXPECT_EQ(hex(h.finalize()), expected) << size << " bytes, incremental";
  }
}

TEST(Blake3Oracle, HashAndKeyedHashMatchB3sum) {
  std::array<uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0xa0 + i);
  // The key goes into a file because b3sum --keyed reads it from standard input, supplied below by
  // redirection.
  TempInput key_file(key);
  for (std::size_t size : kSizes) {
    const auto input = pattern(size);
    TempInput file(input);
    EXPECT_EQ(hex(blake3(input)), run("b3sum --no-names " + file.path())) << size;
    EXPECT_EQ(hex(blake3_keyed(key, input)), run("b3sum --no-names --keyed " + file.path() + " < " + key_file.path()))
        << size;
  }
}

TEST(Blake3, ExtendedOutputStartsWithTheDigest) {
  const auto input = pattern(100);
  Blake3 h;
  h.update(input);
  std::array<uint8_t, 80> longer{};
  // finalize is called twice on one hasher, first for 80 bytes and then for the default 32, which
  // must be their first bytes.
  h.finalize(longer);
  const auto digest = h.finalize();
  EXPECT_TRUE(std::equal(digest.begin(), digest.end(), longer.begin()));
  TempInput file(input);
  EXPECT_EQ(hex(longer), run("b3sum --no-names --length 80 " + file.path()));
}

TEST(Xxh3Oracle, MatchesXxhsum) {
  // The sizes sit on both sides of XXH3's length classes, such as 3 and 17, 128 and 129, and 240
  // and 241.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{17}, std::size_t{129},
                           std::size_t{240}, std::size_t{241}, std::size_t{1025}, std::size_t{1} << 20}) {
    const auto input = pattern(size);
    TempInput file(input);
    // "XXH3 (<path>) = <16 hex digits>" or "<16 hex digits>  <path>", depending on the version.
    const std::string line = run("xxhsum -H3 " + file.path() + " 2>/dev/null");  // it draws progress on stderr
    const auto eq = line.find(" = ");
    // Takes the 16 digits after " = " in one output format, or from the start of the line in the
    // other.
    const std::string expected = eq == std::string::npos ? line.substr(0, 16) : line.substr(eq + 3, 16);
    ASSERT_EQ(expected.size(), 16u) << line;
    // Zero-padded to 16 hex digits to match xxhsum's output.
    EXPECT_EQ(fmt::format("{:016x}", xxh3_64(input)), expected) << size << " bytes: " << line;
  }
}

}  // namespace
}  // namespace qel::wire

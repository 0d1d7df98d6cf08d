/*
 * Names, encodes, checks, reads, lists and stores side files, each holding event records for a
 * sequence range [first, end) and named by that range plus an optional ordinal. A current file is
 * a fixed head (magic, version, range, event count, body length, body hash and a head check)
 * followed by records of seq, length and payload. A file that fails the head checks is tried again
 * as bare records, which counts as legacy; failing that, it is torn. `decode_side_file` and
 * `read_side_file` return the events, `list_side_files` reports each file's state without keeping
 * events, and `keep_side_file` stores bytes durably under the first free ordinal of their range.
 */
#include "src/adapter/qel/redex/side_file.hpp"

#include "src/adapter/qel/redex/disk.hpp"
#include "src/adapter/qel/redex/redex_file.hpp"
#include "wire/src/codec/fixed.hpp"
#include "wire/src/crypto/xxh3.hpp"

#include <fmt/format.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <tuple>

namespace qel::redex {
namespace {

// A decimal number as the names write it: digits only, no leading zero, fitting `max`.
std::optional<uint64_t> parse_decimal(std::string_view text, uint64_t max) {
  // Rejecting leading zeros gives each number a single spelling, though "0" itself passes. The
  // overflow test is value*10 + digit ≤ max rearranged. Example: with max 255, value 25 and digit
  // 6 give (255 − 6) / 10 = 24 < 25, so 256 is refused.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// "{first}-{end}" with first below end.
std::optional<std::pair<uint64_t, uint64_t>> parse_range(std::string_view text) {
  const auto dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto first = parse_decimal(text.substr(0, dash), std::numeric_limits<uint64_t>::max());
  const auto end = parse_decimal(text.substr(dash + 1), std::numeric_limits<uint64_t>::max());
  // An empty range such as "5-5", or a reversed one such as "5-3", is refused.
  if (!first || !end || *first >= *end) return std::nullopt;
  return std::pair{*first, *end};
}

// What a body of records holds: its events (copied out when `out` is given) or what is wrong.
// Sequences must increase inside [first, end).
Result<uint64_t, std::string> walk_records(std::span<const uint8_t> body, uint64_t first, uint64_t end,
                                           std::vector<SyncEntry>* out) {
  uint64_t count = 0;
  std::optional<uint64_t> last;
  std::size_t at = 0;
  // Each record is an 8-byte seq followed by a 4-byte length, then the payload. A record is
  // accepted only if its head fits, its payload fits, its seq lies within the range and its seq
  // exceeds the previous one. An empty body holds 0 events.
  while (at < body.size()) {
    if (body.size() - at < kSyncEntryOverhead) {
      return Err{fmt::format("a record head cut at byte {} of {}", at, body.size())};
    }
    const uint64_t seq = wire::load_le<uint64_t>(body.data() + at);
    const uint32_t len = wire::load_le<uint32_t>(body.data() + at + 8);
    // Written so that no subtraction can underflow, given the head-length check just above.
    if (len > body.size() - at - kSyncEntryOverhead) {
      return Err{fmt::format("the event at {} says {} bytes, {} are left", seq, len, body.size() - at - kSyncEntryOverhead)};
    }
    if (seq < first || seq >= end) return Err{fmt::format("event {} lies outside [{}, {})", seq, first, end)};
    if (last && seq <= *last) return Err{fmt::format("event {} follows event {}", seq, *last)};
    last = seq;
    if (out != nullptr) {
      out->push_back({seq, wire::SharedBytes::copy_of(body.subspan(at + kSyncEntryOverhead, len))});
    }
    at += kSyncEntryOverhead + len;
    ++count;
  }
  return count;
}

uint32_t head_check(std::span<const uint8_t> head) {
  // Covers only the head bytes before the check field itself, truncated to 32 bits.
  return static_cast<uint32_t>(wire::xxh3_64(head.first(kSideHeadCheckAt)));
}

// Why a file that starts with the magic is not a whole side file of [first, end); nothing when it
// is. The events go to `out` when given; `count` gets their number.
std::optional<std::string> check_headed(std::span<const uint8_t> bytes, uint64_t first, uint64_t end,
                                        std::vector<SyncEntry>* out, uint64_t& count) {
  if (bytes.size() < kSideHeadLen) return fmt::format("{} bytes, less than the {}-byte head", bytes.size(), kSideHeadLen);
  if (bytes[kSideVersionAt] != kSideVersion) return fmt::format("format version {}", bytes[kSideVersionAt]);
  if (bytes[kSideZeroAt] != 0 || bytes[kSideZeroAt + 1] != 0 || bytes[kSideZeroAt + 2] != 0 ||
      wire::load_le<uint32_t>(bytes.data() + kSideHeadCheckAt) != head_check(bytes)) {
    return std::string("the head fails its check");
  }
  const uint64_t head_first = wire::load_le<uint64_t>(bytes.data() + kSideFirstAt);
  const uint64_t head_end = wire::load_le<uint64_t>(bytes.data() + kSideEndAt);
  if (head_first != first || head_end != end) {
    return fmt::format("the head names [{}, {}), the name [{}, {})", head_first, head_end, first, end);
  }
  const auto body = bytes.subspan(kSideHeadLen);
  const uint64_t body_len = wire::load_le<uint64_t>(bytes.data() + kSideBodyLenAt);
  if (body.size() != body_len) return fmt::format("a body of {} bytes, the head says {}", body.size(), body_len);
  if (wire::xxh3_64(body) != wire::load_le<uint64_t>(bytes.data() + kSideBodyHashAt)) {
    return std::string("the body fails its checksum");
  }
  // On failure, `out` is cut back to its earlier length, so no events from a rejected file reach
  // the caller.
  const std::size_t kept = out != nullptr ? out->size() : 0;
  auto walked = walk_records(body, first, end, out);
  const uint64_t stated = wire::load_le<uint64_t>(bytes.data() + kSideCountAt);
  // The walk must succeed and must also agree with the count stated in the head.
  if (walked && *walked == stated) {
    count = *walked;
    return std::nullopt;
  }
  if (out != nullptr) out->resize(kept);
  if (!walked) return walked.error();
  return fmt::format("{} events, the head says {}", *walked, stated);
}

// Checks `bytes` as a side file of [first, end): whole, legacy or torn (with why).
struct Checked {
  SideFileState state = SideFileState::Torn;
  uint64_t events = 0;
  std::string why;
};

Checked check_side_file(std::span<const uint8_t> bytes, uint64_t first, uint64_t end, std::vector<SyncEntry>* out) {
  Checked c;
  const bool headed =
      bytes.size() >= kSideMagic.size() && std::equal(kSideMagic.begin(), kSideMagic.end(), bytes.begin());
  if (headed) {
    auto why = check_headed(bytes, first, end, out, c.events);
    if (!why) {
      c.state = SideFileState::Whole;
      return c;
    }
    c.why = std::move(*why);
  }
  // An earlier build's file is records alone (one may start with the magic's bytes by chance).
  const std::size_t kept = out != nullptr ? out->size() : 0;
  // A headed file that failed its checks still counts as legacy if all its bytes walk as records;
  // `why` is then cleared. If the walk fails too, a headed file keeps the reason its head gave.
  if (auto walked = walk_records(bytes, first, end, out)) {
    c.state = SideFileState::Legacy;
    c.events = *walked;
    c.why.clear();
    return c;
  } else if (!headed) {
    c.why = "no head, and not whole records of an earlier build: " + walked.error();
  }
  if (out != nullptr) out->resize(kept);
  c.state = SideFileState::Torn;
  return c;
}

std::string last_component(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Result<std::vector<uint8_t>, OsError> read_whole(StorageEnv& env, const std::string& path) {
  auto fd = open_file(env, path, O_RDONLY);
  if (!fd) return Err{fd.error()};
  return read_all(env, fd->get());
}

}  // namespace

std::string side_file_name(const SideFileName& name) {
  // Ordinals 0 and 1 are written without a suffix. Example: first 10, end 20, ordinal 3 gives the
  // prefix then "10-20.3".
  if (name.ordinal <= 1) return fmt::format("{}{}-{}", kSideFilePrefix, name.first, name.end);
  return fmt::format("{}{}-{}.{}", kSideFilePrefix, name.first, name.end, name.ordinal);
}

std::optional<SideFileName> parse_side_file_name(std::string_view name) {
  if (!name.starts_with(kSideFilePrefix)) return std::nullopt;
  name.remove_prefix(kSideFilePrefix.size());
  SideFileName out;
  if (const auto dot = name.find('.'); dot != std::string_view::npos) {
    const auto ordinal = parse_decimal(name.substr(dot + 1), std::numeric_limits<uint32_t>::max());
    // ".0" and ".1" are refused, so each name parses back from only one spelling.
    if (!ordinal || *ordinal < 2) return std::nullopt;
    out.ordinal = static_cast<uint32_t>(*ordinal);
    name = name.substr(0, dot);
  }
  const auto range = parse_range(name);
  if (!range) return std::nullopt;
  out.first = range->first;
  out.end = range->second;
  return out;
}

std::string side_file_tmp_name(uint64_t first, uint64_t end) {
  return side_file_name({first, end, 1}) + std::string(kSideFileTmpSuffix);
}

bool is_side_file_tmp_name(std::string_view name) {
  if (!name.ends_with(kSideFileTmpSuffix)) return false;
  name.remove_suffix(kSideFileTmpSuffix.size());
  const auto parsed = parse_side_file_name(name);
  // A temporary name is the unsuffixed range name plus the temporary suffix, never a name with an
  // ordinal.
  return parsed && parsed->ordinal == 1 && name.find('.') == std::string_view::npos;
}

std::vector<uint8_t> encode_side_file(uint64_t first, uint64_t end, std::span<const RedexEvent> events) {
  std::size_t body_len = 0;
  // The body length is summed first so that one buffer holds the whole file. The head is filled in
  // after the body because the body hash covers the body.
  for (const RedexEvent& e : events) body_len += kSyncEntryOverhead + e.payload.size();
  std::vector<uint8_t> out(kSideHeadLen + body_len);
  uint8_t* body = out.data() + kSideHeadLen;
  std::size_t at = 0;
  for (const RedexEvent& e : events) {
    wire::store_le<uint64_t>(body + at, e.seq);
    wire::store_le<uint32_t>(body + at + 8, static_cast<uint32_t>(e.payload.size()));
    at += kSyncEntryOverhead;
    if (!e.payload.empty()) std::memcpy(body + at, e.payload.data(), e.payload.size());
    at += e.payload.size();
  }
  std::copy(kSideMagic.begin(), kSideMagic.end(), out.begin() + kSideMagicAt);
  out[kSideVersionAt] = kSideVersion;
  wire::store_le<uint64_t>(out.data() + kSideFirstAt, first);
  wire::store_le<uint64_t>(out.data() + kSideEndAt, end);
  wire::store_le<uint64_t>(out.data() + kSideCountAt, events.size());
  wire::store_le<uint64_t>(out.data() + kSideBodyLenAt, body_len);
  wire::store_le<uint64_t>(out.data() + kSideBodyHashAt, wire::xxh3_64({body, body_len}));
  // Stored last, because it covers the head fields written just before it.
  wire::store_le<uint32_t>(out.data() + kSideHeadCheckAt, head_check(out));
  return out;
}

Result<SideFileContents, RedexError> decode_side_file(std::span<const uint8_t> bytes, uint64_t first, uint64_t end) {
  SideFileContents out;
  const Checked c = check_side_file(bytes, first, end, &out.events);
  // Only a torn file is an error; a legacy file is returned with `legacy` set.
  if (c.state == SideFileState::Torn) return RedexError::decode("torn side file: " + c.why);
  out.legacy = c.state == SideFileState::Legacy;
  return out;
}

Result<SideFileContents, RedexError> read_side_file(StorageEnv& env, const std::string& path) {
  const std::string name = last_component(path);
  // The range in the name is what the contents are checked against.
  const auto parsed = parse_side_file_name(name);
  if (!parsed) return RedexError::decode(fmt::format("{} is not named as a side file", name));
  auto bytes = read_whole(env, path);
  if (!bytes) return io_error_to_redex(bytes.error().code);
  auto decoded = decode_side_file(*bytes, parsed->first, parsed->end);
  if (!decoded) return RedexError::decode(fmt::format("{}: {}", name, decoded.error().detail));
  return decoded;
}

std::string_view side_file_state_text(SideFileState state) {
  switch (state) {
    case SideFileState::Whole: return "whole";
    case SideFileState::Legacy: return "legacy";
    case SideFileState::Torn: return "torn";
    case SideFileState::Unreadable: return "unreadable";
  }
  return "?";
}

Result<std::vector<SideFile>, OsError> list_side_files(StorageEnv& env, const std::string& dir) {
  auto entries = env.list(dir);
  if (!entries) {
    // A missing directory reads as having no side files.
    if (entries.error().code == ENOENT) return std::vector<SideFile>{};
    return Err{entries.error()};
  }
  std::vector<SideFile> out;
  for (const DirEntry& entry : *entries) {
    if (entry.type != FileType::Regular) continue;
    const auto range = parse_side_file_name(entry.name);
    if (!range) continue;
    SideFile file{entry.name, *range, SideFileState::Torn, 0, {}};
    // One file at a time: only what is being checked is held.
    auto bytes = read_whole(env, join_path(dir, entry.name));
    if (!bytes) {
      // A read failure is reported as this file's state, and the listing goes on.
      file.state = SideFileState::Unreadable;
      file.detail = bytes.error().text();
    } else {
      Checked c = check_side_file(*bytes, range->first, range->end, nullptr);
      file.state = c.state;
      file.events = c.events;
      file.detail = std::move(c.why);
    }
    out.push_back(std::move(file));
  }
  // Sorted by first, then end, then ordinal.
  std::sort(out.begin(), out.end(), [](const SideFile& a, const SideFile& b) {
    return std::tie(a.range.first, a.range.end, a.range.ordinal) < std::tie(b.range.first, b.range.end, b.range.ordinal);
  });
  return out;
}

void remove_side_file_tmps(StorageEnv& env, const std::string& dir) {
  auto entries = env.list(dir);
  // A listing or removal failure is ignored; the temporary files are simply left where they are.
  if (!entries) return;
  for (const DirEntry& entry : *entries) {
    if (entry.type == FileType::Regular && is_side_file_tmp_name(entry.name)) {
      (void)env.remove_file(join_path(dir, entry.name));
    }
  }
}

Result<std::string, OsError> keep_side_file(StorageEnv& env, const std::string& dir, uint64_t first, uint64_t end,
                                            std::span<const uint8_t> bytes) {
  // What the range already has: the highest ordinal taken, and a set with exactly these bytes.
  uint32_t taken = 0;
  auto entries = env.list(dir);
  if (!entries) return Err{entries.error()};
  for (const DirEntry& entry : *entries) {
    const auto name = parse_side_file_name(entry.name);
    if (!name || name->first != first || name->end != end) continue;
    // Every entry with the range's name reserves its ordinal, regular file or not; only regular
    // files are compared by content.
    taken = std::max(taken, name->ordinal);
    if (entry.type != FileType::Regular) continue;
    const std::string path = join_path(dir, entry.name);
    auto held = read_whole(env, path);
    // When identical bytes are already kept, that path is returned without writing again. The
    // directory is synced first so the returned name is durable.
    if (held && std::ranges::equal(*held, bytes)) {
      if (auto s = fsync_path(env, dir); !s) return Err{s.error()};
      return path;
    }
  }
  // No ordinal above `taken` is left to use.
  if (taken == std::numeric_limits<uint32_t>::max()) return Err{OsError{EEXIST}};

  // The first free name of the range: a name taken meanwhile is passed over, never replaced.
  const auto take_free_name = [&](const std::string& tmp) -> Result<std::string, OsError> {
    for (uint32_t ordinal = taken + 1;; ++ordinal) {
      const std::string path = join_path(dir, side_file_name({first, end, ordinal}));
      // Never overwrites. `EEXIST` moves on to the next ordinal; any other error, or reaching the
      // top ordinal, fails.
      const int err = env.rename_no_replace(tmp, path);
      if (err == 0) return path;
      if (err != EEXIST || ordinal == std::numeric_limits<uint32_t>::max()) return Err{OsError{err}};
    }
  };
  const std::string tmp = join_path(dir, side_file_tmp_name(first, end));
  auto kept = write_durable_file(env, dir, tmp, bytes, take_free_name);
  if (kept) return std::move(*kept);
  // The temporary file is removed only when it was never renamed to its final name.
  if (!kept.error().named) (void)env.remove_file(tmp);
  return Err{kept.error().error};
}

}  // namespace qel::redex

#include "src/adapter/qel/redex/recovery.hpp"

#include "src/adapter/qel/redex/disk.hpp"
#include "src/adapter/qel/redex/disk_segment.hpp"
#include "src/adapter/qel/redex/side_file.hpp"
#include "src/adapter/qel/redex/sync_task.hpp"
#include "wire/src/codec/fixed.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

namespace qel::redex {
namespace {

RedexError io(const OsError& e) { return io_error_to_redex(e.code); }

// The generation the manifest names, when it is readable and valid.
std::optional<uint32_t> read_manifest(StorageEnv& env, const std::string& dir) {
  auto file = open_file(env, join_path(dir, std::string(kManifestName)), O_RDONLY);
  if (!file) return std::nullopt;
  std::array<uint8_t, kManifestLen> bytes{};
  auto got = read_up_to(env, file->get(), bytes.data(), bytes.size());
  if (!got || *got < kManifestLen) return std::nullopt;
  return decode_manifest(bytes);
}

// Whether a regular file is at `path`; an error when the path cannot be examined.
Result<bool, RedexError> is_regular(StorageEnv& env, const std::string& path) {
  auto st = env.status(path, false);
  if (!st) return io(st.error());
  return st->type == FileType::Regular;
}

// Cuts a file to `length` and makes that durable.
Status<RedexError> cut_file(StorageEnv& env, const std::string& path, uint64_t length) {
  auto file = open_file(env, path, O_WRONLY);
  if (!file) return io(file.error());
  if (auto t = truncate_fd(env, file->get(), length); !t) return io(t.error());
  if (auto s = sync_fd(env, file->get()); !s) return io(s.error());
  return Unit{};
}

// Picks (and if need be creates) the live generation.
Result<uint32_t, RedexError> select_generation(StorageEnv& env, const std::string& dir) {
  if (const auto gen = read_manifest(env, dir); gen && generation_is_complete(env, dir, *gen)) return *gen;

  auto gens = list_generations(env, dir);
  if (!gens) return io(gens.error());
  for (const uint32_t gen : *gens) {
    if (!generation_is_complete(env, dir, gen)) continue;
    (void)write_manifest(env, dir, gen);  // the scan finds it again if this fails
    return gen;
  }

  const std::string first = generation_dir(dir, 1);
  bool old_layout = false;
  for (const auto name : {kIdxName, kDatName, kTsName}) {
    auto regular = is_regular(env, join_path(dir, std::string(name)));
    if (!regular) return regular.error();
    old_layout = old_layout || *regular;
  }
  if (auto made = make_directories(env, first); !made) return io(made.error());
  if (old_layout) {
    for (const auto name : {kIdxName, kDatName, kTsName}) {
      const std::string from = join_path(dir, std::string(name));
      auto regular = is_regular(env, from);
      if (!regular) return regular.error();
      if (!*regular) continue;
      if (const int err = env.rename(from, join_path(first, std::string(name))); err != 0) return io_error_to_redex(err);
    }
    if (auto s = fsync_path(env, first); !s) return io(s.error());
  }
  if (auto s = fsync_path(env, dir); !s) return io(s.error());
  if (auto m = write_manifest(env, dir, 1); !m) return io(m.error());
  return 1u;
}

std::vector<uint8_t> encode_index(std::span<const IndexEntry> entries) {
  std::vector<uint8_t> out(entries.size() * kIndexRecordLen);
  for (std::size_t i = 0; i < entries.size(); ++i) encode_index_record(entries[i], out.data() + i * kIndexRecordLen);
  return out;
}

std::vector<uint8_t> encode_timestamps(std::span<const uint64_t> values) {
  std::vector<uint8_t> out(values.size() * 8);
  for (std::size_t i = 0; i < values.size(); ++i) wire::store_le<uint64_t>(out.data() + 8 * i, values[i]);
  return out;
}

// The generation's three files.
struct SegmentPaths {
  std::string dir;  // the generation's directory
  std::string idx;
  std::string dat;
  std::string ts;

  static SegmentPaths of(std::string v) {
    SegmentPaths p{.dir = std::move(v)};
    p.idx = join_path(p.dir, std::string(kIdxName));
    p.dat = join_path(p.dir, std::string(kDatName));
    p.ts = join_path(p.dir, std::string(kTsName));
    return p;
  }
};

// "idx": whole records only; a torn tail is cut.
Result<std::vector<IndexEntry>, RedexError> read_index(StorageEnv& env, const std::string& idx_path) {
  auto idx_bytes = read_file_or_empty(env, idx_path);
  if (!idx_bytes) return idx_bytes.error();
  const std::size_t whole = idx_bytes->size() / kIndexRecordLen;
  std::vector<IndexEntry> records(whole);
  for (std::size_t i = 0; i < whole; ++i) records[i] = decode_index_record(idx_bytes->data() + i * kIndexRecordLen);
  if (idx_bytes->size() % kIndexRecordLen != 0) {
    if (auto cut = cut_file(env, idx_path, whole * kIndexRecordLen); !cut) return cut.error();
  }
  return records;
}

// Dangling heap records: from the last record back, while heap records end past "dat", the
// earliest of them and everything after it go (inline records before it stay). Then "dat" past
// the last referenced payload goes.
Status<RedexError> drop_dangling(StorageEnv& env, const SegmentPaths& paths, std::vector<IndexEntry>& records,
                                 wire::SharedBytes& dat) {
  std::optional<std::size_t> first_dangling;
  for (std::size_t i = records.size(); i-- > 0;) {
    if (records[i].is_inline()) continue;
    if (records[i].end() <= dat.size()) break;
    first_dangling = i;
  }
  if (first_dangling) {
    records.resize(*first_dangling);
    if (auto cut = cut_file(env, paths.idx, records.size() * kIndexRecordLen); !cut) return cut.error();
  }

  const uint64_t heap_end = max_heap_end(records).value_or(0);
  if (heap_end < dat.size()) {
    if (auto cut = cut_file(env, paths.dat, heap_end); !cut) return cut.error();
    dat.truncate(static_cast<std::size_t>(heap_end));
  }
  return Unit{};
}

// What the checks kept of the records found.
struct KeptRecords {
  std::size_t found = 0;
  std::vector<uint64_t> stamps;      // one per kept record
  bool dropped_before_kept = false;  // a record missing from the middle, not only the tail
};

// Keeps the records that pass their checksum, then the longest run of increasing sequences
// (filtered in place: a large channel is held once), each with its timestamp from "ts" (`ts_bytes`
// holds whole values for the first records; the others are stamped `now`).
KeptRecords keep_valid_run(std::vector<IndexEntry>& records, const wire::SharedBytes& dat,
                           std::span<const uint8_t> ts_bytes, uint64_t now) {
  const std::size_t ts_found = ts_bytes.size() / 8;
  const auto timestamp_at = [&](std::size_t i) {
    return i < ts_found ? wire::load_le<uint64_t>(ts_bytes.data() + 8 * i) : now;
  };
  KeptRecords out;
  out.found = records.size();
  out.stamps.reserve(out.found);
  std::size_t kept = 0;
  bool dropped = false;
  for (std::size_t i = 0; i < out.found; ++i) {
    const IndexEntry e = records[i];
    bool valid;
    if (e.is_inline()) {
      valid = e.matches(e.inline_payload());
    } else {
      valid = e.end() <= dat.size() && e.matches(std::span<const uint8_t>(dat.data() + e.offset, e.len));
    }
    if (!valid) {
      dropped = true;
      continue;
    }
    if (kept > 0 && e.seq <= records[kept - 1].seq) break;
    if (e.seq == UINT64_MAX) break;  // no sequence could follow it
    out.dropped_before_kept = out.dropped_before_kept || dropped;
    records[kept++] = e;
    out.stamps.push_back(timestamp_at(i));
  }
  records.resize(kept);
  return out;
}

// Records left the middle: "idx" and "ts" both change before their ends, and no order of two
// renames keeps them in step through a kill between the two. The repaired files become a new
// generation instead, which the manifest switch makes live at once, as compaction does; until then
// the old generation stays live and the next open repairs it again. After the last number the
// count starts again at 1: only the manifest says which generation is live. Returns the new
// generation.
Result<uint32_t, RedexError> repair_as_next_generation(StorageEnv& env, const std::string& dir, uint32_t gen,
                                                       std::span<const IndexEntry> records, wire::SharedBytes& dat,
                                                       std::span<const uint8_t> ts_wanted) {
  const uint32_t next = gen == UINT32_MAX ? 1 : gen + 1;
  dat.truncate(static_cast<std::size_t>(max_heap_end(records).value_or(0)));
  remove_generation(env, dir, next);  // what a killed repair or compaction left there
  if (auto w = write_generation(env, dir, next, encode_index(records), dat.span(), ts_wanted); !w) {
    return io(w.error());
  }
  if (auto m = write_manifest(env, dir, next); !m) return io(m.error());
  remove_generation(env, dir, gen);
  return next;
}

// Records left the end of "idx" only, so every kept record keeps its position: each file is cut
// or replaced on its own, and a kill between the two loses no record's time.
Status<RedexError> trim_tails(StorageEnv& env, const SegmentPaths& paths, std::size_t found, std::size_t kept,
                              std::span<const uint8_t> ts_bytes, std::span<const uint8_t> ts_wanted) {
  if (kept != found) {
    if (auto cut = cut_file(env, paths.idx, kept * kIndexRecordLen); !cut) return cut.error();
  }
  const bool ts_right = ts_bytes.size() >= ts_wanted.size() &&
                        std::equal(ts_wanted.begin(), ts_wanted.end(), ts_bytes.begin());
  if (ts_right && ts_bytes.size() != ts_wanted.size()) {
    if (auto cut = cut_file(env, paths.ts, ts_wanted.size()); !cut) return cut.error();
  } else if (!ts_right) {
    const std::string tmp = join_path(paths.dir, std::string(kTsTmpName));
    if (auto r = replace_durable_file(env, paths.dir, tmp, paths.ts, ts_wanted); !r) return io(r.error().error);
  }
  return Unit{};
}

}  // namespace

Result<PersistentState, RedexError> recover_persistent_dir(StorageEnv& env, const std::string& dir,
                                                           const RedexFileConfig& config, Clock& clock) {
  if (auto made = make_directories(env, dir); !made) return io(made.error());
  auto live = select_generation(env, dir);
  if (!live) return live.error();
  uint32_t gen = *live;
  SegmentPaths paths = SegmentPaths::of(generation_dir(dir, gen));
  if (auto made = make_directories(env, paths.dir); !made) return io(made.error());

  auto records = read_index(env, paths.idx);
  if (!records) return records.error();
  // Read straight into the block the file's heap takes over, so the payload is held once.
  auto dat = read_shared_or_empty(env, paths.dat);
  if (!dat) return dat.error();
  if (auto dropped = drop_dangling(env, paths, *records, *dat); !dropped) return dropped.error();

  // Timestamps: as many whole values as there are records, at most.
  auto ts_bytes = read_file_or_empty(env, paths.ts);
  if (!ts_bytes) return ts_bytes.error();
  KeptRecords kept = keep_valid_run(*records, *dat, *ts_bytes, unix_nanos(clock.wall()));

  // Bring the files back to the kept records: a record dropped on disk would come back at the
  // next open and take the sequence numbers of appends made in between. "ts" holds exactly one
  // value per kept record, in order, before anything is appended.
  const std::vector<uint8_t> ts_wanted = encode_timestamps(kept.stamps);
  if (kept.dropped_before_kept) {
    auto next = repair_as_next_generation(env, dir, gen, *records, *dat, ts_wanted);
    if (!next) return next.error();
    gen = *next;
    paths = SegmentPaths::of(generation_dir(dir, gen));
  } else if (auto trimmed = trim_tails(env, paths, kept.found, records->size(), *ts_bytes, ts_wanted); !trimmed) {
    return trimmed.error();
  }

  auto files = open_segment_files(env, paths.dir);
  if (!files) return io(files.error());
  remove_stale_generations(env, dir, gen);
  // Temporary files of a repair that was killed (earlier versions also wrote "idx.tmp").
  (void)env.remove_file(join_path(paths.dir, std::string(kIdxTmpName)));
  (void)env.remove_file(join_path(paths.dir, std::string(kTsTmpName)));
  // Side files: a ".tmp" is a set-aside killed before its events left the log; the others are
  // checked, so a torn one is reported and never read as events.
  remove_side_file_tmps(env, dir);
  auto side_files = list_side_files(env, dir);
  if (!side_files) return io(side_files.error());

  PersistentState state;
  state.disk = std::make_shared<DiskSegment>(env, dir, gen, std::move(*files), sync_plan(config.fsync));
  // What the files hold may be page cache a killed writer never synced: it counts as durable only
  // once synced. A failure leaves nothing counted; the next sync tries again.
  (void)state.disk->sync_all();
  state.next_seq = records->empty() ? 0 : records->back().seq + 1;
  state.dat = std::move(*dat);
  state.index = std::move(*records);
  state.timestamps = std::move(kept.stamps);
  state.side_files = std::move(*side_files);
  return state;
}

Result<std::shared_ptr<RedexFile>, RedexError> open_persistent_file(StorageEnv& env, const std::string& dir,
                                                                    wire::ChannelName name, RedexFileConfig config,
                                                                    Clock& clock) {
  auto state = recover_persistent_dir(env, dir, config, clock);
  if (!state) return state.error();
  auto shutdown = start_sync_task(sync_plan(config.fsync), state->disk);
  config.persistent = true;
  return RedexFile::create_persistent(std::move(name), std::move(config), std::move(*state), std::move(shutdown), clock);
}

}  // namespace qel::redex

#pragma once
// Opening a persistent channel's directory after whatever happened to it.
//
// `recover_persistent_dir` picks the live generation (the manifest's when it is valid and whole,
// else the newest whole generation, else the layout without generations, else a fresh generation
// 1), repairs its files so that every kept record is whole, inside "dat", passes its checksum and
// has a higher sequence than the one before, and so that "ts" holds exactly one timestamp per kept
// record, then opens the files for appending, syncs them once (only then does anything count as
// durable) and removes what a killed writer left behind (stale generations, "manifest.tmp", the
// repair's own temporary files, a set-aside's ".tmp"). It lists the channel's side files, each
// checked (`list_side_files`): a torn one is reported in the state, never read.
//
// A repair that cuts records only from the end of "idx" leaves every kept record at its position,
// so "idx" and "ts" are each cut or replaced on their own. One that removes records from the
// middle (a failed checksum) moves records to new positions in both files, so it writes the
// repaired generation in full as the next generation and switches the manifest to it: a kill at
// any point leaves either the old generation live, to be repaired again, or the repaired one.
//
// Data is cut, never invented, except timestamps: a record whose timestamp is missing gets the
// time of the open, and that time is written to "ts" before the channel is used, so later appends
// land at the right positions. Only an operating-system failure ends the open, as `Io`; a path
// that exists but cannot be examined is such a failure (records are never cut because of it).
//
// Synchronous file-system work on the caller's thread.

#include "src/adapter/qel/redex/file_config.hpp"
#include "src/adapter/qel/redex/redex_error.hpp"
#include "src/adapter/qel/redex/redex_file.hpp"
#include "src/adapter/qel/redex/storage_env.hpp"
#include "wire/src/channel/name.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/result.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace qel::redex {

// Temporary files of the repair, inside the generation directory.
inline constexpr std::string_view kIdxTmpName = "idx.tmp";
inline constexpr std::string_view kTsTmpName = "ts.tmp";

// The recovered channel: its segment (thresholds from `config.fsync`), the whole "dat" (read once,
// into the block the file's heap takes over), the kept records with one timestamp each, the next
// sequence (0 without records) and the side files found.
Result<PersistentState, RedexError> recover_persistent_dir(StorageEnv& env, const std::string& channel_dir,
                                                           const RedexFileConfig& config,
                                                           Clock& clock = Clock::system());

// Recovers the directory, starts the background sync task the fsync policy asks for (on the
// calling thread's runtime; a policy without a task needs none) and builds the file over it.
Result<std::shared_ptr<RedexFile>, RedexError> open_persistent_file(StorageEnv& env, const std::string& channel_dir,
                                                                    wire::ChannelName name, RedexFileConfig config,
                                                                    Clock& clock = Clock::system());

}  // namespace qel::redex

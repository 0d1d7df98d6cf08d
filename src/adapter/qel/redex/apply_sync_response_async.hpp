#pragma once
// Applying a leader's batch without blocking a runtime worker: the apply (which appends and, for a
// persistent file, syncs) runs as one job on the runtime's blocking pool and is awaited. The job
// holds its own reference to the file; dropping the awaiting task does not stop a job that has
// started (its outcome is discarded). A job that ends in an exception, or that the pool drops,
// becomes `Failed` with the text "apply_sync_response_async: spawn_blocking panicked: " and the
// join failure's description.

#include "src/adapter/qel/redex/redex_file.hpp"

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>

namespace qel::redex {

// What the job runs: by default `file.apply_sync_response(response.channel ... )` against the
// file's own channel id.
using ApplyFn = std::function<ApplyOutcome(RedexFile& file, const wire::ChannelId& channel, const SyncResponse& response)>;

inline constexpr std::string_view kApplyPanickedPrefix = "apply_sync_response_async: spawn_blocking panicked: ";

asio::awaitable<ApplyOutcome> apply_sync_response_async(std::shared_ptr<RedexFile> file, wire::ChannelId channel,
                                                        SyncResponse response, ApplyFn apply = {});

}  // namespace qel::redex

/*
 * Runs a sync-response apply as one job on the blocking pool and awaits it. A failed join is
 * turned into a Failed outcome carrying the prefix and the join error's text.
 */
#include "src/adapter/qel/redex/apply_sync_response_async.hpp"
#include "src/runtime/coroutine_frames.hpp"

#include "src/runtime/runtime.hpp"

#include <string>

namespace qel::redex {

asio::awaitable<ApplyOutcome> apply_sync_response_async(std::shared_ptr<RedexFile> file, wire::ChannelId channel,
                                                        SyncResponse response, ApplyFn apply) {
  auto job = runtime::spawn_blocking(
      [file = std::move(file), channel, response = std::move(response), apply = std::move(apply)] {
        // The lambda owns its reference to the file, so the file outlives an awaiter that is
        // dropped. A supplied apply runs in place of the file's own apply_sync_response.
        if (apply) return apply(*file, channel, response);
        return file->apply_sync_response(channel, response);
      });
  auto joined = co_await job.join();
  if (!joined) co_return ApplyOutcome::failed(std::string(kApplyPanickedPrefix) + joined.error().text());
  co_return std::move(*joined);
}

}  // namespace qel::redex

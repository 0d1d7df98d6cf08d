#pragma once
// The BLOBS tab: the blob chunks of the BLOBS index (adapter, hash, size, replication against the
// target, a garbage-collection status, age and channel), narrowed by a hash search, with a cursor
// row kept in view. Ages count from `now_ms`, the wall clock in milliseconds since the Unix epoch,
// read once per frame. Drawing changes nothing.

#include "drox/src/rings.hpp"
#include "drox/src/widgets/buffer.hpp"
#include "drox/src/widgets/rect.hpp"
#include "drox/src/widgets/text.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qel::drox {
class App;
}

namespace qel::drox::tabs {

// "pinned" (warn), "live" with references (accent), "sweepable" from 24 hours old (alert), else
// "quiet" (muted).
widgets::Span blob_status_span(const BlobRow& row, uint64_t now_ms);
// The replication cell: "{}/{}", "{}/—", "—/{}" or "—"; accent when the target is met, warn below
// it, muted unless both are known.
widgets::Span blob_repl_span(const BlobRow& row);
// The hash whole up to 16 characters, else its first and last 8 around "…".
std::string blob_hash_text(std::string_view hash);
// "blob/{first two}/{rest}", or "blob/?" for a hash under two characters.
std::string blob_channel(std::string_view hash);

void render_blobs_empty(widgets::Buffer& buf, const widgets::Rect& area);
// `rows` in index order, all of them: the tab does the matching.
void render_blobs_tab(widgets::Buffer& buf, const widgets::Rect& area, std::span<const BlobRow> rows,
                      std::string_view search, bool editing, uint64_t cursor, uint64_t now_ms);

void render_blobs(const App& app, widgets::Buffer& buf, const widgets::Rect& area);

}  // namespace qel::drox::tabs

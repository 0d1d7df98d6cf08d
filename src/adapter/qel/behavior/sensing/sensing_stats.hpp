#pragma once
// The node's sensing statistics: monotonic u64 counters, moved with relaxed atomic additions by
// every task that handles sensing traffic and read only for statistics. Thread-safe.

#include <atomic>
#include <cstdint>

namespace qel::sensing {

// One relaxed addition to a statistics counter.
inline void count_in(std::atomic<uint64_t>& counter, uint64_t by = 1) {
  counter.fetch_add(by, std::memory_order_relaxed);
}

struct SensingStats {
  // Interest messages whose constraints bytes or commitment were refused.
  std::atomic<uint64_t> constraints_rejected{0};
  // Interest messages whose commitment or interest key did not bind to their fields.
  std::atomic<uint64_t> binding_rejected{0};

  // Receiving interests: events refused before or while decoding, kind-4 interests with durations
  // out of range, root mismatches of the message's own root.
  std::atomic<uint64_t> messages_rejected{0};
  std::atomic<uint64_t> scope_rejected{0};  // any root mismatch
  // Organisation-scoped interests: the authority could not be captured (busy, or otherwise), and
  // each refusal of the organisation block by its reason.
  std::atomic<uint64_t> audience_directory_busy{0};
  std::atomic<uint64_t> org_authority_missing{0};
  std::atomic<uint64_t> org_subject_mismatch{0};
  std::atomic<uint64_t> org_wrong_organisation{0};
  std::atomic<uint64_t> org_certificate_invalid{0};
  std::atomic<uint64_t> org_revoked{0};
  std::atomic<uint64_t> org_audience_mismatch{0};

  // Relayed (kind-0) interests: evaluations refused by the controller, evaluations that succeeded,
  // those that found the relayed interest already there, and the serving nodes a new one
  // registered its sender with.
  std::atomic<uint64_t> evaluation_refused{0};
  std::atomic<uint64_t> relay_evaluations{0};
  std::atomic<uint64_t> relay_refreshes{0};
  std::atomic<uint64_t> relay_nodes_registered{0};
  // Capability index entries read to build the candidates of a relayed name.
  std::atomic<uint64_t> candidate_entries_read{0};
  // Re-planning after announcements: names planned (at once or deferred), deferred evaluations
  // scheduled, and triggers a waiting deferred evaluation absorbed.
  std::atomic<uint64_t> plans_run{0};
  std::atomic<uint64_t> plans_deferred{0};
  std::atomic<uint64_t> plans_coalesced{0};

  // Accepting subscriptions.
  std::atomic<uint64_t> org_authority_changed{0};  // the authority moved on since the interest was checked
  std::atomic<uint64_t> subscription_refused{0};   // the subscriber holds its limit of streams
  std::atomic<uint64_t> floor_answered{0};         // a served stream's floor was answered or raised
  std::atomic<uint64_t> broad_target_served{0};    // a served subscription with an Any, Id32 or Tags target
  std::atomic<uint64_t> broad_target_shared{0};    // ... on a stream with more than one peer subscriber

  // Receiving deliveries (`binding_rejected` above counts the refused ones).
  std::atomic<uint64_t> delivery_key_mismatch{0};  // an expected producer is signed for by another key
  std::atomic<uint64_t> delivery_duplicate{0};     // a repeat, or a stale or burned epoch
  std::atomic<uint64_t> delivery_stale{0};         // below the highest (epoch, revision) of its serving node
  std::atomic<uint64_t> delivery_forwarded{0};     // by the number of peers a delivery went on to
  // A delivery from neither its serving node nor the node this node subscribed to it through.
  std::atomic<uint64_t> delivery_sender_refused{0};

  // This node's own interests.
  std::atomic<uint64_t> local_root_mismatch{0};      // registered under another root than the node's
  std::atomic<uint64_t> local_authority_changed{0};  // the audience's authority is no longer installed
  std::atomic<uint64_t> local_window_floor{0};       // the window's minimum is above the interval
};

}  // namespace qel::sensing

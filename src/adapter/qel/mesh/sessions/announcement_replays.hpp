#pragma once
// The node's budget for replaying the announcements it holds to new peers (each replay sends the
// peer every fresh announcement the node holds, up to 4,096, twice: new_session_announcements.hpp).
// Every session a direct handshake makes asks for one, and a holder of the mesh key can make
// sessions as fast as it writes first messages, in any node's name; so replays do not start per
// handshake, and only so many run at once:
//   - at most `concurrent` replays run at a time (`kConcurrentReplays` by default); a peer asked
//     for past that waits its turn, in the order asked;
//   - a peer has at most two replays running (one begun before its newest session, one after)
//     and at most one waiting: asked for again while two of its replays run, it waits for one
//     more, after the others waiting; asked for again while it waits, nothing changes (the replay,
//     when it runs, goes to the session the peer holds then).
// So every new session is followed by a replay begun after it was made, at once when the budget
// allows, and the node replays to at most `concurrent` peers at a time however fast sessions come
// (one peer takes two places at most); past that a new peer's replay waits for the ones asked for
// before it. At most `max_waiting` peers wait (`kMaxWaitingReplays`, the default session bound):
// past that the one that has waited longest gives its place (its session, made that many sessions
// ago, is most likely gone). A peer whose session is gone by its turn gets nothing (the replay
// sends only to a peer with a session).
//
// Thread-safe: one mutex, held for one request or one end.

#include "wire/src/mutex.hpp"
#include "wire/src/thread_annotations.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace qel::mesh {

inline constexpr std::size_t kConcurrentReplays = 16;
inline constexpr std::size_t kMaxWaitingReplays = 16'384;

class AnnouncementReplays {
 public:
  explicit AnnouncementReplays(std::size_t concurrent = kConcurrentReplays,
                               std::size_t max_waiting = kMaxWaitingReplays);

  // Asks for a replay to `peer`: true when it starts now (the caller runs it, then calls
  // `finished`), false when it waits or joins one that waits.
  bool request(uint64_t peer);
  // The replay to `peer` that started ended: the next peer to replay to in its place (the caller
  // runs that one, then calls `finished` for it), or nothing when none waits.
  std::optional<uint64_t> finished(uint64_t peer);

  std::size_t running() const;
  std::size_t waiting() const;

 private:
  // A peer's running replays, and whether it was asked for again while two ran.
  struct Running {
    uint8_t count = 0;
    bool again = false;
  };
  void enqueue(uint64_t peer) QEL_REQUIRES(mu_);

  const std::size_t concurrent_;
  const std::size_t max_waiting_;
  mutable wire::Mutex mu_;
  std::unordered_map<uint64_t, Running> running_ QEL_GUARDED_BY(mu_);
  std::size_t total_ QEL_GUARDED_BY(mu_) = 0;  // replays running
  std::deque<uint64_t> queue_ QEL_GUARDED_BY(mu_);
  std::unordered_set<uint64_t> queued_ QEL_GUARDED_BY(mu_);  // the peers in `queue_`
};

}  // namespace qel::mesh

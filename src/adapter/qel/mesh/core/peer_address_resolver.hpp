#pragma once
// Re-learns the address of a peer heard again after it was declared dead (`peer_up`) and
// withdraws every address-book candidate that leads through a departed peer (`peer_down`).
//
// Both act optimistically: they read a snapshot without a lock, ask the peer-info callback and
// the incarnation check (which take other tables' locks) whether the event is still current, and
// then write only if the entry's generation is still the one they saw. A departure or revival that
// is no longer current (another session, another incarnation) changes nothing; once the book's
// generations are exhausted they change nothing at all.
//
// Thread-safe. The callbacks are called with no address-book lock held.

#include "src/adapter/qel/mesh/core/address_book.hpp"
#include "src/runtime/once_cell.hpp"
#include "wire/src/sharded_map.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace qel::mesh {

// A node's current session as the resolver needs it.
struct PeerInfo {
  uint64_t session_id = 0;
  PeerAddr address;
  std::optional<PeerAddr> relay;  // present exactly for a session through a relay, then == address
};

// node id -> the address of its installed session; kept by session installation and teardown.
using PeerAddrMap = wire::ShardedMap<uint64_t, PeerAddr>;
using PeerInfoFn = std::function<std::optional<PeerInfo>(uint64_t node_id)>;
using IncarnationCheck = std::function<bool(uint64_t node_id, uint64_t incarnation)>;

class PeerAddressResolver {
 public:
  static constexpr int kWithdrawAttempts = 4;

  // `peer_info` may be empty (the peer-address map answers alone).
  PeerAddressResolver(std::shared_ptr<AddressBook> book, std::shared_ptr<PeerAddrMap> peer_addrs,
                      PeerInfoFn peer_info = {});
  PeerAddressResolver(const PeerAddressResolver&) = delete;
  PeerAddressResolver& operator=(const PeerAddressResolver&) = delete;

  // Installs the incarnation check once; a later callable is dropped and the first stays. Until it
  // is installed the two operations skip their incarnation checks. Returns whether it installed.
  bool set_incarnation_check(IncarnationCheck check);

  // A dead peer `n` was heard again on `session_id` (0: any) with `incarnation` (0: any).
  void peer_up(uint64_t n, uint64_t session_id, uint64_t incarnation);
  // Peer `n` was declared dead on `session_id` (0: any) with `incarnation` (0: any).
  void peer_down(uint64_t n, uint64_t session_id, uint64_t incarnation);
  // A peer whose session the node took away, at the address that session had.
  struct TakenSession {
    uint64_t node = 0;
    uint64_t session_id = 0;
    PeerAddr addr;
  };
  // `peer_down` for each of `taken` with the address given (the peer-address map no longer holds
  // it): one walk of the book for all of them. A node taken away more than once (from two
  // addresses) has the candidates at each of those addresses withdrawn. A departure of a peer that
  // holds another session by now changes nothing. Each candidate is looked at once, however many
  // of `taken` name its address or the node it is reached through (a node taken many times at
  // one address, or many nodes at one address, cost what one does). Returns the candidates read
  // in the walk (none without departures).
  uint64_t sessions_taken(std::span<const TakenSession> taken);

  uint64_t downs_applied() const noexcept { return downs_applied_.load(std::memory_order_relaxed); }
  // Candidates looked at for a withdrawal (by `peer_down` and `sessions_taken`), over the
  // resolver's life.
  uint64_t withdraw_checks() const noexcept { return withdraw_checks_.load(std::memory_order_relaxed); }
  uint64_t ups_applied() const noexcept { return ups_applied_.load(std::memory_order_relaxed); }
  const std::shared_ptr<AddressBook>& book() const noexcept { return book_; }

 private:
  bool incarnation_current(uint64_t n, uint64_t incarnation) const;
  // Steps 5 on of `peer_down`: withdraws what leads through `n` from each of `affected`.
  void withdraw(uint64_t n, const PeerAddr& departed_addr, std::optional<uint64_t> seen_session, uint64_t incarnation,
                std::vector<uint64_t>& affected);

  std::shared_ptr<AddressBook> book_;
  std::shared_ptr<PeerAddrMap> peer_addrs_;
  PeerInfoFn peer_info_;
  runtime::OnceCell<IncarnationCheck> incarnation_check_;
  std::atomic<uint64_t> downs_applied_{0};
  std::atomic<uint64_t> ups_applied_{0};
  std::atomic<uint64_t> withdraw_checks_{0};
};

}  // namespace qel::mesh

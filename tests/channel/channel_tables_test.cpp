/*
 * Exercises the channel tables: the configuration registry's longest-prefix lookup, the guard of
 * authorised (peer, channel) pairs, and the table of accepted chains keyed by peer and channel
 * hash. It also covers the roster, which places each peer once in a channel, either in the direct
 * set or in one named group, and keeps a list of each peer's subscriptions. Races between a
 * subscribe, an unsubscribe and a departure are replayed deterministically through callbacks that
 * the insert and remove calls run between their two steps. Each race must leave nothing that a
 * later departure of the peer cannot take. One test runs real threads against a single roster
 * channel.
 */
#include "src/adapter/qel/channel/accepted_chains.hpp"
#include "src/adapter/qel/channel/channel_config.hpp"
#include "src/adapter/qel/channel/channel_guard.hpp"
#include "src/adapter/qel/channel/channel_roster.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <thread>
#include <vector>

namespace qel::channel {
inline namespace QEL_TEST_LOCAL {

// Validates a channel name and unwraps it; every name passed here is valid.
wire::ChannelName name(std::string_view n) { return wire::validate_channel_name(n).value(); }

ChannelConfig config_with(ChannelVisibility visibility) {
  ChannelConfig c;
  c.visibility = visibility;
  return c;
}

TEST(ChannelConfigLookup, LongestPlainBytePrefix) {
  ChannelConfigRegistry reg;
  reg.set("a", config_with(ChannelVisibility::SubnetLocal));
  reg.set("a/b", config_with(ChannelVisibility::ParentVisible));
  reg.set("a/b/c", config_with(ChannelVisibility::Global));

  // The lookup matches plain byte prefixes rather than path segments. "a/b/c/d" takes the "a/b/c"
  // config, and "a/bx" takes "a/b" even though "bx" is not a segment.
  auto deep = channel_config_for(reg, "a/b/c/d");
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->prefix, "a/b/c");
  EXPECT_EQ(deep->config.visibility, ChannelVisibility::Global);

  auto sibling = channel_config_for(reg, "a/bx");
  ASSERT_TRUE(sibling);
  EXPECT_EQ(sibling->prefix, "a/b");

  // An exact name match returns the config but reports no prefix.
  auto exact = channel_config_for(reg, "a/b");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->prefix, std::nullopt);
  EXPECT_EQ(exact->config.visibility, ChannelVisibility::ParentVisible);

  // A name that no key starts is matched by neither the config lookup nor the prefix match.
  EXPECT_FALSE(channel_config_for(reg, "b/a"));
  EXPECT_EQ(reg.longest_prefix_match("b"), std::nullopt);
}

TEST(ChannelConfigLookup, EmptyKeyCoversEveryNameAndRemovalIsSeen) {
  ChannelConfigRegistry reg;
  // The empty key is a prefix of every name, so it matches whenever nothing longer does.
  reg.set("", config_with(ChannelVisibility::ParentVisible));
  EXPECT_EQ(reg.longest_prefix_match("anything"), "");
  reg.set("any", config_with(ChannelVisibility::SubnetLocal));
  EXPECT_EQ(reg.longest_prefix_match("anything"), "any");
  // After "any" is removed, the lookup falls back to the empty key. Removing a key that was never
  // set leaves the registry as it was.
  reg.remove("any");
  reg.remove("never-registered");
  auto m = channel_config_for(reg, "anything");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->prefix, "");
  EXPECT_EQ(m->config.visibility, ChannelVisibility::ParentVisible);
}

TEST(ChannelGuard, InsertRemoveAndTheRemovalCounter) {
  ChannelGuard guard;
  const auto chat = name("chat/main");
  guard.insert(7, chat);
  // Inserting the same pair twice keeps one copy, so the size stays 1.
  guard.insert(7, chat);
  EXPECT_TRUE(guard.contains(7, "chat/main"));
  // authorised_hash answers the same question from the channel hash instead of the name.
  EXPECT_TRUE(guard.authorised_hash(7, channel_hash("chat/main")));
  EXPECT_FALSE(guard.contains(8, "chat/main"));
  EXPECT_EQ(guard.size(), 1u);

  guard.remove(9, chat);  // never inserted: still counted
  EXPECT_EQ(guard.removals(), 1u);
  EXPECT_TRUE(guard.contains(7, "chat/main"));
  guard.remove(7, chat);
  // The counter counts remove calls, so the pair actually removed here brings it to 2.
  EXPECT_EQ(guard.removals(), 2u);
  EXPECT_FALSE(guard.contains(7, "chat/main"));
  EXPECT_FALSE(guard.authorised_hash(7, channel_hash("chat/main")));
}

TEST(ChannelGuard, RemovingADepartedPeerTakesAllItsAuthorisationsAndNoOneElses) {
  ChannelGuard guard;
  for (const char* n : {"a", "b/c", "d"}) guard.insert(0x0102030405060708ull, name(n));
  guard.insert(0x0102030405060709ull, name("a"));  // differs in the low byte only
  guard.insert(0x0802030405060708ull, name("a"));  // differs in the high byte only

  // remove_origin matches the full 64-bit id, returns the number of pairs it took and adds that
  // number to the removal counter. Peers that differ in one byte keep their pairs.
  EXPECT_EQ(guard.remove_origin(0x0102030405060708ull), 3u);
  for (const char* n : {"a", "b/c", "d"}) {
    EXPECT_FALSE(guard.contains(0x0102030405060708ull, n)) << n;
    EXPECT_FALSE(guard.authorised_hash(0x0102030405060708ull, channel_hash(n))) << n;
  }
  EXPECT_TRUE(guard.contains(0x0102030405060709ull, "a"));
  EXPECT_TRUE(guard.contains(0x0802030405060708ull, "a"));
  EXPECT_TRUE(guard.authorised_hash(0x0802030405060708ull, channel_hash("a")));
  EXPECT_EQ(guard.removals(), 3u);
  // A second departure finds nothing, returns 0 and leaves the counter unchanged.
  EXPECT_EQ(guard.remove_origin(0x0102030405060708ull), 0u);
  EXPECT_EQ(guard.removals(), 3u);
}

// A departure takes what the peer still holds, however many others the guard and the chain table
// hold: a pair or chain removed before is not counted again, and everyone else's stay.
TEST(ChannelGuard, ADepartureTakesWhatThePeerStillHoldsAmongManyOthers) {
  ChannelGuard guard;
  AcceptedChainTable chains;
  // 64 peers each hold 64 channels in both tables, which is 4096 entries per table.
  for (uint64_t peer = 1; peer <= 64; ++peer) {
    for (int c = 0; c < 64; ++c) {
      const auto n = name("c" + std::to_string(c));
      guard.insert(peer, n);
      chains.insert(peer, channel_hash(n.view()), AcceptedChain{{}, 1});
    }
  }
  // One pair of peer 7 is removed first, so its departure takes 63 and each table keeps 63 × 64 =
  // 4032.
  guard.remove(7, name("c3"));
  chains.remove(7, channel_hash("c3"));
  EXPECT_EQ(guard.remove_origin(7), 63u);
  EXPECT_EQ(chains.remove_peer(7), 63u);
  EXPECT_EQ(guard.size(), 63u * 64u);
  EXPECT_EQ(chains.size(), 63u * 64u);
  EXPECT_FALSE(guard.contains(7, "c0"));
  EXPECT_FALSE(guard.authorised_hash(7, channel_hash("c0")));
  EXPECT_TRUE(guard.contains(8, "c0"));
  EXPECT_TRUE(chains.get(8, channel_hash("c3")));
  guard.insert(7, name("c9"));  // subscribed again after the departure: held anew
  EXPECT_EQ(guard.remove_origin(7), 1u);
}

// A Subscribe, an Unsubscribe and a departure of one peer may run at once. Whatever a racing
// insert leaves behind, the peer's next departure takes: each race is played in one order here,
// the other operation run between the two steps of the first, with and without the pair held
// before.
enum class Race { DepartureInsideInsert, RemoveInsideInsert, InsertInsideRemove };

const char* race_name(Race r) {
  switch (r) {
    case Race::DepartureInsideInsert: return "departure inside insert";
    case Race::RemoveInsideInsert: return "remove inside insert";
    case Race::InsertInsideRemove: return "insert inside remove";
  }
  // Reached only with a value outside the enumerators.
  return "";
}

// The third argument of insert and remove runs between the two steps of that call, replaying one
// interleaving of each race exactly.
TEST(ChannelGuard, ADepartureTakesWhatARacingInsertLeft) {
  const auto chat = name("chat");
  for (const Race race : {Race::DepartureInsideInsert, Race::RemoveInsideInsert, Race::InsertInsideRemove}) {
    for (const bool held_before : {false, true}) {
      SCOPED_TRACE(testing::Message() << race_name(race) << (held_before ? ", held before" : ""));
      ChannelGuard guard;
      guard.insert(8, chat);  // another peer's pair stays throughout
      if (held_before) guard.insert(7, chat);
      switch (race) {
        // The departure runs inside peer 7's insert, the remove runs inside the insert, or the
        // insert runs inside the remove.
        case Race::DepartureInsideInsert: guard.insert(7, chat, [&] { guard.remove_origin(7); }); break;
        case Race::RemoveInsideInsert: guard.insert(7, chat, [&] { guard.remove(7, chat); }); break;
        case Race::InsertInsideRemove: guard.remove(7, chat, [&] { guard.insert(7, chat); }); break;
      }
      // Whatever the interleaving left behind, a later departure of peer 7 must take all of it.
      guard.remove_origin(7);
      EXPECT_FALSE(guard.contains(7, "chat"));
      EXPECT_FALSE(guard.authorised_hash(7, channel_hash("chat")));
      EXPECT_EQ(guard.size(), 1u) << "only the other peer's pair is left";
      EXPECT_TRUE(guard.contains(8, "chat"));
    }
  }
}

// Replays the same three races against the chain table, with remove_peer as the departure. The
// second field of each chain differs, so each insert is distinguishable.
TEST(AcceptedChainTable, ADepartureTakesWhatARacingInsertLeft) {
  const uint64_t chat = channel_hash("chat");
  for (const Race race : {Race::DepartureInsideInsert, Race::RemoveInsideInsert, Race::InsertInsideRemove}) {
    for (const bool held_before : {false, true}) {
      SCOPED_TRACE(testing::Message() << race_name(race) << (held_before ? ", held before" : ""));
      AcceptedChainTable chains;
      chains.insert(8, chat, AcceptedChain{{}, 1});
      if (held_before) chains.insert(7, chat, AcceptedChain{{}, 2});
      switch (race) {
        case Race::DepartureInsideInsert:
          chains.insert(7, chat, AcceptedChain{{}, 3}, [&] { chains.remove_peer(7); });
          break;
        case Race::RemoveInsideInsert: chains.insert(7, chat, AcceptedChain{{}, 3}, [&] { chains.remove(7, chat); }); break;
        case Race::InsertInsideRemove: chains.remove(7, chat, [&] { chains.insert(7, chat, AcceptedChain{{}, 3}); }); break;
      }
      chains.remove_peer(7);
      EXPECT_FALSE(chains.get(7, chat));
      EXPECT_EQ(chains.size(), 1u) << "only the other peer's chain is left";
      EXPECT_TRUE(chains.get(8, chat));
    }
  }
}

TEST(ChannelRoster, ADepartureTakesWhatARacingSubscribeLeft) {
  const auto chat = name("chat");
  // insert records a peer's subscription under kPeerSubscriptionHandle, so this is the
  // subscription that the Unsubscribe below names.
  const Subscription peer_sub{chat, kPeerSubscriptionHandle};
  for (const bool held_before : {false, true}) {
    SCOPED_TRACE(held_before ? "held before" : "not held before");
    ChannelRoster roster;
    roster.insert(8, chat, std::nullopt);  // another peer stays throughout
    if (held_before) roster.insert(7, chat, std::nullopt);
    // An Unsubscribe with a Subscribe of the same channel landing in its middle.
    roster.remove(peer_sub, 7, [&] { roster.insert(7, chat, std::nullopt); });
    // listed asks the peer's own subscription list, while placed asks the channel entry's direct
    // set.
    const auto listed = [&] { return roster.holds(7, "chat"); };
    const auto placed = [&] {
      const auto e = roster.entry("chat");
      if (!e) return false;
      const auto subs = e->subscribers();
      return std::find(subs.begin(), subs.end(), 7u) != subs.end();
    };
    EXPECT_TRUE(!placed() || listed()) << "a peer in the channel's entry is on its own list";
    (void)roster.remove_peer(7);
    EXPECT_FALSE(placed()) << "the departure takes the peer out of the channel";
    EXPECT_FALSE(roster.has_peer(7));
    ASSERT_TRUE(roster.entry("chat"));
    EXPECT_EQ(roster.entry("chat")->subscribers(), std::vector<uint64_t>{8});
  }
}

TEST(ChannelRoster, RemovingTheLastSubscriptionDropsTheEntryAndThePeer) {
  ChannelRoster roster;
  const auto chat = name("chat");
  const auto news = name("news");
  // subscribe takes a peer, a channel and a handle. A later remove must name the same handle to
  // drop the peer's record.
  roster.subscribe(1, chat, 10);
  roster.subscribe(2, chat, 11);
  roster.subscribe(1, news, 12);

  // Peer 1 leaves chat but keeps news, and peer 2 stays in chat.
  roster.remove(Subscription{chat, 10}, 1);
  ASSERT_TRUE(roster.entry("chat"));
  EXPECT_EQ(roster.entry("chat")->subscribers(), std::vector<uint64_t>{2});
  EXPECT_EQ(roster.subscriptions_of(1), (std::vector<Subscription>{Subscription{news, 12}}));

  // Removing a peer's last subscription drops the peer's record. Because peer 1 was news's only
  // subscriber, the news entry goes too.
  roster.remove(Subscription{news, 12}, 1);
  EXPECT_FALSE(roster.has_peer(1));
  EXPECT_FALSE(roster.entry("news"));

  roster.remove(Subscription{chat, 99}, 2);  // wrong handle: the peer leaves the entry, keeps its record
  EXPECT_FALSE(roster.entry("chat"));
  EXPECT_EQ(roster.subscriptions_of(2).size(), 1u);
  roster.remove(Subscription{chat, 11}, 2);
  EXPECT_FALSE(roster.has_peer(2));
  roster.remove(Subscription{chat, 11}, 2);  // already gone: nothing happens
  // With no argument, channel_count counts channel entries, and none are left.
  EXPECT_EQ(roster.channel_count(), 0u);
}

TEST(ChannelRoster, GroupListsAreReplacedWholeAndEmptiedGroupsVanish) {
  ChannelRoster roster;
  const auto chat = name("chat");
  // join_group places each peer in group "g" under its own handle.
  roster.join_group(1, chat, "g", 1);
  roster.join_group(2, chat, "g", 2);
  roster.join_group(3, chat, "g", 3);
  auto entry = roster.entry("chat");
  ASSERT_TRUE(entry);
  // group returns a shared list that is replaced whole on every change and never edited in place.
  const auto before = entry->group("g");
  EXPECT_EQ(*before, (std::vector<uint64_t>{1, 2, 3}));

  // update_entry(1) takes peer 1 out of group "g".
  entry->update_entry(1);
  EXPECT_EQ(*before, (std::vector<uint64_t>{1, 2, 3})) << "a reader's copy does not change";
  EXPECT_EQ(*entry->group("g"), (std::vector<uint64_t>{3, 2})) << "the last id takes the freed slot";

  roster.remove(Subscription{chat, 3}, 3);
  roster.remove(Subscription{chat, 2}, 2);
  // Removing the last two members empties the group, which disappears, and the channel entry
  // disappears with it.
  EXPECT_EQ(entry->group("g"), nullptr);
  EXPECT_FALSE(roster.entry("chat"));
}

TEST(ChannelRoster, DirectSubscriptionIsRemovedBeforeAGroupMembership) {
  ChannelRoster roster;
  const auto chat = name("chat");
  roster.subscribe(5, chat, 1);
  roster.join_group(5, chat, "g", 2);
  auto entry = roster.entry("chat");
  // Peer 5 is both a direct subscriber and a member of "g". update_entry takes the direct
  // subscription first and leaves the group membership.
  entry->update_entry(5);
  EXPECT_FALSE(entry->has_subscriber(5));
  EXPECT_EQ(*entry->group("g"), std::vector<uint64_t>{5});
}

// A peer's subscription through the membership server: one place in the channel, moved between
// the direct set and the groups; the peer's list names the channel once.
TEST(ChannelRoster, InsertKeepsOnePlacePerPeerAndChannel) {
  ChannelRoster roster;
  const auto chat = name("chat");
  const auto news = name("news");
  roster.insert(7, chat, std::nullopt);
  // Passing a group name places the peer in that group instead of the direct set.
  roster.insert(8, chat, "g");
  auto entry = roster.entry("chat");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->subscribers(), std::vector<uint64_t>{7});
  const auto g = entry->group("g");
  EXPECT_EQ(*g, std::vector<uint64_t>{8});

  roster.insert(8, chat, "g");  // the same place again: the group list is not replaced
  EXPECT_EQ(entry->group("g"), g);

  roster.insert(7, chat, "g");  // moves 7 from the direct set into the group
  EXPECT_FALSE(entry->has_subscriber(7));
  // A peer moved into a group is appended at its end.
  EXPECT_EQ(*entry->group("g"), (std::vector<uint64_t>{8, 7}));
  roster.insert(7, chat, "h");  // and on to another group
  EXPECT_EQ(*entry->group("g"), std::vector<uint64_t>{8});
  EXPECT_EQ(*entry->group("h"), std::vector<uint64_t>{7});
  roster.insert(8, chat, std::nullopt);  // back to the direct set: the emptied group goes
  EXPECT_EQ(entry->group("g"), nullptr);
  EXPECT_EQ(entry->subscribers(), std::vector<uint64_t>{8});

  // However often peer 7 moved, its list holds chat once, under kPeerSubscriptionHandle.
  EXPECT_EQ(roster.subscriptions_of(7), (std::vector<Subscription>{Subscription{chat, kPeerSubscriptionHandle}}));
  roster.insert(7, news, std::nullopt);
  EXPECT_EQ(roster.channel_count(7), 2u);
  EXPECT_TRUE(roster.holds(7, "news"));
  EXPECT_FALSE(roster.holds(8, "news"));
  // A peer the roster has never seen holds no channels.
  EXPECT_EQ(roster.channel_count(9), 0u);

  roster.remove(Subscription{chat, kPeerSubscriptionHandle}, 7);
  // Peer 7 was the only member of "h", so removing it removes the group. Its news subscription
  // remains.
  EXPECT_EQ(entry->group("h"), nullptr);
  EXPECT_FALSE(roster.holds(7, "chat"));
  EXPECT_EQ(roster.channel_count(7), 1u);
}

// What one request changes costs the same at the tables' limits: with 16,384 members in one
// group of the channel and 1,024 subscriptions held by the peer, moving a member between groups
// or dropping a subscription moves at most one list entry, and the lists stay right.
TEST(ChannelRoster, ARequestMovesAtMostOneListEntryAtTheLimits) {
  constexpr uint64_t kMembers = 16'384;
  constexpr uint64_t kHeld = 1'024;
  constexpr uint64_t kFirst = 100'000;
  ChannelRoster roster;
  const auto q = name("q");
  // All 16,384 members start in group "a", and the move counter starts at zero.
  for (uint64_t p = 0; p < kMembers; ++p) roster.insert(kFirst + p, q, "a");
  auto entry = roster.entry("q");
  ASSERT_TRUE(entry);
  ASSERT_EQ(entry->members_moved(), 0u);

  for (uint64_t i = 0; i < 100; ++i) roster.insert(kFirst + 2 * i, q, "b");  // out of "a", into "b"
  // Each of the 100 moves shifts at most one list entry, however large the group.
  EXPECT_LE(entry->members_moved(), 100u);
  for (uint64_t i = 0; i < 100; ++i) roster.insert(kFirst + 2 * i, q, "b");  // already there
  // Repeating a move into the group a peer is already in moves nothing, so the count stays at 100
  // or below.
  EXPECT_LE(entry->members_moved(), 100u);
  std::vector<uint64_t> in_a = *entry->group("a");
  std::vector<uint64_t> in_b = *entry->group("b");
  // Both lists are sorted before comparing, because removal by moving the last entry changes list
  // order.
  std::sort(in_a.begin(), in_a.end());
  std::sort(in_b.begin(), in_b.end());
  std::vector<uint64_t> want_a, want_b;
  // The even offsets below 200, 100 peers in all, are expected in "b"; every other peer stays in
  // "a".
  for (uint64_t p = 0; p < kMembers; ++p) (p % 2 == 0 && p < 200 ? want_b : want_a).push_back(kFirst + p);
  EXPECT_EQ(in_a, want_a);
  EXPECT_EQ(in_b, want_b);

  // Peer 7 takes 1,024 direct subscriptions.
  for (uint64_t c = 0; c < kHeld; ++c) roster.insert(7, name("c" + std::to_string(c)), std::nullopt);
  EXPECT_TRUE(roster.holds(7, "c1023"));
  roster.insert(7, name("c1023"), std::nullopt);  // held: nothing changes
  EXPECT_EQ(roster.channel_count(7), kHeld);
  for (uint64_t c = 0; c < 100; ++c) roster.remove(Subscription{name("c" + std::to_string(c)), kPeerSubscriptionHandle}, 7);
  // Each removal moves at most one entry of the peer's list.
  EXPECT_LE(roster.subscriptions_moved(), 100u);
  EXPECT_EQ(roster.channel_count(7), kHeld - 100);
  EXPECT_FALSE(roster.holds(7, "c99"));
  EXPECT_TRUE(roster.holds(7, "c100"));
  std::vector<std::string> held;
  // Sorted, since the order of the peer's list changes as entries are removed.
  for (const Subscription& s : roster.subscriptions_of(7)) held.push_back(s.channel.str());
  std::sort(held.begin(), held.end());
  std::vector<std::string> want;
  for (uint64_t c = 100; c < kHeld; ++c) want.push_back("c" + std::to_string(c));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(held, want);
}

TEST(ChannelRoster, ConcurrentSubscribersOfOneChannelLoseNoEntry) {
  ChannelRoster roster;
  const auto chat = name("chat");
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  for (uint64_t peer = 1; peer <= 4; ++peer) {
    // Each thread repeatedly subscribes and unsubscribes its own peer on the shared channel, using
    // the peer id as the handle.
    threads.emplace_back([&, peer] {
      for (int i = 0; i < kRounds; ++i) {
        roster.subscribe(peer, chat, peer);
        // While this peer is subscribed the entry must exist and list it.
        auto entry = roster.entry("chat");
        // While another thread empties or recreates the entry, this peer's placement must never be
        // lost.
        if (!entry || !entry->has_subscriber(peer)) ADD_FAILURE() << "lost subscription of " << peer;
        roster.remove(Subscription{chat, peer}, peer);
      }
      // Each thread finishes subscribed, so all four peers should be present at the end.
      roster.subscribe(peer, chat, peer);
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(roster.entry("chat"));
  EXPECT_EQ(roster.entry("chat")->subscribers(), (std::vector<uint64_t>{1, 2, 3, 4}));
  // Removing all four subscribers empties the channel, so no entries remain.
  for (uint64_t peer = 1; peer <= 4; ++peer) roster.remove(Subscription{chat, peer}, peer);
  EXPECT_EQ(roster.channel_count(), 0u);
}

}  // namespace
}  // namespace qel::channel

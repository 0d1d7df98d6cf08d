// The console's daemon event sink: events re-packed for the runtime, offered without waiting,
// dropped and counted when the source channel is full or closed.

#include "drox/src/event_sink.hpp"

#include <gtest/gtest.h>

#include <variant>

namespace qel::drox {
inline namespace QEL_TEST_LOCAL {

// Builds a Started event with the given origin and a fixed name.
grivix::DaemonLifecycleEvent started(uint64_t origin) {
  grivix::DaemonLifecycleEvent e;
  e.kind = grivix::DaemonEventKind::Started;
  e.origin = origin;
  e.name = "svc";
  return e;
}

TEST(DroxEventSink, AFullChannelDropsAndCountsAndTheNextEventAfterADrainIsDelivered) {
  // Capacity 2: events 1 and 2 fill the channel, and event 3 is dropped without waiting and
  // counted.
  auto [tx, rx] = runtime::mpsc::channel<grivix::GrivixEvent>(2);
  DroxEventSink sink(tx);
  sink.on_event(started(1));
  sink.on_event(started(2));
  sink.on_event(started(3));  // full
  EXPECT_EQ(sink.dropped(), 1u);

  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  const auto& d = std::get<grivix::GrivixEvent::DaemonEvent>(first->body);
  // The origin arrives as id, and delivery is first in, first out.
  EXPECT_EQ(d.id, 1u);
  EXPECT_EQ(d.name, "svc");
  // One receive freed a slot, so event 4 is accepted and the drop count stays at 1.
  sink.on_event(started(4));
  EXPECT_EQ(sink.dropped(), 1u);
  ASSERT_TRUE(rx.try_recv());
  // The second receive yields event 2, and the third yields event 4; event 3 never arrives.
  auto last = rx.try_recv();
  ASSERT_TRUE(last);
  EXPECT_EQ(std::get<grivix::GrivixEvent::DaemonEvent>(last->body).id, 4u);

  // Once the receiver is closed, a send fails and is counted as a drop like a full channel,
  // bringing the count to 2.
  rx.close();
  sink.on_event(started(5));  // closed
  EXPECT_EQ(sink.dropped(), 2u);
}

TEST(DroxEventSink, EveryKindKeepsItsFieldsAndHealthTextsBecomeHealth) {
  grivix::DaemonLifecycleEvent e;
  e.kind = grivix::DaemonEventKind::RestartCount;
  e.origin = 0xABCD;
  e.name = "worker";
  e.at = MonoTime(std::chrono::seconds(5));
  e.restart_count = 3;
  // daemon_event_of is the conversion the sink applies, called here directly.
  auto out = std::get<grivix::GrivixEvent::DaemonEvent>(daemon_event_of(e).body);
  EXPECT_EQ(out.kind, grivix::DaemonEventKind::RestartCount);
  EXPECT_EQ(out.id, 0xABCDu);
  EXPECT_EQ(out.name, "worker");
  EXPECT_EQ(out.at, e.at);
  EXPECT_EQ(out.restart_count, 3u);
  // A RestartCount event carries no health text, so the converted health stays empty.
  EXPECT_FALSE(out.health.has_value());

  struct Case {
    const char* text;
    grivix::DaemonHealth health;
  };
  // "healthy" and "unreachable" map to their own variants. Any other text becomes Degraded,
  // carrying the text itself.
  for (const Case& c : {Case{"healthy", {grivix::DaemonHealth::Healthy{}}},
                        Case{"unreachable", {grivix::DaemonHealth::Unreachable{}}},
                        Case{"slow disk", {grivix::DaemonHealth::Degraded{"slow disk"}}}}) {
    e.kind = grivix::DaemonEventKind::Health;
    e.health = c.text;
    EXPECT_EQ(std::get<grivix::GrivixEvent::DaemonEvent>(daemon_event_of(e).body).health, c.health) << c.text;
  }
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::drox

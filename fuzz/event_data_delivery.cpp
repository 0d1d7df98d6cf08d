// Event data (subprotocol 0) as a node receives it: one packet's events on the subnet control
// stream, a stream with its own sink, a blob-transfer stream or any other stream, under a channel
// with subscribers, one without, or none. On the control stream every event is applied as a signed
// subnet control record of a node configured with the test authority and a second one, whose
// admissions and gateway memberships the floors can revoke.
//
// Checks: the control records are applied exactly as applying the same events one by one to a
// second copy of the tables does, and after each: a record kept is stored as sent, a refused one
// changes nothing, a risen subnet floor leaves no admission of its authority admitted before the
// rise, a risen subject floor none it revokes; events off the control stream change no subnet
// table. The events reach exactly who the routing rules name (subscribers by address, the stream's
// sink, the shard queue), with their bytes.
//
// Input: a route byte (bits 0-1 the stream: control, sink, blob transfer, another one; bits 2-3 the
// channel: with subscribers 10, 11, 11; without subscribers; none; bit 4 sender 0 (unknown); bit 5
// the wall clock a day after the fixtures' time), then at most 32 events, each a kind byte: 0 raw
// bytes (a piece), 1-5 a descriptor, gateway advertisement, export policy, subnet floor or subject
// floor record built from the input and signed (fuzz/support/subnet_fixture.hpp); the events end
// at the ninth record.
#include "fuzz/support/at_input_end.hpp"
#include "fuzz/support/delivery_node.hpp"
#include "fuzz/support/subnet_fixture.hpp"
#include "src/adapter/qel/identity/owner_cert.hpp"
#include "src/adapter/qel/mesh/core/subprotocol_ids.hpp"
#include "src/adapter/qel/mesh/delivery/event_delivery.hpp"
#include "src/adapter/qel/mesh/delivery/subnet_control.hpp"
#include "src/adapter/qel/subnet/admission.hpp"
#include "src/adapter/qel/subnet/auth_message.hpp"
#include "tests/subnet/fixtures.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <tuple>
#include <variant>
#include <vector>

inline namespace QEL_TEST_LOCAL {

using namespace qel;
using namespace qel::mesh;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kControlStream = 0x5C0;
constexpr uint64_t kSinkStream = 0x51;
constexpr uint64_t kOtherStream = 0x4242;
constexpr uint64_t kBlobStream = (uint64_t{1} << 61) | 9;
constexpr uint16_t kSubscribed = 0x77;
constexpr uint16_t kNoSubscribers = 0x78;
constexpr uint16_t kNoChannel = 0x79;
constexpr uint16_t kShards = 4;
constexpr std::size_t kMaxEvents = 32;
// Signed records per input: each costs a signing and two verifications (delivery and its shadow),
// which is most of an input's time; eight give every order of both floor kinds of both
// authorities around the records they revoke.
constexpr std::size_t kMaxRecords = 8;
constexpr std::array<uint64_t, 3> kSubscriberIds = {10, 11, 11};

const subnet::AuthorityId& other_authority() {
  static const subnet::AuthorityId id = fuzzing::bytes32(0xB2);
  return id;
}
const wire::Ed25519SigningKey& other_root() {
  static const auto k = fuzzing::key_of(0x55);
  return k;
}
const wire::Ed25519SigningKey& stranger_key() {
  static const auto k = fuzzing::key_of(0x66);
  return k;
}

struct Recorded {
  uint64_t id = 0;  // subscriber, or 0 for the stream sink
  Bytes event;
  uint64_t sender = 0;
};

struct RecordingEventSink final : SubscriberSink, StreamSink {
  void deliver(const SubscriberDelivery& d) override {
    std::lock_guard lock(mu);
    got.push_back(Recorded{d.subscriber_id, Bytes(d.event.span().begin(), d.event.span().end()), d.sender});
  }
  void deliver(const StreamDelivery& d) override {
    if (d.stream_id != kSinkStream) __builtin_trap();
    std::lock_guard lock(mu);
    got.push_back(Recorded{0, Bytes(d.event.span().begin(), d.event.span().end()), d.sender});
  }
  std::mutex mu;
  std::vector<Recorded> got;
};

// The admissions and gateway memberships every input starts with: admissions at floor change
// counts 0..3, of both authorities and two subjects, and gateway memberships with credentials 0..5
// in two subnets, for the floors to revoke.
void fill_revocable(const subnet::SubnetTables& t) {
  uint64_t node = 1;
  for (const auto* authority : {&fuzzing::authority_id(), &other_authority()}) {
    for (uint64_t count = 0; count < 4; ++count) {
      subnet::SubnetAdmission a;
      a.authority_id = *authority;
      a.subject = count % 2 ? fuzzing::requester_subject() : fuzzing::bytes32(0x51);
      a.floor_change_count = count;
      a.requested_subnet = subnet::SubnetId::from_levels(10, 20);
      a.credential_subnet = subnet::SubnetId::from_levels(10);
      a.topology_epoch = fuzzing::kEpoch;
      a.generation = static_cast<uint32_t>(count);
      a.requested_rights = static_cast<uint8_t>(1 + count);
      t.admitted->insert_or_assign(node++, a);
    }
  }
  for (uint64_t credential = 0; credential < 6; ++credential) {
    const auto subnet = credential % 2 ? subnet::SubnetId::from_levels(10) : subnet::SubnetId::from_levels(10, 20);
    t.gateway_memberships->insert(credential, subnet::GatewayMembership{subnet, fuzzing::requester_subject(), credential});
  }
}
constexpr std::size_t kRevocableAdmissions = 8;
constexpr std::size_t kRevocableMemberships = 6;

// Subnet tables of a node configured with the test authority and the second one, holding what
// `fill_revocable` puts there. Kept across inputs: `reset` returns them to that state through the
// tables' own operations, keeping each map (and its hash key) that holds the fixed entries, so a
// reset allocates exactly what it frees and libFuzzer sees no growth to re-run an input for.
struct RevocableSubnets {
  subnet::SubnetTables tables = subnet::SubnetTables::create(
      nullptr, {fuzzing::test_authority(), subnet::testing::authority_of(other_authority(), {other_root().public_key()})},
      {}, std::make_shared<subnet::AdmissionRateLimiter>(64, 8, 1));

  RevocableSubnets() { fill_revocable(tables); }

  // What control records write, emptied: floors and records made anew (an empty table allocates
  // less than the one it replaces frees), the admissions emptied and refilled in place, and the
  // memberships, which the floors only ever remove, put back. Delivery writes nothing else here.
  void reset() {
    tables.floors = std::make_shared<subnet::SubnetFloors>();
    tables.control_records = std::make_shared<subnet::SubnetControlRecords>();
    tables.admitted->for_each_shard_write([](auto& shard) { shard.clear(); });
    fill_revocable(tables);
    if (tables.admitted->size() != kRevocableAdmissions || tables.gateway_memberships->size() != kRevocableMemberships) {
      __builtin_trap();  // something added entries the reset does not know of
    }
  }
};

// What the checks compare between two states of the tables.
auto fingerprint(const subnet::SubnetTables& t) {
  return std::make_tuple(t.control_records->descriptors.size(), t.control_records->advertisements.size(),
                         t.control_records->export_policies.size(), t.admitted->size(), t.gateway_memberships->size(),
                         subnet::floor_change_count(*t.floors, fuzzing::authority_id()),
                         subnet::floor_change_count(*t.floors, other_authority()));
}

// An event and what the fixture knows of its signature: a record it built and signed whole carries a
// valid one; a piece of raw input or a record whose signature it broke may carry anything.
struct Event {
  wire::SharedBytes bytes;
  bool signed_whole = false;
};

// A record of kind 1..5 with fields from the input, signed; flags choose the authority, the epoch,
// the signer and a broken signature.
Event built_record(fuzzing::FuzzInput& in, uint8_t kind) {
  using namespace qel::subnet;
  const uint8_t flags = in.u8();
  SubnetRecordHeader h;
  h.authority_id = (flags & 1) ? other_authority() : (flags & 2) ? in.bytes<32>() : fuzzing::authority_id();
  // One read per statement: the order of reads within an expression is the compiler's.
  const uint8_t subnet_pick = in.u8();
  h.subnet = fuzzing::subnet_of(subnet_pick, in.le<uint32_t>());
  h.topology_epoch = (flags & 4) ? in.le<uint32_t>() : fuzzing::kEpoch;
  const wire::Ed25519SigningKey& key = (flags & 8) ? stranger_key() : (flags & 1) ? other_root() : fuzzing::root_key();
  uint64_t not_before = fuzzing::kT0 - in.le<uint16_t>();
  if (flags & 0x10) not_before += in.le<uint32_t>();
  const uint64_t not_after = fuzzing::kT0 + in.le<uint32_t>();
  const auto with_header = [&](auto r) {
    static_cast<SubnetRecordHeader&>(r) = h;
    return r;
  };
  SubnetAuthMessage m;
  switch (kind) {
    case 1: {
      auto r = with_header(SubnetDescriptor{});
      r.body = in.bytes<16>();
      m = fuzzing::memo_signed_record(r, key);
      break;
    }
    case 2: {
      auto r = with_header(GatewayAdvertisement{});
      r.body_first = in.bytes<16>();
      r.not_before = not_before;
      r.not_after = not_after;
      m = fuzzing::memo_signed_record(r, key);
      break;
    }
    case 3: {
      auto r = with_header(ExportPolicy{});
      const uint8_t n = in.u8() % (kExportPolicyMaxEntries + 1);
      for (uint8_t i = 0; i < n; ++i) r.entries.push_back(in.le<uint64_t>());
      r.policy_value = in.le<uint64_t>();
      r.not_before = not_before;
      r.not_after = not_after;
      m = fuzzing::memo_signed_record(r, key);
      break;
    }
    case 4: {
      auto r = with_header(SubnetFloorRecord{});
      r.sequence = in.u8();
      r.floor = in.u8();
      m = fuzzing::memo_signed_record(r, key);
      break;
    }
    default: {
      auto r = with_header(SubjectFloorRecord{});
      r.subject = (flags & 0x40) ? fuzzing::bytes32(0x51) : fuzzing::requester_subject();
      r.rights = fuzzing::rights_of(in.u8());
      r.sequence = in.u8();
      r.floor = in.u8();
      m = fuzzing::memo_signed_record(r, key);
      break;
    }
  }
  Bytes bytes = encode_subnet_auth_message(m);
  const bool broken = (flags & 0x20) != 0;
  if (broken) bytes.back() ^= 1;  // the last byte is the signature's
  return Event{wire::SharedBytes::copy_of(bytes), !broken};
}

// Whether a record with this outcome may have written to the tables: kept, a floor raised, or a
// floor record that raised nothing but may still have been stored (a first one, or a subject
// floor's larger sequence). The refusals come before any write.
bool may_have_written(SubnetControlOutcome outcome) {
  using Outcome = SubnetControlOutcome;
  switch (outcome) {
    case Outcome::Undecodable:
    case Outcome::UnknownAuthority:
    case Outcome::ForeignSigner:
    case Outcome::BadSignature:
    case Outcome::OutsideWindow:
    case Outcome::FloorRefused: return false;
    default: return true;
  }
}

// Applies one control record to `t` and checks what its outcome promises; returns the outcome.
SubnetControlOutcome apply_checked(const Event& e, const subnet::SubnetTables& t, uint64_t now) {
  using Outcome = SubnetControlOutcome;
  const std::span<const uint8_t> event = e.bytes.span();
  const auto before = fingerprint(t);
  const Outcome outcome = apply_subnet_control_message(event, t, nullptr, now);
  const auto decoded = subnet::decode_subnet_auth_message(event);
  // Whether a record taken in carries a valid signature: known for one the fixture signed whole and
  // that decodes to what it signed (it encodes back to the same bytes), verified for anything else.
  const auto validly_signed = [&] {
    if (e.signed_whole) {
      const Bytes again = subnet::encode_subnet_auth_message(*decoded);
      if (std::equal(again.begin(), again.end(), event.begin(), event.end())) return true;
    }
    return subnet::subnet_record_signature_valid(*decoded);
  };
  switch (outcome) {
    case Outcome::Stored: {
      if (!decoded) __builtin_trap();
      const auto key = subnet::subnet_record_key(subnet::subnet_record_header(*decoded));
      const bool kept = std::visit(
          [&](const auto& r) {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, subnet::SubnetDescriptor>) return t.control_records->descriptors.get(key) == r;
            if constexpr (std::is_same_v<R, subnet::GatewayAdvertisement>) return t.control_records->advertisements.get(key) == r;
            if constexpr (std::is_same_v<R, subnet::ExportPolicy>) return t.control_records->export_policies.get(key) == r;
            return false;
          },
          *decoded);
      if (!kept || !validly_signed()) __builtin_trap();
      break;
    }
    case Outcome::FloorApplied: {
      if (!decoded || !validly_signed()) __builtin_trap();
      const auto& h = subnet::subnet_record_header(*decoded);
      const uint64_t count = subnet::floor_change_count(*t.floors, h.authority_id);
      const auto* subject = std::get_if<subnet::SubjectFloorRecord>(&*decoded);
      if (!subject) {
        // A subnet floor rose: the authority's change count with it, and every admission of the
        // authority from before went.
        const uint64_t was = h.authority_id == fuzzing::authority_id() ? std::get<5>(before) : std::get<6>(before);
        if (count != was + 1) __builtin_trap();
      }
      t.admitted->for_each([&](const auto&, const subnet::SubnetAdmission& a) {
        if (a.authority_id != h.authority_id) return;
        if (!subject && a.floor_change_count < count) __builtin_trap();
        if (subject && a.subject == subject->subject &&
            subnet::admission_revoked_by_subject_floor(a, h.authority_id, subject->subject, *t.floors)) {
          __builtin_trap();
        }
      });
      break;
    }
    case Outcome::FloorNotPersisted:
      __builtin_trap();  // no store: nothing to fail
    default:
      if (fingerprint(t) != before) __builtin_trap();
      break;
  }
  return outcome;
}

struct EventDataTarget {
  fuzzing::DeliveryNode node;
  DeliveryRefs refs = node.refs;
  std::shared_ptr<RecordingEventSink> sink = std::make_shared<RecordingEventSink>();
  std::shared_ptr<wire::PeerSession> session = std::make_shared<wire::PeerSession>(
      wire::SessionKeys{}, wire::PeerAddr::direct(wire::SocketAddr::v4({127, 0, 0, 2}, 9000)), 2, false, 0, node.clock);

  // The subnet tables delivery writes and their shadow copy. An input whose records may have
  // written to them resets both as it ends; one whose records were all refused (the checks below
  // hold refusals and other streams to changing nothing) leaves them to the next one as they are.
  RevocableSubnets subnets;
  RevocableSubnets shadow;
  bool changed = false;

  void reset_subnets() {
    if (!changed) return;
    subnets.reset();
    shadow.reset();
    changed = false;
  }

  EventDataTarget() {
    refs.settings.subnet_control_stream = kControlStream;
    refs.settings.shard_count = kShards;
    std::vector<ChannelSubscriber> subscribers;
    for (const uint64_t id : kSubscriberIds) subscribers.push_back(ChannelSubscriber{id, sink});
    refs.delivery.subscribers->insert_or_assign(kSubscribed, subscribers);
    refs.delivery.subscribers->insert_or_assign(kNoSubscribers, std::vector<ChannelSubscriber>{});
    refs.delivery.stream_sinks->insert_or_assign(kSinkStream, sink);
  }
};

// Which of the fixture's subscribers an event of the subscribed channel reaches, in order.
std::vector<uint64_t> expected_subscribers(std::span<const uint8_t> event) {
  const ChannelEventTarget target = channel_event_target(event);
  std::vector<uint64_t> out;
  if (target.kind == ChannelEventTarget::Kind::Everyone) return {kSubscriberIds.begin(), kSubscriberIds.end()};
  if (target.kind == ChannelEventTarget::Kind::One &&
      std::count(kSubscriberIds.begin(), kSubscriberIds.end(), target.subscriber) == 1) {
    out.push_back(target.subscriber);
  }
  return out;
}

}  // namespace QEL_TEST_LOCAL

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static EventDataTarget* t = new EventDataTarget();
  // What the sink recorded goes as the input ends, with the tables an input changed.
  const fuzzing::AtInputEnd ready{[&] {
    t->sink->got.clear();
    t->reset_subnets();
  }};
  fuzzing::FuzzInput in(data, size);
  const uint8_t route = in.u8();
  wire::PacketHeader header;
  header.stream_id = std::array<uint64_t, 4>{kControlStream, kSinkStream, kBlobStream, kOtherStream}[route & 3];
  header.delivery_key = std::array<uint16_t, 4>{kSubscribed, kNoSubscribers, kNoChannel, kNoChannel}[(route >> 2) & 3];
  header.sequence = 5;
  const uint64_t sender = (route & 0x10) ? 0 : fuzzing::kDeliveryPeer;
  t->node.clock.set_wall(WallTime(std::chrono::seconds(fuzzing::kT0 + ((route & 0x20) ? 86'400 : 0))));
  const uint64_t now = identity::unix_seconds(t->node.clock.wall());

  std::vector<Event> built;
  std::vector<wire::SharedBytes> events;
  std::size_t records = 0;
  while (!in.empty() && events.size() < kMaxEvents) {
    const uint8_t kind = in.u8() % 6;
    if (kind != 0 && records++ == kMaxRecords) break;
    built.push_back(kind == 0 ? Event{wire::SharedBytes::copy_of(in.piece())} : built_record(in, kind));
    events.push_back(built.back().bytes);
  }

  // The same records applied one by one to a copy of the tables, each checked.
  DeliveryRefs refs = t->refs;
  refs.subnets = t->subnets.tables;
  const subnet::SubnetTables& shadow = t->shadow.tables;
  const auto untouched = fingerprint(shadow);
  if (header.stream_id == kControlStream) {
    for (const Event& e : built) t->changed |= may_have_written(apply_checked(e, shadow, now));
  }
  const uint64_t dropped_before = refs.delivery.shards->dropped();

  deliver_event_data(header, events, sender, *t->session, refs);

  if (fingerprint(refs.subnets) != fingerprint(shadow)) __builtin_trap();
  if (header.stream_id != kControlStream && fingerprint(refs.subnets) != untouched) __builtin_trap();

  // Where the events went.
  std::vector<Recorded> expected;
  std::size_t queued = 0;
  if (!events.empty()) {
    if (header.delivery_key == kSubscribed) {
      if (sender != 0) {
        for (const wire::SharedBytes& e : events) {
          for (const uint64_t id : expected_subscribers(e.span())) {
            expected.push_back(Recorded{id, Bytes(e.span().begin(), e.span().end()), sender});
          }
        }
      }
    } else if (header.delivery_key == kNoSubscribers || is_blob_transfer_stream(header.stream_id)) {
    } else if (header.stream_id == kSinkStream) {
      for (const wire::SharedBytes& e : events) expected.push_back(Recorded{0, Bytes(e.span().begin(), e.span().end()), sender});
    } else {
      queued = events.size();
    }
  }
  const auto& got = t->sink->got;
  if (got.size() != expected.size()) __builtin_trap();
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (got[i].id != expected[i].id || got[i].event != expected[i].event || got[i].sender != expected[i].sender) {
      __builtin_trap();
    }
  }
  std::size_t taken = 0;
  for (uint16_t shard = 0; shard < kShards; ++shard) {
    while (const auto entry = refs.delivery.shards->pop(shard)) {
      if (shard != shard_index(header.stream_id, kShards) || entry->sequence != header.sequence ||
          entry->position >= events.size()) {
        __builtin_trap();
      }
      const auto queued_bytes = entry->event.span();
      const auto sent_bytes = events[entry->position].span();
      if (!std::equal(queued_bytes.begin(), queued_bytes.end(), sent_bytes.begin(), sent_bytes.end())) __builtin_trap();
      ++taken;
    }
  }
  if (taken + (refs.delivery.shards->dropped() - dropped_before) != queued) __builtin_trap();
  return 0;
}

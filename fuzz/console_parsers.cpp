// The console's parsers of text it did not write: the duration an operator types into the freeze
// and drain boxes, and daemon names as peers report them, which the group view splits into a base
// name and a "#replica", "#standby" or "#fork@<seq>" suffix. Nothing may crash, and:
// - a duration that parses parses to the same value with white space around it, and its whole
//   seconds written back as "<n>s" parse to the same value;
// - a fork sequence that parses is the text's digits (an optional "+", leading zeros aside);
// - every daemon lands in exactly one group, members ascend by id, groups come in kind then name
//   order, a grouped name has no "#" in its base, and every label and lineage text renders.
//
// Input: up to 64 steps, each an op byte and a piece. Op bit 0 clear: the piece is a typed
// duration; set: a daemon named by the piece, with id op >> 1. Every piece is also read as a fork
// sequence.

#include "drox/src/duration.hpp"
#include "drox/src/group_view.hpp"
#include "fuzz/support/fuzz_input.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

inline namespace QEL_TEST_LOCAL {

using namespace qel;

void check_duration(std::string_view text) {
  const auto parsed = drox::parse_duration(text);
  const auto padded = drox::parse_duration(" \t" + std::string(text) + "\u3000 ");
  if (parsed.ok() != padded.ok()) __builtin_trap();
  if (!parsed) {
    if (parsed.error().empty()) __builtin_trap();
    return;
  }
  if (*padded != *parsed) __builtin_trap();
  const uint64_t secs = parsed->secs();
  const auto again = drox::parse_duration(std::to_string(secs) + "s");
  if (!again || *again != *parsed) __builtin_trap();
  (void)drox::duration_text(secs);
}

void check_fork_seq(std::string_view text) {
  const auto seq = drox::parse_fork_seq(text);
  if (!seq) return;
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  if (std::to_string(*seq) != digits) __builtin_trap();
}

int group_rank(drox::GroupKind kind) {
  switch (kind) {
    case drox::GroupKind::Standalone: return 0;
    case drox::GroupKind::Replica: return 1;
    case drox::GroupKind::Fork: return 2;
    case drox::GroupKind::Standby: return 3;
  }
  return 4;
}

void check_groups(const drox::DaemonMap& daemons) {
  const auto view = drox::group_view(daemons);
  size_t members = 0;
  for (size_t g = 0; g < view.size(); ++g) {
    const auto& group = view[g];
    if (group.members.empty()) __builtin_trap();
    if (group.kind != drox::GroupKind::Standalone && group.name.find('#') != std::string::npos) __builtin_trap();
    if (g > 0) {
      const auto& before = view[g - 1];
      if (group_rank(before.kind) > group_rank(group.kind)) __builtin_trap();
      if (group_rank(before.kind) == group_rank(group.kind) && before.name > group.name) __builtin_trap();
    }
    for (size_t m = 0; m < group.members.size(); ++m) {
      const auto& member = group.members[m];
      if (member.daemon == nullptr) __builtin_trap();
      if (m > 0 && group.members[m - 1].id > member.id) __builtin_trap();
      (void)drox::member_role_text(member);
      (void)drox::group_member_role_label(member.role, member.index, group.kind, group.fork_seq);
      (void)drox::group_member_role_span(view, member.id);
    }
    members += group.members.size();
    (void)drox::group_lineage_text(group);
  }
  if (members != daemons.size()) __builtin_trap();
}

}  // namespace QEL_TEST_LOCAL

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzzing::FuzzInput in(data, size);
  drox::DaemonMap daemons;
  for (int step = 0; step < 64 && !in.empty(); ++step) {
    const uint8_t op = in.u8();
    const auto piece = in.piece();
    const std::string text(piece.begin(), piece.end());
    check_fork_seq(text);
    if (op & 1) {
      grivix::DaemonView view;
      view.name = text;
      daemons.insert_or_assign(grivix::DaemonKey{text, static_cast<uint64_t>(op >> 1)}, view);
    } else {
      check_duration(text);
    }
  }
  check_groups(daemons);
  return 0;
}

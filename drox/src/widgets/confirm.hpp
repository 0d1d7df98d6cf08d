#pragma once
// The confirmation box of a staged verb. An administrative verb gets a 72 × 12 amber box with a
// headline and what the verb does; an ICE verb a 72 × 18 red box that adds the blast radius its
// simulation gave (counts, drain delay, stability change, the first three warnings). Each size is
// shrunk to the frame less 2 when smaller and the box is centred; lines that do not fit their band
// are not drawn.

#include "drox/src/action_record.hpp"
#include "drox/src/widgets/buffer.hpp"
#include "drox/src/widgets/rect.hpp"
#include "src/adapter/qel/grivix/blast_radius.hpp"

#include <string>
#include <vector>

namespace qel::drox::widgets {

// The verb's headline ("cordon node {label}", "ICE  freeze cluster  ·  ttl {}s", ...).
std::string confirm_headline(const ActionRecord& action);
// The verb's explanation, one text per line.
std::vector<std::string> confirm_explanation(const ActionRecord& action);
// A blast-radius warning as the operator reads it, ids in lowercase hexadecimal.
std::string warning_text(const grivix::BlastWarning& warning);

void render_confirm(Buffer& buf, const Rect& area, const ActionRecord& action);

}  // namespace qel::drox::widgets

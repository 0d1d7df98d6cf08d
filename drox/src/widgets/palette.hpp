#pragma once
// The console's colour roles: 24-bit foreground colours on the terminal's own background.

#include "drox/src/widgets/style.hpp"

namespace qel::drox::widgets::palette {

inline constexpr Color kBorder = Color::rgb(50, 50, 50);    // block borders, the rule under the tab bar
inline constexpr Color kDim = Color::rgb(90, 90, 90);       // separators, inactive keys, hints
inline constexpr Color kMuted = Color::rgb(140, 140, 140);  // secondary text
inline constexpr Color kText = Color::rgb(220, 220, 220);   // primary text and counts
inline constexpr Color kTitle = Color::rgb(186, 255, 90);   // titles, names, the status message
inline constexpr Color kAccent = Color::rgb(154, 255, 0);   // healthy counts, active keys
inline constexpr Color kWarn = Color::rgb(255, 184, 0);     // degraded, backing off, the cluster name
inline constexpr Color kInfo = Color::rgb(0, 220, 220);     // transitional maintenance states
inline constexpr Color kAlert = Color::rgb(255, 64, 64);    // unreachable, crash looping, failures, ICE

// The named styles: a role's colour, bold where the name says so.
inline constexpr Style dim{.fg = kDim};
inline constexpr Style muted{.fg = kMuted};
inline constexpr Style text{.fg = kText};
inline constexpr Style border{.fg = kBorder};
inline constexpr Style title{.fg = kTitle};
inline constexpr Style title_bold{.fg = kTitle, .bold = true};
inline constexpr Style accent{.fg = kAccent};
inline constexpr Style warn{.fg = kWarn};
inline constexpr Style info{.fg = kInfo};
inline constexpr Style alert{.fg = kAlert};
inline constexpr Style alert_bold{.fg = kAlert, .bold = true};

}  // namespace qel::drox::widgets::palette

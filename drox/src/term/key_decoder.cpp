/*
 * Turns bytes into keys by asking `next_step` what the front of the held bytes is: a key and its
 * length, bytes to drop, a need for more bytes, or the paste start marker. `decode` applies the
 * steps in order, erases what they used and keeps any unfinished tail in `held_` for the next
 * feed. With `final` set by `flush`, every step decides instead of waiting. After a paste start,
 * `take_paste` discards text until the end marker, and decoding then resumes on what follows. CSI
 * and SS3 parameters go through `parse_params` and are mapped to keys and modifier flags.
 */
#include "drox/src/term/key_decoder.hpp"

#include "drox/src/term/sequences.hpp"

#include <algorithm>
#include <array>
#include <optional>

namespace qel::drox::term {
namespace {

constexpr uint8_t kEsc = 0x1B;

// What one step of decoding found at the front of the bytes.
struct Step {
  enum class Kind { Key, Skip, NeedMore, PasteStart };
  Kind kind = Kind::Skip;
  // The number of bytes the step consumes. NeedMore consumes none.
  size_t used = 0;
  Key key;
};

Step key_step(Key key, size_t used) { return {Step::Kind::Key, used, key}; }
Step skip_step(size_t used) { return {Step::Kind::Skip, used, {}}; }
Step need_more() { return {Step::Kind::NeedMore, 0, {}}; }

uint8_t byte_at(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

// Modifier flags from an xterm modifier parameter (1 + flags; 0 when absent).
uint8_t modifier_flags(uint32_t param) {
  if (param == 0) return mods::kNone;
  // The parameter is 1 plus the flags, so 5 gives Ctrl (4), 3 gives Alt, 2 gives Shift and 9 gives
  // Super. Only the low four bits are kept.
  return static_cast<uint8_t>((param - 1) & 0x0F);
}

bool is_key_character(uint32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;  // C0, DEL, C1
  if (c >= 0xD800 && c <= 0xDFFF) return false;              // surrogates
  if (c >= 0xE000 && c <= 0xF8FF) return false;              // private use: extended reports' keypad and media keys
  return c <= 0x10FFFF;
}

// The key of a code in an extended key report or a modifyOtherKeys sequence.
std::optional<Key> code_key(uint32_t code, uint8_t m) {
  switch (code) {
    // Tab with Shift becomes BackTab and keeps the Shift flag.
    case 9: return (m & mods::kShift) ? Key::named(KeyCode::BackTab, m) : Key::named(KeyCode::Tab, m);
    case 13: return Key::named(KeyCode::Enter, m);
    case 27: return Key::named(KeyCode::Esc, m);
    case 8:
    case 127: return Key::named(KeyCode::Backspace, m);
    default: break;
  }
  if (!is_key_character(code)) return std::nullopt;
  return Key::character(static_cast<char32_t>(code), m);
}

// Up to four numeric parameters ("1;5", "27;5;99", "97:65;5"): the first sub-parameter of each,
// saturating at 65535; absent ones are 0.
struct Params {
  std::array<uint32_t, 4> v{};
  size_t count = 0;
  bool private_marker = false;  // "<", "=", ">" or "?" in front: a report, not a key
  uint32_t event = 1;           // the event type after the modifiers ("mods:event"): 1 press, 2 repeat, 3 release
  uint32_t operator[](size_t i) const { return i < v.size() ? v[i] : 0; }
};

Params parse_params(std::string_view text) {
  Params p;
  // A private marker drops the whole parameter string: no key comes of it.
  if (!text.empty() && text.front() >= '<' && text.front() <= '?') {
    p.private_marker = true;
    return p;
  }
  size_t index = 0;
  bool in_sub = false;
  uint32_t sub = 0;       // which sub-parameter of the current parameter (0: the parameter itself)
  uint32_t event = 0;
  // A non-empty text has at least one parameter. Each ';' adds one, up to four.
  p.count = text.empty() ? 0 : 1;
  for (const char c : text) {
    if (c == ';') {
      ++index;
      in_sub = false;
      sub = 0;
      if (index < p.v.size()) p.count = index + 1;
    } else if (c == ':') {
      in_sub = true;
      ++sub;
    } else if (c >= '0' && c <= '9' && !in_sub && index < p.v.size()) {
      p.v[index] = std::min<uint32_t>(p.v[index] * 10 + static_cast<uint32_t>(c - '0'), 65535);
    } else if (c >= '0' && c <= '9' && index == 1 && sub == 1) {
      event = std::min<uint32_t>(event * 10 + static_cast<uint32_t>(c - '0'), 65535);
    }
  }
  // With no event sub-parameter the key stays a press.
  if (event != 0) p.event = event;
  return p;
}

std::optional<Key> tilde_key(const Params& p) {
  // The modifier is the second parameter, so "5;5~" is PageUp with Ctrl.
  const uint8_t m = modifier_flags(p[1]);
  const uint32_t n = p[0];
  switch (n) {
    case 1:
    case 7: return Key::named(KeyCode::Home, m);
    case 2: return Key::named(KeyCode::Insert, m);
    case 3: return Key::named(KeyCode::Delete, m);
    case 4:
    case 8: return Key::named(KeyCode::End, m);
    case 5: return Key::named(KeyCode::PageUp, m);
    case 6: return Key::named(KeyCode::PageDown, m);
    // For example, "27;5;99~" is code 99 with the modifier 5, which gives Ctrl+c.
    case 27: return code_key(p[2], m);  // modifyOtherKeys: CSI 27 ; mods ; code ~
    default: break;
  }
  // F1..F20 in the VT220 numbering, which skips 16, 22, 27 and 30.
  if (n >= 11 && n <= 15) return Key::function(static_cast<uint8_t>(n - 10), m);
  // For example, 17 gives F6 and 24 gives F12.
  if (n >= 17 && n <= 21) return Key::function(static_cast<uint8_t>(n - 11), m);
  if (n >= 23 && n <= 26) return Key::function(static_cast<uint8_t>(n - 12), m);
  if (n >= 28 && n <= 29) return Key::function(static_cast<uint8_t>(n - 13), m);
  if (n >= 31 && n <= 34) return Key::function(static_cast<uint8_t>(n - 14), m);
  return std::nullopt;
}

// The keys that CSI and SS3 share by their final byte.
std::optional<Key> final_byte_key(char final, uint8_t m) {
  switch (final) {
    case 'A': return Key::named(KeyCode::Up, m);
    case 'B': return Key::named(KeyCode::Down, m);
    case 'C': return Key::named(KeyCode::Right, m);
    case 'D': return Key::named(KeyCode::Left, m);
    case 'H': return Key::named(KeyCode::Home, m);
    case 'F': return Key::named(KeyCode::End, m);
    case 'P': return Key::function(1, m);
    case 'Q': return Key::function(2, m);
    case 'R': return Key::function(3, m);
    case 'S': return Key::function(4, m);
    default: return std::nullopt;
  }
}

std::optional<Key> csi_key(std::string_view params_text, std::string_view intermediates, char final) {
  // A sequence with intermediate bytes is never a key.
  if (!intermediates.empty()) return std::nullopt;
  const Params p = parse_params(params_text);
  if (p.private_marker) return std::nullopt;
  std::optional<Key> key;
  switch (final) {
    case '~':
      key = tilde_key(p);
      break;
    case 'u':
      key = code_key(p[0], modifier_flags(p[1]));
      break;
    case 'Z':
      // BackTab always carries Shift, whatever the modifier parameter says.
      key = Key::named(KeyCode::BackTab, static_cast<uint8_t>(modifier_flags(p[1]) | mods::kShift));
      break;
    default:
      key = final_byte_key(final, modifier_flags(p[1]));
      break;
  }
  // The event type applies to whichever key the final byte chose.
  if (key && p.event == 2) key->kind = KeyKind::Repeat;
  if (key && p.event == 3) key->kind = KeyKind::Release;
  return key;
}

std::optional<Key> ss3_key(std::string_view params_text, char final) {
  // In SS3 the modifier, if any, is the first parameter.
  const uint8_t m = modifier_flags(parse_params(params_text)[0]);
  switch (final) {
    case 'M': return Key::named(KeyCode::Enter, m);
    // The application keypad's editing keys.
    case 'n': return Key::named(KeyCode::Delete, m);
    case 'p': return Key::named(KeyCode::Insert, m);
    case 'q': return Key::named(KeyCode::End, m);
    case 's': return Key::named(KeyCode::PageDown, m);
    case 'w': return Key::named(KeyCode::Home, m);
    case 'y': return Key::named(KeyCode::PageUp, m);
    default: return final_byte_key(final, m);
  }
}

// A UTF-8 character at the front of `s` (s[0] >= 0x80).
Step utf8_step(std::string_view s, bool final) {
  // Decodes one UTF-8 character and rejects malformed input. A lead byte outside C2..F4 cannot
  // start a valid character. Narrowing the second byte's range rejects overlong forms, surrogates
  // and values above U+10FFFF. For example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
  const uint8_t lead = byte_at(s, 0);
  size_t len = 0;
  uint8_t lo = 0x80;  // the range of the second byte
  uint8_t hi = 0xBF;
  uint32_t cp = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    cp = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    cp = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return skip_step(1);
  }
  for (size_t k = 1; k < len; ++k) {
    // A character cut off by the end of the bytes waits for the next feed. When the decoder must
    // decide, only the lead byte is dropped.
    if (k >= s.size()) return final ? skip_step(1) : need_more();
    const uint8_t b = byte_at(s, k);
    // A bad continuation drops only the lead byte, so the byte that broke the character is decoded
    // anew.
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return skip_step(1);
    cp = (cp << 6) | (b & 0x3F);
  }
  // A well-formed character that is not a key character, such as C1 or private use, is dropped as
  // a whole.
  if (!is_key_character(cp)) return skip_step(len);
  return key_step(Key::character(static_cast<char32_t>(cp)), len);
}

// One key that does not start with ESC.
Step plain_step(std::string_view s, bool final) {
  const uint8_t b = byte_at(s, 0);
  if (b >= 0x80) return utf8_step(s, final);
  switch (b) {
    case 0x0D:
    // CR and LF are both Enter.
    case 0x0A: return key_step(Key::named(KeyCode::Enter), 1);
    case 0x09: return key_step(Key::named(KeyCode::Tab), 1);
    case 0x08:
    case 0x7F: return key_step(Key::named(KeyCode::Backspace), 1);
    // NUL is what a terminal sends for Ctrl+Space.
    case 0x00: return key_step(Key::character(U' ', mods::kCtrl), 1);
    case 0x1C: return key_step(Key::character(U'\\', mods::kCtrl), 1);
    case 0x1D: return key_step(Key::character(U']', mods::kCtrl), 1);
    case 0x1E: return key_step(Key::character(U'^', mods::kCtrl), 1);
    case 0x1F: return key_step(Key::character(U'_', mods::kCtrl), 1);
    default: break;
  }
  // The remaining C0 controls are Ctrl with a letter, counted from 0x01 as a. For example, 0x03 is
  // Ctrl+c and 0x11 is Ctrl+q. ESC never reaches this point.
  if (b < 0x20) return key_step(Key::character(static_cast<char32_t>(U'a' + (b - 1)), mods::kCtrl), 1);
  return key_step(Key::character(static_cast<char32_t>(b)), 1);
}

// "ESC [" and what follows.
Step csi_step(std::string_view s, bool final) {
  // "ESC [" with nothing after it is Alt+[ once the decoder must decide.
  if (s.size() == 2) return final ? key_step(Key::character(U'[', mods::kAlt), 2) : need_more();
  if (s[2] == '[') {  // the Linux console's F1..F5: ESC [ [ A..E
    if (s.size() == 3) return final ? skip_step(3) : need_more();
    // ESC [ [ A through ESC [ [ E give F1 through F5.
    if (s[3] >= 'A' && s[3] <= 'E') return key_step(Key::function(static_cast<uint8_t>(s[3] - 'A' + 1)), 4);
    return skip_step(3);
  }
  size_t params_end = 2;
  size_t j = 2;
  for (;;) {
    // A sequence that reaches the size bound is dropped as far as it was read.
    if (j >= KeyDecoder::kMaxSequence) return skip_step(j);
    if (j >= s.size()) return final ? skip_step(j) : need_more();
    const uint8_t b = byte_at(s, j);
    // Parameter bytes count only before any intermediate byte. A parameter byte after an
    // intermediate falls through and ends the sequence as dropped.
    if (b >= 0x30 && b <= 0x3F && params_end == j) {
      params_end = ++j;
    } else if (b >= 0x20 && b <= 0x2F) {
      ++j;
    } else if (b >= 0x40 && b <= 0x7E) {
      // The bytes read so far are compared whole with the paste start marker.
      if (s.substr(0, j + 1) == kPasteStart) return {Step::Kind::PasteStart, j + 1, {}};
      const auto key = csi_key(s.substr(2, params_end - 2), s.substr(params_end, j - params_end), static_cast<char>(b));
      // Finals that map to no key, such as mouse or focus reports, are consumed without a key.
      return key ? key_step(*key, j + 1) : skip_step(j + 1);
    } else {
      return skip_step(j);  // not part of a sequence: dropped up to here, the byte is read anew
    }
  }
}

// "ESC O" and what follows.
Step ss3_step(std::string_view s, bool final) {
  // "ESC O" alone is decided as Alt+O.
  if (s.size() == 2) return final ? key_step(Key::character(U'O', mods::kAlt), 2) : need_more();
  size_t j = 2;
  for (;;) {
    // SS3 sequences are dropped once they reach 16 bytes.
    if (j >= 16) return skip_step(j);
    if (j >= s.size()) return final ? skip_step(j) : need_more();
    const uint8_t b = byte_at(s, j);
    if (b >= 0x30 && b <= 0x3F) {
      ++j;
    } else if (b >= 0x40 && b <= 0x7E) {
      const auto key = ss3_key(s.substr(2, j - 2), static_cast<char>(b));
      return key ? key_step(*key, j + 1) : skip_step(j + 1);
    } else {
      return skip_step(j);
    }
  }
}

Step next_step(std::string_view s, bool final) {
  if (byte_at(s, 0) != kEsc) return plain_step(s, final);
  // A lone ESC becomes Esc only when the decoder must decide. Until then it may begin a sequence.
  if (s.size() == 1) return final ? key_step(Key::named(KeyCode::Esc), 1) : need_more();
  const uint8_t next = byte_at(s, 1);
  if (next == '[') return csi_step(s, final);
  if (next == 'O') return ss3_step(s, final);
  // In ESC ESC the first is Esc, and the second starts the next step.
  if (next == kEsc) return key_step(Key::named(KeyCode::Esc), 1);
  // Alt: the key that follows the ESC, with the Alt flag.
  Step inner = plain_step(s.substr(1), final);
  switch (inner.kind) {
    case Step::Kind::NeedMore: return inner;
    case Step::Kind::Skip:
    // If nothing valid follows the ESC, it is a bare Esc, and the bytes after it are decoded anew.
    case Step::Kind::PasteStart: return key_step(Key::named(KeyCode::Esc), 1);
    case Step::Kind::Key:
      inner.key.mods |= mods::kAlt;
      inner.used += 1;
      return inner;
  }
  return skip_step(1);
}

}  // namespace

void KeyDecoder::feed(std::string_view bytes, std::vector<Key>& out) {
  held_.append(bytes);
  decode(false, out);
}

void KeyDecoder::flush(std::vector<Key>& out) { decode(true, out); }

bool KeyDecoder::take_paste(std::vector<Key>& out) {
  const size_t end = held_.find(kPasteEnd);
  if (end != std::string::npos) {
    held_.erase(0, end + kPasteEnd.size());
    in_paste_ = false;
    out.push_back(Key::named(KeyCode::Paste));
    return true;
  }
  // Without the end marker, keep back only what could be its beginning.
  size_t keep = std::min(held_.size(), kPasteEnd.size() - 1);
  while (keep > 0 && std::string_view(held_).substr(held_.size() - keep) != kPasteEnd.substr(0, keep)) --keep;
  held_.erase(0, held_.size() - keep);
  return false;
}

void KeyDecoder::end_paste(std::vector<Key>& out) {
  if (!in_paste_) return;
  held_.clear();  // between feeds an open paste holds only the start of an end marker
  in_paste_ = false;
  out.push_back(Key::named(KeyCode::Paste));
}

void KeyDecoder::decode(bool final, std::vector<Key>& out) {
  for (;;) {
    // While a paste is open nothing is decoded as keys. Without the end marker, held bytes are
    // trimmed and decoding stops.
    if (in_paste_ && !take_paste(out)) return;
    const std::string_view all(held_);
    size_t pos = 0;
    bool paste_started = false;
    while (pos < all.size()) {
      const Step step = next_step(all.substr(pos), final);
      // Bytes from the unfinished step onward stay held for the next feed.
      if (step.kind == Step::Kind::NeedMore) break;
      if (step.kind == Step::Kind::Key) out.push_back(step.key);
      pos += step.used;
      if (step.kind == Step::Kind::PasteStart) {
        paste_started = true;
        // Decoding stops at the paste start, so the bytes after it are treated as paste text.
        break;
      }
    }
    held_.erase(0, pos);
    if (!paste_started) return;
    // The loop runs again so that `take_paste` handles the rest of these bytes.
    in_paste_ = true;
  }
}

}  // namespace qel::drox::term

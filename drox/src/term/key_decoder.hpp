#pragma once
// Key presses from the bytes a terminal sends.
//
// The decoder reads a byte stream in pieces as they arrive: a sequence cut between two reads is
// held back and joined with the next piece, so the keys never depend on where the reads split
// the stream. Bytes that may still begin a longer sequence (a lone Esc, "ESC [", a partial
// UTF-8 character) stay held until more bytes come or `flush` decides them; the input wait calls
// `flush` when no further byte arrived within the short escape delay, which is how a lone Esc is
// told from the start of a sequence.
//
// Understood: printable ASCII and UTF-8 characters; C0 controls as Enter (CR, LF), Tab,
// Backspace (DEL, BS) and Ctrl with a letter; Esc; Alt as an Esc prefix; CSI sequences for the
// arrows, Home, End, Insert, Delete, PageUp, PageDown, BackTab and F1 to F20 with xterm modifier
// parameters, xterm's modifyOtherKeys form and the extended key report ("CSI code;mods u", which
// carries Super); SS3 forms of the arrows, Home, End, F1 to F4 and the application keypad's
// editing keys; the Linux console's F1 to F5. Anything else (invalid UTF-8, C1 characters, mouse,
// focus and unknown sequences) is dropped without a key. A sequence longer than 64 bytes is
// dropped as far as it was read, so the bytes held never exceed 64.
//
// A bracketed paste (ESC [200~ text ESC [201~) is one Paste key, however the reads split it;
// nothing inside it is read as keys, and its text is not kept (the console types no paste). A
// paste ends at its end marker, or when its owner ends it with `end_paste`: the input wait does so
// once the input has paused for its paste bound, so a start marker whose end never comes cannot
// swallow the keys after it. While a paste is open nothing is pending (the escape delay does not
// end it) and at most the start of an end marker is held.
//
// Not thread-safe; one owner.

#include "drox/src/term/key.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel::drox::term {

class KeyDecoder {
 public:
  static constexpr size_t kMaxSequence = 64;

  // Decodes what `bytes` completes; keys are appended to `out` in order.
  void feed(std::string_view bytes, std::vector<Key>& out);
  void feed(std::span<const uint8_t> bytes, std::vector<Key>& out) {
    feed(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), out);
  }

  // Whether bytes are held back waiting for the rest of a sequence.
  bool pending() const { return !held_.empty() && !in_paste_; }

  // No more bytes are coming soon: decides the held bytes. A lone ESC is Esc; "ESC [" and
  // "ESC O" are Alt+[ and Alt+O; any other unfinished sequence is dropped. An open paste stays
  // open.
  void flush(std::vector<Key>& out);

  // Whether a paste is open: its start marker came, its end marker not yet.
  bool in_paste() const { return in_paste_; }

  // Ends an open paste as its end marker would (one Paste key); what it held of a possible end
  // marker goes with it. The bytes fed after this are keys again. Nothing without an open paste.
  void end_paste(std::vector<Key>& out);

 private:
  void decode(bool final, std::vector<Key>& out);
  // Drops paste text from the front of held_ up to the end marker; true once the paste ended.
  bool take_paste(std::vector<Key>& out);

  std::string held_;  // in a paste: only what could begin the end marker
  bool in_paste_ = false;
};

}  // namespace qel::drox::term

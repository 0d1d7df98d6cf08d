#pragma once
// Waiting for the terminal's input: one event at a time, a key press, a paste or a resize, within
// a timeout.
//
// `wait` returns the next event, or nothing when the timeout passed without one. Bytes are read
// as they come (up to 4 KiB per read) and decoded by a `KeyDecoder`; keys decoded from one read
// are handed out one per call before anything is read again. When the decoder holds the start of
// a possible sequence (a lone ESC, say) and no further byte arrives within the escape delay of
// the last one, the held bytes are decided (a lone ESC becomes Esc); the delay runs across calls,
// so a caller that waits with a zero timeout still gets the Esc once the delay is over. Times are
// read from the `Clock`; the waiting itself is `poll` on the input and, when a `ResizeWatcher` is
// given, on its pipe, and a poll that timed out ends the wait whatever the clock says. A resize
// event carries the size read from the input descriptor.
//
// A bracketed paste is one Paste event, without its text. It ends at its end marker, or once no
// byte has come for the paste bound (`kDefaultPasteIdle`, 500 ms) since the last one: a start
// marker whose end never comes swallows only the bytes that follow it without such a pause, and
// the keys after the pause (q and Ctrl-C among them) are keys again. The bound runs across calls
// like the escape delay. A terminal sends a paste in one burst, so a real paste is cut only by a
// stall of that length inside it.
//
// An input that is not a terminal (a pipe or a file, under the operator's override) is read the
// same way, as plain bytes; its end is an End event rather than an error.
//
// Not thread-safe; one owner, on the thread that runs the UI.

#include "drox/src/term/key.hpp"
#include "drox/src/term/key_decoder.hpp"
#include "drox/src/term/size.hpp"
#include "drox/src/term/term_error.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/result.hpp"

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <vector>

namespace qel::drox::term {

struct Event {
  enum class Kind : uint8_t { Key, Paste, Resize, End };
  Kind kind = Kind::Key;
  Key key;    // for Key
  Size size;  // for Resize: the new size

  static Event key_press(Key k) { return {Kind::Key, k, {}}; }
  static Event pasted() { return {Kind::Paste, {}, {}}; }
  static Event resized(Size s) { return {Kind::Resize, {}, s}; }
  static Event ended() { return {Kind::End, {}, {}}; }
  friend bool operator==(const Event&, const Event&) = default;
};

class Input {
 public:
  static constexpr Nanos kDefaultEscapeDelay = std::chrono::milliseconds(30);
  static constexpr Nanos kDefaultPasteIdle = std::chrono::milliseconds(500);

  // Reads from `fd` (the terminal, normally standard input). `resize` may be null.
  Input(int fd, Clock& clock, ResizeWatcher* resize = nullptr, Nanos escape_delay = kDefaultEscapeDelay,
        Nanos paste_idle = kDefaultPasteIdle);

  // Whether the end of the input is an End event (an input that is not a terminal) instead of
  // an error. Off by default.
  void end_is_event(bool on) { end_is_event_ = on; }

  // The next event, or nothing after `timeout` (0: only what is ready now). A failed poll or
  // read is an error; so is the end of the input unless `end_is_event`.
  Result<std::optional<Event>, TermError> wait(Nanos timeout);

 private:
  // Reads what is there; `false` when the input is at its end.
  Result<bool, TermError> read_some();
  void take_decoded();
  // Whether the decoder waits for more bytes: the rest of a sequence, or a paste's end.
  bool waiting_for_bytes() const { return decoder_.pending() || decoder_.in_paste(); }
  // How long the decoder waits for the next byte before deciding without it.
  Nanos byte_wait() const { return decoder_.in_paste() ? paste_idle_ : escape_delay_; }
  // No byte came in time: ends an open paste, else decides the held bytes.
  void decide_held();

  int fd_;
  Clock& clock_;
  ResizeWatcher* resize_;
  Nanos escape_delay_;
  Nanos paste_idle_;
  KeyDecoder decoder_;
  std::vector<Key> decoded_;
  std::deque<Key> ready_;
  std::optional<MonoTime> held_since_;  // while the decoder waits for bytes: when the last byte came
  bool end_is_event_ = false;
  bool ended_ = false;
};

}  // namespace qel::drox::term

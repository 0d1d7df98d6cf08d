#pragma once
// Waiting for the terminal's input: one event at a time, a key press or a resize, within a
// timeout.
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
  enum class Kind : uint8_t { Key, Resize, End };
  Kind kind = Kind::Key;
  Key key;    // for Key
  Size size;  // for Resize: the new size

  static Event key_press(Key k) { return {Kind::Key, k, {}}; }
  static Event resized(Size s) { return {Kind::Resize, {}, s}; }
  static Event ended() { return {Kind::End, {}, {}}; }
  friend bool operator==(const Event&, const Event&) = default;
};

class Input {
 public:
  static constexpr Nanos kDefaultEscapeDelay = std::chrono::milliseconds(30);

  // Reads from `fd` (the terminal, normally standard input). `resize` may be null.
  Input(int fd, Clock& clock, ResizeWatcher* resize = nullptr, Nanos escape_delay = kDefaultEscapeDelay);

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

  int fd_;
  Clock& clock_;
  ResizeWatcher* resize_;
  Nanos escape_delay_;
  KeyDecoder decoder_;
  std::vector<Key> decoded_;
  std::deque<Key> ready_;
  std::optional<MonoTime> held_since_;
  bool end_is_event_ = false;
  bool ended_ = false;  // while the decoder holds bytes: when the last byte came
};

}  // namespace qel::drox::term

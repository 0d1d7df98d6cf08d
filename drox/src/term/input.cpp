/*
 * Turns the terminal's bytes into events. Each read feeds the `KeyDecoder`, whose keys go through
 * `decoded_` into the `ready_` queue, and `wait` hands out one queued key per call before it
 * checks for the end, a resize or polls again. `held_since_` holds the time of the last read while
 * the decoder still waits for bytes. Once the byte wait (the escape delay, or the paste bound
 * during a paste) has passed since then, `decide_held` makes the decoder decide without more
 * bytes. The poll timeout is the smaller of the caller's deadline and that byte wait, so one loop
 * serves both.
 */
#include "drox/src/term/input.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qel::drox::term {
namespace {

// Milliseconds for poll, rounded up so a wait never ends early.
int poll_millis(Nanos wait) {
  // A zero poll timeout makes poll return at once, which serves a zero or past-due wait.
  if (wait <= Nanos::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
  // The cap of 1,000,000 ms keeps the count within the int that poll takes.
  return static_cast<int>(std::min<int64_t>(ms, 1'000'000));
}

}  // namespace

Input::Input(int fd, Clock& clock, ResizeWatcher* resize, Nanos escape_delay, Nanos paste_idle)
    : fd_(fd), clock_(clock), resize_(resize), escape_delay_(escape_delay), paste_idle_(paste_idle) {}

void Input::take_decoded() {
  for (const Key& k : decoded_) ready_.push_back(k);
  decoded_.clear();
  // The byte-wait clock starts only if it is not already running. `read_some` resets it first, so
  // each read restarts it.
  if (!waiting_for_bytes()) {
    held_since_.reset();
  } else if (!held_since_) {
    held_since_ = clock_.now();
  }
}

// An open paste is ended as if its end marker had come; otherwise the decoder decides every held
// sequence.
void Input::decide_held() {
  if (decoder_.in_paste()) {
    decoder_.end_paste(decoded_);
  } else {
    decoder_.flush(decoded_);
  }
  take_decoded();
}

Result<bool, TermError> Input::read_some() {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n > 0) {
      decoder_.feed(std::string_view(buf, static_cast<size_t>(n)), decoded_);
      held_since_.reset();  // the byte wait runs from the last byte received
      take_decoded();
      return true;
    }
    // A read of zero bytes is the end of the input.
    if (n == 0) return false;
    if (errno == EINTR) continue;
    // A non-blocking descriptor with nothing to read is not at its end.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    return Err{TermError::from_errno("read terminal")};
  }
}

Result<std::optional<Event>, TermError> Input::wait(Nanos timeout) {
  const MonoTime deadline = deadline_after(clock_.now(), timeout);
  for (;;) {
    // Keys already decoded come first, so a burst is handed out in full before anything more is
    // read.
    if (!ready_.empty()) {
      const Key k = ready_.front();
      ready_.pop_front();
      return std::optional<Event>(k.code == KeyCode::Paste ? Event::pasted() : Event::key_press(k));
    }
    if (ended_) return std::optional<Event>(Event::ended());
    if (resize_ != nullptr && resize_->take()) {
      auto size = terminal_size(fd_);
      if (!size) return Err{size.error()};
      return std::optional<Event>(Event::resized(*size));
    }
    const MonoTime now = clock_.now();
    // The byte wait may have run out between calls, for example when the caller waits with a zero
    // timeout. It is decided here without polling.
    if (held_since_ && now - *held_since_ >= byte_wait()) {
      decide_held();
      continue;
    }
    Nanos wait = std::max(deadline - now, Nanos::zero());
    bool byte_bound = false;
    // For example, with a 30 ms escape delay, bytes held for 10 ms and 1 s left to the deadline,
    // the poll waits 20 ms and marks the wait as byte-bound.
    if (held_since_ && *held_since_ + byte_wait() - now < wait) {
      wait = *held_since_ + byte_wait() - now;
      byte_bound = true;
    }

    // With no watcher the second entry gets -1, but poll is given a count of 1 and never looks at
    // it.
    pollfd fds[2] = {{fd_, POLLIN, 0}, {resize_ != nullptr ? resize_->fd() : -1, POLLIN, 0}};
    const int ready = ::poll(fds, resize_ != nullptr ? 2 : 1, poll_millis(wait));
    if (ready < 0) {
      if (errno == EINTR) continue;  // a resize signal lands here; its byte is on the pipe
      return Err{TermError::from_errno("poll terminal input")};
    }
    if (ready == 0) {
      // The poll's own timeout decides, whatever the clock says (a test's clock may stand still).
      if (!byte_bound) return std::optional<Event>();
      decide_held();
      continue;
    }
    // POLLNVAL means the input descriptor is not open.
    if ((fds[0].revents & POLLNVAL) != 0) return Err{TermError::os("poll terminal input", EBADF)};
    // Hang-up and error are read as well, so the read itself reports the end or the failure.
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      auto more = read_some();
      if (!more) return Err{more.error()};
      if (!*more) {
        if (!end_is_event_) return Err{TermError::input_closed()};
        ended_ = true;
        // At the end no more bytes can come, so held bytes such as a lone ESC are decided. They
        // are handed out before the End event.
        decoder_.flush(decoded_);
        take_decoded();
      }
    }
  }
}

}  // namespace qel::drox::term

// The streaming connection's wire (kestro/stream.h): a frame's writing and
// the answers' reading, each system call made with the interpreter let go.
#include "stream_core.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

namespace kestro::stream {

// ---------------------------------------------------------------- frames

Frame::Frame(nb::handle parts, bool debug) : parts_(nb::borrow(parts)) {
    try {
        take(debug);
    } catch (...) {
        release();  // no destructor runs for a constructor that throws
        throw;
    }
}

void Frame::take(bool debug) {
    const Py_ssize_t n = PyTuple_GET_SIZE(parts_.ptr());
    views_.reserve(n);
    size_t body = 1;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_buffer view;
        if (PyObject_GetBuffer(PyTuple_GET_ITEM(parts_.ptr(), i), &view, PyBUF_SIMPLE) < 0)
            throw nb::python_error();
        views_.push_back(view);
        body += view.len;
    }
    if (body > UINT32_MAX)
        raise_error(make_error(PyExc_ValueError,
                               format("a message of %zu bytes is more than a frame carries "
                                      "(under 4 GiB)",
                                      body - 1)));
    for (int i = 0; i < 4; ++i)
        head_[i] = (unsigned char) (body >> (24 - 8 * i));
    head_[4] = debug ? 1 : 0;
    size_ = kHeader + body - 1;
}

void Frame::release() {
    for (Py_buffer &view : views_)
        PyBuffer_Release(&view);
    views_.clear();
}

int Frame::rest(iovec *iov) const {
    int n = 0;
    size_t skip = offset_;
    for (size_t i = part_; i <= views_.size() && n <= kIovMax; ++i, skip = 0) {
        const char *data = i ? (const char *) views_[i - 1].buf : (const char *) head_;
        const size_t len = i ? (size_t) views_[i - 1].len : kHeader;
        if (len > skip)
            iov[n++] = {(void *) (data + skip), len - skip};
    }
    return n;
}

void Frame::advance(size_t n) {
    done_ += n;
    n += offset_;
    for (; part_ <= views_.size(); ++part_) {
        const size_t len = part_ ? (size_t) views_[part_ - 1].len : kHeader;
        if (n < len)
            break;
        n -= len;
    }
    offset_ = n;
}

// ---------------------------------------------------------------- the system calls

namespace {

// One non-blocking system call, `call`, with the interpreter let go: what
// it returned, and its errno when that is negative. When it would block, it
// waits (still let go) until the descriptor is ready for `events`, at most
// wait_ms.
template <typename Call>
std::pair<ssize_t, int> io(int fd, short events, int wait_ms, Call &&call) {
    return without_interpreter([&] {
        ssize_t r = call();
        int err = r < 0 ? errno : 0;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            pollfd p{fd, events, 0};
            poll(&p, 1, wait_ms);
        }
        return std::pair<ssize_t, int>(r, err);
    });
}

// Whether errno `err` of io() is a wait (the call would have blocked, or a
// signal came first), not a failure.
bool waited(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// The stream's own failure, errno `err` or 0 for the end of the stream:
// the connection closes, and the error says so and the way on.
nb::object stream_failure(Stream *s, int err) {
    if (!err)
        return make_error(PyExc_ConnectionError,
                          format("the %U closed the connection: %s", s->where, kWayOn));
    const bool gone = err == EPIPE || err == ECONNRESET || err == ECONNABORTED;
    nb::str text = format(gone ? "the %U closed the connection (%s): %s"
                               : "the connection to the %U failed (%s) and is closed: %s",
                          s->where, strerror(err), kWayOn);
    // OSError(errno, text) is the errno's own subclass (BrokenPipeError, ...).
    return steal_or_throw(PyObject_CallFunction(PyExc_OSError, "iO", err, text.ptr()));
}

// close() from another thread ended the exchange under way.
nb::object aborted(Stream *s) {
    return make_error(PyExc_ConnectionError,
                      format("close() from another thread ended this send to the %U, which "
                             "could not finish; the connection is closed: %s",
                             s->where, kWayOn));
}

// Milliseconds until `t`, within a slice; 0 once past.
int ms_until(Clock::time_point now, const std::optional<Clock::time_point> &t) {
    if (!t)
        return kSliceMs;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*t - now).count();
    return (int) std::clamp<long long>(left, 0, kSliceMs);
}

// ---------------------------------------------------------------- the loop

// One operation on the stream, a frame's writing or an answer's reading, in
// the one loop every operation has (as CPython's sock_call_ex): a
// non-blocking system call, the interpreter let go, waiting (still let go)
// at most a slice for the descriptor when it would block; then, after each
// call that did not end the operation, in this order: the stream's failure
// (an errno, or the end of the stream while reading) and an abort by
// close() close the connection; signals are checked, and an interrupt is
// raised at once while the stream is in step (reading, or nothing of the
// frame written) or else kept through the frame's grace; a child forked by
// a handler goes no further; the grace or the deadline run out.
class Operation {
  public:
    // `frame`: the frame written; null for reading, which has no deadline.
    Operation(Stream *s, Frame *frame)
        : s_(s), frame_(frame), deadline_(frame ? deadline_after(s->timeout) : std::nullopt) {}

    // call() until progress(n), told of the n bytes each call moved, says
    // the operation is done.
    template <typename Call, typename Progress>
    void run(short events, Call &&call, Progress &&progress) {
        for (;;) {
            const Clock::time_point now = Clock::now();
            auto [r, err] = io(s_->fd, events, std::min(ms_until(now, deadline_), ms_until(now, grace_)),
                               call);
            if (r > 0 && progress((size_t) r))
                return;
            if (r == 0 ? events == POLLIN : r < 0 && !waited(err))
                fail(stream_failure(s_, r == 0 ? 0 : err));
            if (s_->aborting)
                fail(aborted(s_), kAbortedByClose);
            if (PyErr_CheckSignals() < 0)
                interrupted(take_error());
            check_process(s_);
            const Clock::time_point after = Clock::now();
            if (kept_.is_valid() && after >= *grace_)
                fail(nb::object());
            if (deadline_ && after >= *deadline_)
                timed_out();
        }
    }

    // Once the frame went out whole, the interrupt kept meanwhile is raised:
    // the stream is in step.
    void raise_kept() {
        if (kept_.is_valid())
            raise_error(kept_);
    }

  private:
    // No limit for a timeout past what the clock can hold.
    static std::optional<Clock::time_point> deadline_after(double seconds) {
        const Clock::time_point now = Clock::now();
        if (seconds < 0 ||
            seconds >= std::chrono::duration<double>(Clock::time_point::max() - now).count())
            return std::nullopt;
        return now + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(seconds));
    }

    // An exception raised at a check of signals. While the stream is in
    // step it is raised at once; with part of the frame written the frame
    // has its grace to finish; a second one ends the frame.
    void interrupted(nb::object exc) {
        if (!frame_ || !frame_->started())
            raise_error(exc);
        if (kept_.is_valid()) {
            chain(exc, kept_);
            kept_ = exc;
            fail(nb::object());
        }
        kept_ = exc;
        grace_ = Clock::now() + kGrace;
    }

    // The timeout ran out (a frame's writing).
    void timed_out() {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%g", s_->timeout);
        const bool started = frame_->started();
        const char *after = started ? "; the connection is closed (part of the frame went out): "
                                    : " (nothing of it went out: the connection stays open)";
        nb::object timeout = make_error(
            PyExc_TimeoutError,
            format("timed out after %s s sending a frame of %zu bytes to the %U (%zu written; "
                   "Socket(..., timeout=...) bounds each frame's writing, None waits without "
                   "limit)%s%s",
                   seconds, frame_->size(), s_->where, frame_->done(), after,
                   started ? kWayOn : ""));
        if (!started)
            raise_error(timeout);
        fail(timeout);
    }

    // The operation cut short: the connection closes (for `why`, when
    // given). What is raised is the interrupt kept, if any (`failure`, if
    // valid, its context), else `failure`.
    [[noreturn]] void fail(nb::object failure, const char *why = nullptr) {
        if (!kept_.is_valid())
            close_raising(s_, failure, Says::closed, why);
        if (failure.is_valid())
            chain(kept_, failure);
        close_raising(s_, kept_, Says::nothing, why);
    }

    Stream *s_;
    Frame *frame_;
    std::optional<Clock::time_point> deadline_, grace_;
    nb::object kept_;  // an interrupt met with part of the frame written
};

// ---------------------------------------------------------------- the answers

// Reads into buf[0..n) until it is full, counting in `got`, however long
// the engine takes (Operation: an interrupt is raised at once and the
// connection stays open, what is read so far counted).
void read_into(Stream *s, char *buf, size_t n, size_t &got) {
    if (got >= n)
        return;
    Operation(s, nullptr).run(
        POLLIN, [&] { return recv(s->fd, buf + got, n - got, MSG_DONTWAIT); },
        [&](size_t r) { return (got += r) == n; });
}

// The header of the answer under way read whole; its body's length.
size_t read_head(Stream *s) {
    Answers &a = s->answers;
    if (a.head_got < kHeader) {
        read_into(s, (char *) a.head, kHeader, a.head_got);
        const uint32_t length = (uint32_t(a.head[0]) << 24) | (uint32_t(a.head[1]) << 16) |
                                (uint32_t(a.head[2]) << 8) | uint32_t(a.head[3]);
        if (length < 1)
            close_raising(s,
                          make_error(PyExc_ConnectionError,
                                     format("a malformed frame from the %U (no flag byte); the "
                                            "connection is closed: %s",
                                            s->where, kWayOn)),
                          Says::closed);
        a.body_left = length - 1;
    }
    return a.body_left;
}

// Reads the rest of the answer under way into `body` (its whole size),
// or drops it when `body` is null.
void read_body(Stream *s, char *body, size_t size) {
    Answers &a = s->answers;
    char scratch[64 << 10];
    while (a.body_left) {
        const size_t at = size - a.body_left;
        size_t got = 0;
        const size_t n = body ? a.body_left : std::min(a.body_left, sizeof scratch);
        try {
            read_into(s, body ? body + at : scratch, n, got);
        } catch (...) {
            a.body_left -= got;
            throw;
        }
        a.body_left -= got;
    }
    a.head_got = 0;
    --a.owed;
}

}  // namespace

void write_frame(Stream *s, Frame &frame) {
    iovec iov[kIovMax + 1];
    msghdr msg{};
    msg.msg_iov = iov;
    Operation writing(s, &frame);
    writing.run(
        POLLOUT,
        [&] {
            msg.msg_iovlen = frame.rest(iov);
            return sendmsg(s->fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        },
        [&](size_t n) {
            frame.advance(n);
            return frame.whole();
        });
    if (frame.debug())
        ++s->answers.owed;
    writing.raise_kept();
}

nb::object read_answer(Stream *s) {
    Answers &a = s->answers;
    while (a.owed > 1) {
        const size_t size = read_head(s);
        read_body(s, nullptr, size);
    }
    // The answer awaited, read from its first byte (those before it were
    // read whole). Its length is the peer's word: a body that cannot be had
    // closes the connection, the answer unread.
    const size_t size = read_head(s);
    PyObject *made = PyBytes_FromStringAndSize(nullptr, (Py_ssize_t) size);
    if (!made)
        close_raising(s, take_error(), Says::nothing);
    nb::object body = nb::steal(made);
    read_body(s, PyBytes_AS_STRING(made), size);
    return body;
}

}  // namespace kestro::stream

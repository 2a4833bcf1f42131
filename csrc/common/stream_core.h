// What the sources of the streaming connection share (kestro/stream.h):
// the Stream's state, the frames, the closed state and the errors.
//
//     stream.cpp        the turn, the queue, an exchange, close()
//     stream_wire.cpp   a frame's writing and the answers' reading
//     stream_type.cpp   the Python type: construction, the collector, methods
#pragma once

#include "kestro/pyutil.h"
#include "kestro/stream.h"

#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace kestro::stream {

using Clock = std::chrono::steady_clock;

constexpr int kSliceMs = 50;                      // the longest wait between checks
constexpr auto kGrace = std::chrono::seconds(1);  // an interrupted frame's time to finish
constexpr int kIovMax = 512;                      // parts per sendmsg, within every system's limit
constexpr size_t kHeader = 5;                     // 4-byte big-endian length, flag byte

// Frames sent from inside an exchange, in the order sent: tuples of bytes,
// and how many bytes they hold.
// The frame being written stays first until it is out.
struct Queue {
    std::deque<PyObject *> frames;  // a None holds the place of a frame whose body is being made
    size_t bytes = 0;
    size_t limit = 0;
    uint64_t drops = 0;  // how many times a close dropped it: a place taken before is gone
};

// What a close dropped of the queue: frames (none for a place whose body
// was being made) and their bytes.
struct Dropped {
    size_t frames = 0;
    size_t bytes = 0;
};

// The engine answers each debug frame with one frame, in order. An answer
// that no send awaits any more (its wait was interrupted) is owed: it is
// read and dropped before the answer a later debug send awaits. The one
// under way may be read in part.
struct Answers {
    uint32_t owed = 0;      // answers not yet read whole, the one under way included
    unsigned char head[kHeader];
    size_t head_got = 0;    // header bytes read of the answer under way
    size_t body_left = 0;   // its body bytes not yet read, once its header is whole
};

// The states of a stream, all in this struct (kestro/stream.h says what
// each means to a script):
//
//   open      reason null, fd >= 0. closing: close() was called inside the
//             exchange under way, which closes the stream as it ends (and a
//             close() that writes the queue sets it while it does): sends
//             made meanwhile raise.
//   closed    reason set (why, a str), fd -1, the queue empty; failed: it
//             closed after a failed send, and reason names that failure by
//             its type and text. Nothing leaves it.
//   aborting  close() from another thread waited past kGrace for the
//             exchange under way: that exchange closes the stream at its
//             next check (or the next exchange does, at its start).
//   the turn  lock, held by the thread in an exchange (or in close()): busy,
//             and owner that thread; a send from it meanwhile is from inside.
//   the queue frames sent from inside, waiting behind the exchange (Queue).
//   answers   the debug answers owed (Answers).
//
// Whether a send was made ("marked sent") is no state of the stream's: it is
// told to the caller's SentWatch (kestro/stream.h) once the frame is whole.
struct Stream {
    PyObject_HEAD
    PyObject *where;    // "engine at host:port"
    PyObject *reason;   // null while open; why it closed (a str)
    Queue *queue;
    Answers answers;
    double timeout;     // seconds a frame's writing may take; < 0: no limit
    long pid;           // the process that made it
    int fd;             // the stream's own descriptor; -1 once closed
    PyThread_type_lock lock;  // the turn between threads
    unsigned long owner;      // the thread holding the turn, while busy
    bool busy;
    bool failed;        // it closed after a failed send (reason says which)
    bool closing;       // close() waits for the exchange under way to end
    bool aborting;      // close() from another thread ends the exchange under way
    bool given;         // __init__ has taken a socket's descriptor: a second one is refused
};

// ---------------------------------------------------------------- errors

// An exception of `type` whose one argument is `text`.
nb::object make_error(PyObject *type, nb::handle text);

// exc with `context` as its __context__ (what happened while it was pending).
void chain(nb::handle exc, nb::handle context);

template <typename... Args>
nb::str format(const char *fmt, Args... args) {
    return nb::steal<nb::str>(steal_or_throw(PyUnicode_FromFormat(fmt, args...)).release());
}

// What every message of a closed connection ends with.
extern const char *const kWayOn;

// Why the connection closed when close() from another thread ended a send.
extern const char *const kAbortedByClose;

// ---------------------------------------------------------------- closed

// Closes the descriptor; every later send raises naming `why`, the rest of
// "the connection ... is closed (why)". The frames still queued are
// dropped, and returned as counted. Runs no script code.
Dropped close_for(Stream *s, const char *why);

// Closes it after a failed send: `failure` is kept as its type and text,
// never as the exception (whose traceback holds the script's frames).
Dropped close_after(Stream *s, nb::handle failure);

// Adds to `exc`, raised as the connection closed, a note of the queued
// frames the close dropped (none: no note). Drops an error of its own.
void note_dropped(nb::handle exc, Dropped dropped);

// The one way an exchange ends on an error that closes the connection:
// closed for `exc` (or for `why`, when given: the reason later sends name),
// `exc` given notes of what the close did (that the connection is closed
// and the way on, unless its own text says so; the queued frames dropped),
// then raised.
enum class Says { closed, nothing };  // what exc's own text says of the closing
[[noreturn]] void close_raising(Stream *s, nb::handle exc, Says text, const char *why = nullptr);

// RuntimeError in a forked child (the stream is its parent's): at every
// send, and wherever a child forked by code run inside an exchange comes
// back into it.
void check_process(Stream *s);

// What every send raises once the stream is closed (or closing).
[[noreturn]] void raise_closed(Stream *s);

// ---------------------------------------------------------------- the exchanges

// One send (kestro/stream.h): the answer's body on a debug send, else None;
// the parts made appended to `keep`, if valid. `made` is set once the send
// is made, its frame written whole or queued, and stays set whatever is
// raised after that (kestro/socket_send.h counts the send by it).
nb::object send(Stream *s, nb::handle make_parts, bool debug, nb::handle keep, bool &made);

// Closes the stream once what is queued is out (kestro/stream.h).
void close(Stream *s);

// ---------------------------------------------------------------- frames

// What make_parts() made, as a tuple of parts: a tuple, or a list; anything
// else raises TypeError.
nb::tuple parts_of(nb::handle made);

// One frame: its header and the buffers of its parts, held while written,
// and a cursor at what is still to go.
class Frame {
  public:
    Frame(nb::handle parts, bool debug);
    ~Frame() { release(); }
    Frame(const Frame &) = delete;
    Frame &operator=(const Frame &) = delete;

    size_t size() const { return size_; }
    size_t done() const { return done_; }
    bool started() const { return done_ > 0; }
    bool whole() const { return done_ == size_; }
    bool debug() const { return head_[4] != 0; }

    // The iovecs of what is left, at most kIovMax + 1.
    int rest(iovec *iov) const;
    // `n` more bytes went out.
    void advance(size_t n);

  private:
    void take(bool debug);
    void release();

    nb::object parts_;
    std::vector<Py_buffer> views_;
    unsigned char head_[kHeader];
    size_t size_ = 0;
    size_t done_ = 0;
    size_t part_ = 0;    // the first part not wholly written (0: the header, i: views_[i - 1])
    size_t offset_ = 0;  // what of it went out
};

// Writes the frame whole (kestro/stream.h: an interrupt, the timeout, the
// stream's failure and an abort by close()). A debug frame written whole is
// owed an answer.
void write_frame(Stream *s, Frame &frame);

// The body of the answer the debug send that was just written awaits,
// after dropping the answers owed before it.
nb::object read_answer(Stream *s);

}  // namespace kestro::stream

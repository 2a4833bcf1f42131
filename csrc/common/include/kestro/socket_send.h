// The send of the library's own connection, kestro.socket.Socket.send_parts,
// made natively (kestro._stream exports it; socket.py binds it as the
// method), and the one place where a send on that connection counts as sent.
//
//     send_parts(self, message, make_parts, debug=False)
//         debug's truth is taken first (a failing __bool__ is no failed
//         send). Recording (self.streaming false): make_parts() makes the
//         body's parts (a tuple or a list of bytes-like parts), and
//         SentMessage(type(message), the parts joined, debug) goes into
//         self.sent at the place the list's end had when the call began:
//         what is recorded while the body is made (a send from a gc
//         callback or a finalizer) comes after it, as a streaming
//         connection orders its frames. Streaming: the Stream's exchange
//         (kestro/stream.h). Then, with self._responder set,
//         responder(a message parsed from the body, debug) is the answer;
//         else the engine's answer to a debug send parsed as a message of
//         message's type, or None.
//
// When a send counts as sent. A send is sent once its body was recorded,
// or once its frame went out whole (or was queued behind the exchange under
// way in its thread: kestro/stream.h), and from then on whatever is raised
// (an interrupt kept through the frame's grace or met while the answer is
// awaited, a failure writing the queue, the responder's error) leaves it
// sent. send_parts tells so to the innermost SentWatch of `message` in its
// thread, and the code that made that watch (the send cycle,
// kestro/send_cycle.h) counts the send. The watch is keyed on the message,
// not on how the call came: a Socket subclass that wraps make_parts, or
// overrides send_parts or add_to_q, and passes the message it was handed on
// to the Socket's own send is counted like the Socket. One that passes on
// another message in its place (a copy of it) is not: the send it makes is
// not the object's, and what it raises leaves the object as before.
#pragma once

#include <nanobind/nanobind.h>

namespace kestro {

namespace nb = nanobind;

// The Socket's send_parts method (an instancemethod around the native
// function), what kestro._stream exports as `send_parts`.
nb::object socket_send_parts();

// Whether a send of `message` counted as sent (above), for the caller of
// the call that leads to it: made around that call in the same thread, with
// the message it hands on, held by the caller for the watch's life. Watches
// nest; each lives on its caller's stack.
class SentWatch {
  public:
    explicit SentWatch(nb::handle message);
    ~SentWatch();
    SentWatch(const SentWatch &) = delete;
    SentWatch &operator=(const SentWatch &) = delete;

    bool sent() const { return sent_; }

    // What kestro._stream exports as `_sent_watch`: every module links its
    // own copy of this library, and every watch is kept on the chain of the
    // copy that runs send_parts, kestro._stream's, through the functions
    // this capsule holds.
    static nb::object api_capsule();

  private:
    friend struct WatchChain;

    nb::handle message_;
    SentWatch *outer_ = nullptr;
    bool sent_ = false;
};

}  // namespace kestro

// The streaming connection's exchanges with the engine: kestro.socket.Socket
// hands each send to a Stream (kestro._stream.Stream), which writes its frame
// and reads its answer with the interpreter let go around each system call.
// This comment is the connection's contract; the Socket's docstring and the
// README say what a script needs of it and point here.
//
//     Stream(sock, where, timeout, queue_limit=QUEUE_LIMIT)
//         sock: a connected socket.socket, whose descriptor the stream takes
//         for its own (the socket object is left detached: nothing outside
//         the stream can close the descriptor or make it point elsewhere);
//         where: the engine's address as messages name it ("engine at
//         host:port"); timeout: None or the seconds each frame's writing may
//         take (a deadline past what the clock can hold is no limit);
//         queue_limit: the bytes that sends from inside exchanges may hold
//         queued (kQueueLimit below). Once per stream: a second call raises
//         TypeError.
//     exchange(make_parts, debug, keep=None)
//         one send: the answer's body (bytes) on a debug send, else None;
//         the parts made are appended to the list `keep`, if given
//     close()
//         writes what is queued, then closes
//
// Turns. One send is one exchange, and exchanges take turns: a thread waits
// for the turn (a lock, waited on in 50 ms slices with signals checked between
// them), then calls make_parts() to make the frame's body (a tuple of
// bytes-like parts, never joined: each attempt to write is one sendmsg over
// what is left of the header and the parts, at most kIovMax + 1 buffers of
// it), writes the frame and, on a debug send, reads the answer. The body is
// made with the turn held, so frames go out in the order their bodies were
// made.
//
// The queue. Code run inside an exchange in the same thread (a gc callback or
// finalizer while the body is made, a signal handler at a check of signals)
// that sends on the same connection makes its body at once and queues the
// frame; queued frames go out after the exchange's own frame and answer, in
// the order their sends began. Together they hold at most queue_limit bytes: a
// send from inside past that raises RuntimeError naming the bound, and nothing
// of it is queued. A frame queued is dropped only when the connection closes
// before it is out (a failure, an interrupt's grace run out, the timeout,
// close() from another thread, a close() from inside an exchange that an
// exception ends): the error raised as it closes carries a note (add_note) of
// how many queued frames it dropped and their bytes, the one it cut among
// them; their objects counted them as sent. A debug send from inside raises
// RuntimeError (its answer cannot be awaited there). A close() from inside
// returns at once and the connection closes once the exchange and its queue
// are out, or at once, dropping the queue, if an exception ends the exchange.
// Frames queued and not yet written when an exchange ends with an exception go
// out first with the next exchange, or with close().
//
// A send is made once its frame went out whole. Whatever the exchange
// raises after that (an interrupt kept through the frame, one met while the
// answer is awaited, a failure while the queue is written) leaves the frame
// counted as sent: the Socket's send tells its caller so
// (kestro/socket_send.h).
//
// Interrupts. An exception raised at a check of signals (a KeyboardInterrupt,
// a handler's own error of whatever type) is an interrupt. Signals are checked
// while the turn is awaited, once the body is made (before the first byte),
// and between system calls (at most 50 ms apart while the engine keeps the
// stream waiting). Before any byte of the frame is written, an interrupt is
// raised at once and the connection stays open. With part of the frame
// written, the frame is finished if that takes at most a second more, then the
// interrupt is raised and the connection stays open; or else the connection
// closes (the engine sees the stream end within a frame) and the interrupt is
// raised. A second interrupt meanwhile closes at once and is raised, the first
// as its context. An interrupt while an answer is awaited is raised at once
// and the connection stays open: the answer is owed, read and dropped before
// the answer a later debug send awaits. A timeout or a failure met together
// with an interrupt becomes the interrupt's context: an interrupt is never
// replaced.
//
// The timeout bounds each frame's writing as a whole: run out with nothing of
// the frame written, TimeoutError and the connection stays open; with part of
// it written, TimeoutError saying that the connection closed. An answer is
// awaited however long the engine takes.
//
// close() from another thread than the one in an exchange waits for the turn;
// once it has waited a second with the exchange still under way, it asks that
// exchange to end, which it does at its next check of the ask: between its
// system calls (at most 50 ms apart while the engine keeps it waiting), not
// within the script code it runs (a make_parts, a handler or a callback that
// runs 5 s holds close() 5 s). That send raises ConnectionError saying close()
// ended it, and the connection closes, dropping the queue; later sends name
// close() as why it closed. (Asked just as the exchange ended by itself, the
// next exchange meets the ask at its start and closes.) A close() that takes
// the turn writes the queue (the stream is closing meanwhile: a send made
// then, from a signal handler, raises ConnectionError), then closes.
//
// The closed state. The engine gone (a broken pipe, a reset, the end of the
// stream) raises one ConnectionError naming its address, and the connection
// closes; any other errno of the stream closes it too, raised as that errno's
// own OSError. Every error that closes the connection says so and names the
// way on (a new Socket, the scene objects pointed at it, through ctx.socket
// for a kestro.Context's; an engine started anew holds nothing): the stream's
// own errors in their text, any other (an interrupt, a handler's error, an
// answer's MemoryError) in a note (add_note). Once closed, every send raises
// ConnectionError naming the address, why it closed (a failure as its type and
// text: the connection keeps no exception, and so none of the script's
// frames), and the way on.
//
// A Stream belongs to the process that made it: in a forked child every send
// raises RuntimeError before anything is written or waited for, and close()
// only closes the child's copy of the descriptor. A child forked by code run
// inside an exchange (a handler, a callback, a body being made) that comes
// back into it raises that RuntimeError there, writing and queueing nothing
// more.
//
// Where script code runs: in make_parts(); in signal handlers, at the checks
// of signals; in debug's __bool__; in a failure's __str__, when the connection
// closes after it, and in the notes added to an error that closes it (its
// __notes__); at construction, in timeout's __float__ and queue_limit's
// __index__; wherever an object is allocated (the collector's callbacks and
// finalizers: kestro/inside_calls.h, A); and wherever a last reference to the
// script's objects is let go (the parts make_parts made, once written or
// copied into the queue: a finalizer). Never while the turn is awaited but at
// the checks, and never at the close of the descriptor. A daemon thread in an
// exchange when the interpreter shuts down stays parked where it waits
// (pyutil.h, NativeCall).
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>

namespace kestro {

namespace nb = nanobind;

// The Stream class (kestro._stream.Stream).
nb::handle stream_type();

// The bytes sends from inside exchanges may hold queued unless a Stream is
// told otherwise: 64 MiB, kestro._stream.QUEUE_LIMIT (the Socket's default).
constexpr size_t kQueueLimit = size_t(64) << 20;

}  // namespace kestro

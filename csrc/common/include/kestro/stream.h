// The streaming connection's exchanges with the engine: kestro.socket.Socket
// hands each send to a Stream (kestro._stream.Stream), which writes its
// frame and reads its answer with the interpreter let go around each system
// call. This comment is the connection's contract; the Socket's docstring
// and the README say what a script needs of it and point here.
//
//     Stream(sock, where, timeout, queue_limit=64 MiB)
//         sock: a connected socket.socket, whose descriptor the stream takes
//         for its own (the socket object is left detached: nothing outside
//         the stream can close the descriptor or make it point elsewhere);
//         where: the engine's address as messages name it ("engine at
//         host:port"); timeout: None or the seconds each frame's writing may
//         take (a deadline past what the clock can hold is no limit);
//         queue_limit: the bytes that sends from inside exchanges may hold
//         queued. Once per stream: a second call raises TypeError.
//     exchange(make_parts, debug, keep=None)
//         one send: the answer's body (bytes) on a debug send, else None;
//         the parts made are appended to the list `keep`, if given
//     close()
//         writes what is queued, then closes
//
// Turns. One send is one exchange, and exchanges take turns: a thread waits
// for the turn (a lock, waited on in 50 ms slices with signals checked
// between them), then calls make_parts() to make the frame's body (a tuple
// of bytes-like parts, never joined: each attempt to write is one sendmsg
// over what is left of them), writes the frame and, on a debug send, reads
// the answer. The body is made with the turn held, so frames go out in the
// order their bodies were made.
//
// The queue. Code run inside an exchange in the same thread (a gc callback
// or finalizer while the body is made, a signal handler at a check of
// signals) that sends on the same connection makes its body at once and
// queues the frame; queued frames go out after the exchange's own frame and
// answer, in the order their sends began. Together they hold at most
// queue_limit bytes: a send from inside past that raises RuntimeError naming
// the bound, and nothing of it is queued; a frame queued is never dropped
// but by a close. A debug send from inside raises RuntimeError (its answer
// cannot be awaited there). A close() from inside returns at once and the
// connection closes once the exchange and its queue are out, or at once,
// dropping the queue, if an exception ends the exchange. Frames queued and
// not yet written when an exchange ends with an exception go out first with
// the next exchange, or with close().
//
// A send is made once its frame went out whole. Whatever the exchange
// raises after that (an interrupt kept through the frame, one met while the
// answer is awaited, a failure while the queue is written) leaves the frame
// counted as sent: the Socket's send tells its caller so
// (kestro/socket_send.h).
//
// Interrupts. An exception raised at a check of signals (a KeyboardInterrupt,
// a handler's own error of whatever type) is an interrupt. Signals are
// checked while the turn is awaited, once the body is made (before the first
// byte), and between system calls (at most 50 ms apart while the engine
// keeps the stream waiting). Before any byte of the frame is written, an
// interrupt is raised at once and the connection stays open. With part of
// the frame written, the frame is finished if that takes at most a second
// more, then the interrupt is raised and the connection stays open; or else
// the connection closes (the engine sees the stream end within a frame) and
// the interrupt is raised. A second interrupt meanwhile closes at once and is
// raised, the first as its context. An interrupt while an answer is awaited
// is raised at once and the connection stays open: the answer is owed, read
// and dropped before the answer a later debug send awaits. A timeout or a
// failure met together with an interrupt becomes the interrupt's context: an
// interrupt is never replaced.
//
// The timeout bounds each frame's writing as a whole: run out with nothing
// of the frame written, TimeoutError and the connection stays open; with part
// of it written, TimeoutError saying that the connection closed. An answer is
// awaited however long the engine takes.
//
// close() from another thread than the one in an exchange waits for the
// turn; when the exchange has not ended within a second it is ended: that
// send raises ConnectionError saying close() ended it, and the connection
// closes, dropping the queue. A close() that takes the turn writes the queue
// (the stream is closing meanwhile: a send made then, from a signal handler,
// raises ConnectionError), then closes.
//
// The closed state. The engine gone (a broken pipe, a reset, the end of the
// stream) raises one ConnectionError naming its address, and the connection
// closes; any other errno of the stream closes it too, raised as that
// errno's own OSError. Every error that closes the connection names the way
// on (a new Socket, the scene objects pointed at it). Once closed, every send
// raises ConnectionError naming the address, why it closed (a failure as its
// type and text: the connection keeps no exception, and so none of the
// script's frames), and the way on.
//
// A Stream belongs to the process that made it: in a forked child every send
// raises RuntimeError before anything is written or waited for, and close()
// only closes the child's copy of the descriptor.
//
// Where script code runs: in make_parts(); in signal handlers, at the checks
// of signals; in debug's __bool__; in a failure's __str__, when the
// connection closes after it; at construction, in timeout's __float__ and
// queue_limit's __index__; and wherever an object is allocated (the
// collector's callbacks and finalizers: kestro/inside_calls.h, A). Never
// while the turn is awaited but at the checks, and never at the close of the
// descriptor. A daemon thread in an exchange when the interpreter shuts down
// stays parked where it waits (pyutil.h, take_interpreter_back).
#pragma once

#include <nanobind/nanobind.h>

namespace kestro {

namespace nb = nanobind;

// The Stream class (kestro._stream.Stream).
nb::handle stream_type();

}  // namespace kestro

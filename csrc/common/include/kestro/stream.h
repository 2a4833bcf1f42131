// The streaming connection's exchanges with the engine: kestro.socket.Socket
// hands each send to a Stream, which writes its frame and reads its answer
// with the interpreter let go around each system call, so that script code
// (a signal handler) runs only at the points named below.
//
//     Stream(sock, where, timeout)   sock: a connected socket object, kept for
//                                    its descriptor and close(); where: the
//                                    engine's address as messages name it
//                                    ("engine at host:port"); timeout: None
//                                    or the seconds each frame's writing may
//                                    take
//     exchange(make_parts, debug)    one send: the answer's body (bytes) on a
//                                    debug send, else None
//     close()                        writes what is queued, then closes
//
// One send is one exchange, and exchanges take turns: a thread waits for the
// turn (a lock, waited on in slices with signals checked between them), then
// calls make_parts() to make the frame's body (a tuple of bytes-like parts,
// written in place with one sendmsg and never joined), writes the frame and,
// on a debug send, reads the answer. The body is made with the turn held, so
// frames go out in the order their bodies were made: code run while it is made
// (a gc callback, a finalizer) or while the frame is written (a signal
// handler) that sends on the same connection in the same thread is inside the
// exchange. Such a send makes its body at once and queues the frame, which
// goes out right after the exchange's own frame and answer, in the order
// made; a debug send there raises RuntimeError, a close() there closes once
// the exchange and its queue are out (at once, dropping the queue, if an
// exception ends the exchange). Frames queued and not yet written when an
// exchange ends with an exception go out first with the next exchange, or
// with close().
//
// Where script code runs: in make_parts(), and at the checks of signals
// between two system calls (at most 50 ms apart while the engine keeps the
// stream waiting). An exception raised at a check (a KeyboardInterrupt, a
// handler's own error of whatever type) is an interrupt: before any byte of
// the frame is written it is raised at once; with part of the frame written,
// the frame is finished if that takes at most a second more, then the
// interrupt is raised and the connection stays open, or else the connection
// closes (the engine sees the stream end within a frame) and the interrupt is
// raised; a second interrupt meanwhile closes at once and is raised (the first
// as its context). An interrupt while an answer is awaited closes the
// connection (the answer left unread would be taken for the next). A timeout
// or a failure of the stream met together with an interrupt becomes the
// interrupt's context: an interrupt is never replaced.
//
// The timeout bounds each frame's writing as a whole: run out with nothing of
// the frame written, TimeoutError and the connection stays open; with part of
// it written, TimeoutError and the connection closes. An answer is awaited
// however long the engine takes. The engine gone (a broken pipe, a reset, the
// end of the stream) raises one ConnectionError naming its address, and the
// connection closes. Once closed, every send raises ConnectionError naming the
// address, why it closed, and the way on.
//
// A Stream belongs to the process that made it: in a forked child every send
// raises RuntimeError before anything is written or waited for, and close()
// only closes the child's copy of the descriptor.
#pragma once

#include <nanobind/nanobind.h>

namespace kestro {

namespace nb = nanobind;

// The Stream class (kestro._stream.Stream).
nb::handle stream_type();

}  // namespace kestro

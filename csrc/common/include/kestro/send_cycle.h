// The send cycle of a scene object: what update() and debug() do with the
// object's message, and the rules every setter and every send keeps.
//
// The rules
// ---------
// 1. The message is the one truth. A scene object owns one message,
//    `self.proto`; setters write into it and into nothing else, and a script
//    may write into it too, through `proto` or through any part of it that
//    it keeps (a sub-message, a repeated field, a map, at any depth).
//    Nothing is kept beside the message to be sent in its place.
// 2. What a connection gets is the message as it stands at the send. A
//    connection of the script's own is handed `proto` itself, through
//    add_to_q(message, debug). The library's own connection
//    (kestro.socket.Socket, which offers send_parts) is handed `proto` and
//    a callable that makes the bytes of proto.SerializeToString() once, when
//    the connection's turn for the send comes (so that what code run inside
//    the send sends goes out after it): the frame is the message's own
//    serialisation, byte for byte.
// 3. `copy` is what was sent, and no later write reaches it. On the
//    library's own connection it is the very bytes that went out, parsed
//    when first read (sent_copy.h); a debug() copy holds the opcode from
//    before its STOP. On a script's connection it is a deep copy of `proto`
//    taken just before add_to_q.
// 4. After the send the one-shot fields are cleared in place (_clear, then
//    panel_id after an update), and a reply goes to _receive. A send on the
//    library's own connection of an object that clears as its class
//    declares clears what its frame carried (kestro/clearing.h).
// 5. The protobuf runtime keeps every byte ever written into a message
//    until the message is freed, clearing included, so an object that sends
//    once per training step would grow for as long as it lives. After a
//    send the object therefore moves into a fresh message, the runtime's own
//    copy of the cleared one (a renewal), once what was written into its
//    message since its last renewal reaches kRenewAfter bytes (below): as
//    counted, the frames its family's sends sent, each with kWrittenPerSend
//    more; a send with no frame of its own (on a script's connection)
//    counts as all of it. So a large payload moves at every send, a small
//    update once in some dozens of sends (a move costs about what a small
//    send does), and a message keeps at most about kRenewAfter bytes that
//    no send needs. It moves only while nothing can see the
//    move: no reference to the message other than its owners' (the objects
//    whose `proto` it is), and no part of it held anywhere (reach() below).
//    A part a script keeps is a view into the message's memory: a move
//    would leave its writes in a message that no send reads. A message that
//    something else reaches stays where it is and grows as the runtime's
//    own does. Objects sharing one message (copy.copy clones) move together.
//    Making the fresh message can run code (a gc callback, a finalizer)
//    that takes the message or a part of it, so the decision is made again
//    once it is made, and the owners then take it without running any
//    (kestro/inside_calls.h).
//
// A send that counted as sent (kestro/socket_send.h: recorded, or its
// frame written whole, by the library's own connection, however the call
// reached it) is a send. One that raises before then leaves the object as
// it was (but `copy`, which holds what it tried to send once the body was
// made), renewed as after a send (rule 5), so that a script going on after
// refused sends does not grow; one whose connection raises after (an
// interrupt met once the frame was written, or while its answer was
// awaited, a responder's error) first clears the one-shot fields and
// renews, as after any send, and then raises, the error noted (PEP 678) as
// raised after a send that counts as sent. A connection of the script's own
// that does not pass the message on to the library's tells nothing: what it
// raises leaves the object as it was. What runs after the send is the
// class's clearing and reply, and the renewal, which gives up rather than
// fail. A message that nests deeper than the protobuf runtime parses is
// refused before anything changes, on either kind of connection
// (nesting.h): no reader could take its frame. A connection of the
// script's own is handed only what was measured last, with no code of the
// script's run in between (add_to_q below): script code run during the
// send (a `copy` setter, a gc callback) may deepen the message after the
// first measure, which is taken before anything changes.
//
// What the cycle keeps between sends is the family each object carries in
// its `copy` slot (sent_copy.h): the objects seen sharing its message, a
// cache that every renewal checks against the objects' own dicts. Nothing
// else is kept.
#pragma once

#include <nanobind/nanobind.h>

#include "kestro/clearing.h"

namespace kestro {

namespace nb = nanobind;

// Rule 5's measure: the bytes written into a message after which a send
// moves it into a fresh one, and what each send counts beyond its frame
// (what its writes keep in the message besides their bytes: a map entry, a
// sub-message set anew).
constexpr Py_ssize_t kRenewAfter = 16 << 10;
constexpr Py_ssize_t kWrittenPerSend = 256;

// Sets the bytes after which a renewal is made (kRenewAfter until then; 0:
// at every send) and returns the value it replaces. For tests.
Py_ssize_t set_renew_after(Py_ssize_t bytes);

// Who can reach a message.
enum class Reach {
    owners_only,  // the `owners` references the caller counted, and no part held
    beyond,       // anything else, or the runtime's layout is not the one known
};

// Whether anything but `owners` references (the owners' attributes and the
// caller's own) reaches msg or any part of it. Every wrapper the runtime
// hands out for a part of a message (a sub-message, a repeated field, a
// map, a map's value, an element) holds the message's arena object, and an
// unset sub-message holds its parent: so msg is reached by its owners alone
// exactly when its reference count is `owners` and its arena's is one (the
// message's own). Only with the runtime this was verified on: its kind and
// release are checked before anything of a message is read, then the
// layout once, on first use; with any other every message counts as
// reached.
Reach reach(nb::handle msg, Py_ssize_t owners);

// msg's opcode DEFAULT again, as a send's clearing leaves it; an error of
// the setting itself is dropped (what is under way is another's error).
void reset_opcode(nb::handle msg) noexcept;

// Runs body, a send of msg with a one-shot opcode set (debug()'s STOP,
// delete()'s REMOVE): when it raises (the connection failed, an interrupt),
// the opcode is DEFAULT again, so that the next update is no breakpoint and
// no removal. The send's own error stands.
template <typename Body>
void with_one_shot_opcode(nb::handle msg, Body &&body) {
    try {
        body();
    } catch (...) {
        reset_opcode(msg);
        throw;
    }
}

// add_to_q(msg, debug), the hand-over of msg, scene object self's message,
// to a connection of the script's own (`add_to_q` the connection's bound
// method, looked up before): msg is serialised and measured right before
// the call, with nothing of the script's run in between, and one nesting
// deeper than the runtime parses raises ValueError instead, nothing handed
// over. Returns add_to_q's reply. Kobj._render hands over through here.
nb::object add_to_q(nb::handle self, nb::handle add_to_q, nb::handle msg, nb::handle debug);

enum class SendKind { update, debug };

// One send of self's message, as the rules above say: update(debug) with
// kind update (debug passed on unchanged), debug() with kind debug (the
// opcode STOP, debug true, panel_id kept; the opcode DEFAULT again whether
// the send goes out or raises). Returns once the object has
// cleared its one-shot fields, handled a reply and, when nothing else
// reaches its message, moved into a fresh one.
void send(nb::handle self, nb::handle debug, SendKind kind);

}  // namespace kestro

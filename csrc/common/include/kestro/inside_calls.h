// Script code run inside a native call: when it runs, the one rule a call
// site follows, and the guards that rest on it. This header declares
// nothing; the guards' comments point here, so that they can be reviewed,
// and one day retired, together.
//
// When Python code runs in the middle of our C++ code
// ----------------------------------------------------
// On the interpreter the package supports (CPython 3.11, pyproject.toml's
// requires-python), script code can run inside a call at each of these:
//
//   A. Any allocation of an object the collector tracks (a list, a tuple, a
//      dict, an instance, a bound method, an exception object, a message
//      wrapper). When generation 0 is over its threshold, the allocation
//      itself runs a collection, which runs gc.callbacks and the finalizers
//      (__del__) and weakref callbacks of the garbage it finds. CPython
//      3.12 moved the automatic collection to the eval breaker
//      (python/cpython gh-97922): there an allocation only asks for one,
//      which runs between bytecodes and in PyErr_CheckSignals (3.12's
//      Modules/signalmodule.c runs a collection that is due there first, in
//      any thread, before it looks for signals). So on 3.12 and later this
//      point is any call that checks signals: native code's own check, and
//      the interpreter's where it checks for a caller (a system call
//      interrupted in its I/O, time.sleep), as well as any Python code run.
//   B. Letting go of a last reference (a Py_DECREF, an nb::object leaving
//      its scope, an item of a container replaced): the object's finalizer
//      and weakref callbacks run there and then, on every version.
//   C. Any protocol call on a value the script gave: __float__, __index__,
//      __len__, __iter__ and __next__, __eq__ and __hash__ (a dict or set
//      lookup, a comparison), __getattr__ and __getattribute__, a property
//      or other descriptor, __getitem__, __bool__, a metaclass's hooks; and
//      any call into a library (numpy, protobuf, torch) that makes one.
//   D. Another thread, wherever the GIL is let go: by our code (a copy run
//      without the GIL, a socket write) or by the interpreter's switch
//      interval in any Python code the call runs (any of A to C). A signal
//      handler runs wherever Python code runs, in the main thread.
//
// Such code may do anything a script may: change or empty a list or dict
// the call is reading (gc.get_referrers finds the library's own lists too),
// assign an array's shape or dtype (which frees its dims and strides and
// may drop its descriptor), drop the last reference to what the call only
// borrowed, take a message or a part of it, read `copy`, send again.
//
// The rule
// --------
// Across any of A to D, hold what you use and read again what you decided:
// own a reference (nb::object, not nb::handle or a borrowed PyObject *) to
// every object used after that point, and take any fact read before it (a
// size, an item array, an array's layout, who owns a message) into the
// call's own storage first, or read it again after the last such point,
// with nothing allocated from that second reading to the act that rests on
// it. The items of a list are copied with tuple_of (pyutil.h) before a loop
// that can run code, never through the interpreter's own list copies,
// which take the item array and then allocate.
//
// A container changed during a call: one policy. A list that changes size
// while the library copies it raises RuntimeError ("list changed size while
// it was copied"), once, where it is found (tuple_of): no retry, no silent
// fallback, as the interpreter's own (list.sort's "list modified during
// sort"). The copy is of one moment: a change made before the copy's items
// are read (same size) is what the copy holds, and one made after cannot
// reach the call. A loop over a script's list whose body can run code
// reads it through such a copy. The one loop that reads by index instead is
// array_utils.grid(), whose contract is the Python loop `for i in
// range(len(items))` fetching items[i] afresh for each call, on any
// sequence with a length: each fetch is the interpreter's, held and
// bounds-checked, so a list that position() shortens raises IndexError and
// one it grows has its new items left out, as that loop does (tested). What
// the library keeps for itself across calls is kept where no script
// reaches it (a family's members: sent_copy.cpp), not in a list
// gc.get_referrers finds.
//
// A guard is tested with code run at each allocation of the call
// (tests/gc_inside.py), doing what the guard stands against, and under the
// sanitizer build (scripts/test-sanitize.sh): a read of freed memory seldom
// fails an ordinary build.
//
// The guards that rest on this (the letter: what each stands against)
// -------------------------------------------------------------------
// - tuple_of (pyutil.cpp): a list copied into a tuple allocated first (A),
//   which the loop over the items then reads, whatever the code it runs
//   does to the list (C: an item's __float__ or __index__, a library
//   call). Used by the float writer's items (convert_items,
//   few_plain_numbers, convert_field), the ranking check, Model's example
//   inputs and payloads, LIME's batch, the Keras view's input shape, the
//   fields a clearing found set (clear_fields, send_cycle.cpp); and, from
//   objects collected with no code run, the family's members and the
//   renewal's owners.
// - The per-class answers of the connection choice (PerClass,
//   send_cycle.cpp): the class held while its look-ups run, and the answer
//   kept only when the class's version tag is the same after them as
//   before (C: a look-up's __eq__ or descriptor may change the class).
// - The renewal's second decision (renew and still_sole, send_cycle.cpp;
//   rule 5 of send_cycle.h): the owners of a message decided again after
//   the fresh message is made, and moved with nothing allocated (A).
// - The holds in read_slot (sent_copy.cpp): the type, bytes and opcode a
//   parse of `copy` is given held for the whole parse, the first parse to
//   finish kept (A, B, D).
// - slot_deepcopy (sent_copy.cpp): the value held across copy.deepcopy (C).
// - with_context (with.h): the manager's type held across its look-ups (C).
// - is_type (arrays.cpp): the module held across the attribute read (C).
// - The NPY layout read once (npy.cpp, Layout), and the reversed-rows
//   view's own dtype: the array's shape, strides and descriptor taken before
//   anything that runs code or lets the GIL go (A, D).
// - Families (sent_copy.cpp): the members' weak references kept in the
//   family's own memory, which no script reaches or changes, walked with
//   no code run and looked at again once an object's new reference is made
//   (join), handed on held in a tuple of their own (family_members),
//   narrowed to the objects still sharing the message with no code run
//   from the reading of their slots on, the fresh family made before it
//   (narrow_family); a
//   slot's family made before it is looked at again (family_in), the slot
//   state a deep copy gives taken only once the copy has run
//   (slot_deepcopy), and a restored object's slot state taken into the
//   call's own storage, with no code run, before its setattrs
//   (restore_default_state, pyutil.cpp) (A, B, C).
// - The streaming connection's exchanges (stream.cpp, kestro/stream.h):
//   the turn is taken before the message is serialised, so an update sent
//   by code run inside an exchange in the same thread (A, B while the body
//   is made, a signal handler at the checks of signals between system
//   calls) is queued, its place taken before its own body is made, and goes
//   out whole after the exchange's frame; a debug send there raises, a
//   close waits for the exchange. The queue is a C++ container no script
//   reaches, and what a frame is written from is held (its parts' buffers)
//   while the interpreter is let go (D).
//
// When the supported interpreters move past 3.11, A no longer applies
// inside an allocation, but still at every check of signals (above); B to D
// still do. A guard that stands against A alone (the renewal's second
// decision) may then be reviewed against the checks of signals in its
// span; tuple_of stays, for C.
#pragma once

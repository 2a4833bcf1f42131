"""The interpreter's exit with daemon threads inside the connection."""

import textwrap

from gc_inside import run_script


def test_the_process_exits_with_daemon_threads_in_sends():
    """A daemon thread blocked in a send on a stopped engine and another
    waiting for its turn when the main thread ends: the process exits 0."""
    script = textwrap.dedent("""
        import dis, socket, threading, sys, time
        from kestro.proto import kobj_msg
        from kestro.socket import Socket


        # Let go of among the module's globals once the interpreter is
        # shutting down: its pause lets each daemon thread wake from its wait
        # and come back for the interpreter, which CPython answers by ending
        # the thread.
        class Slow:
            def __del__(self):
                time.sleep(0.3)


        slow = Slow()

        listener = socket.create_server(("127.0.0.1", 0))
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 16)
        sock = Socket(listener.getsockname(), timeout=None)
        conn, _ = listener.accept()   # reads 64 kB below, then no more

        def first():
            sock.add_to_q(kobj_msg.Kobj(name="x" * (32 << 20)), False)

        def second():
            sock.add_to_q(kobj_msg.Kobj(id=2), False)

        threading.Thread(target=first, daemon=True).start()
        got = 0
        while got < 1 << 16:   # the first is writing, and then blocked: nothing reads on
            got += len(conn.recv(1 << 16))
        t2 = threading.Thread(target=second, daemon=True)
        t2.start()
        # the second in the native send, waiting for its turn: add_to_q stopped at its call
        call = max(i.offset for i in dis.get_instructions(Socket.add_to_q) if i.opname == "CALL")
        while not ((f := sys._current_frames().get(t2.ident)) is not None
                   and f.f_code is Socket.add_to_q.__code__ and f.f_lasti == call):
            pass
        print("ending")
    """)
    done = run_script(script)
    assert (done.returncode, done.stdout.strip()) == (0, "ending"), done.stderr[-2000:]

"""An engine stand-in for the objects that stream during the fuzzing.

Run as a program, it listens on a loopback port, prints the port, accepts
every connection, reads its frames and answers each debug send with an
empty frame, until its standard input closes:

    python tests/fuzz/peer.py

``Peer`` starts one in a process of its own (no thread of ours runs Python
beside the calls), once per run, and stops it.
"""

import os
import socket
import subprocess
import sys
import threading

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class Peer:
    """The run's engine stand-in: address() starts it the first time, stop()
    ends it (it ends with the run anyway: its standard input closes)."""

    _running = None

    @classmethod
    def address(cls):
        if cls._running is None:
            proc = subprocess.Popen([sys.executable, os.path.abspath(__file__)],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    text=True)
            cls._running = (proc, ("127.0.0.1", int(proc.stdout.readline())))
        return cls._running[1]

    @classmethod
    def stop(cls):
        if cls._running is not None:
            proc = cls._running[0]
            cls._running = None
            proc.stdin.close()
            proc.wait(10)


def serve():
    sys.path.insert(0, TESTS)
    import frames

    listener = socket.create_server(("127.0.0.1", 0))
    print(listener.getsockname()[1], flush=True)

    def serve_one(conn):
        with conn:
            try:
                frames.read_frames(conn, None, frames.frame(b"", 1))
            except OSError:
                pass

    def accept():
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=serve_one, args=(conn,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    sys.stdin.read()
    os._exit(0)


if __name__ == "__main__":
    serve()

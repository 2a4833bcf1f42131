"""A script that ends while daemon threads are inside the library's calls:
`python exit_shapes.py SHAPE HOST PORT`, HOST and PORT an engine that reads
whatever comes (tests/connection/test_exit.py runs it, and so can a loop
run by hand). Every shape ends the way its name says; the exit status is
the one the script leaves (0 but for "exit3": 3, and "raise": 1).

Shapes:
  get_values  one daemon thread in form.get_values(100), waiting through
              time.sleep in the library's wait_until
  update      16 daemon threads sending Text updates in a loop; each send
              runs the Python Socket.send_parts
  atexit      update, and an atexit handler that sends too
  exit3       update, ended by sys.exit(3)
  raise       update, ended by an exception that nothing catches
  gc          update, with a gc callback that runs Python code (and lets the
              interpreter go) at collections inside the library's calls
  subclass    update, on a subclass of Socket whose send_parts is its own
  fork        update, and two children forked while the threads send, which
              start threads of their own the same way and end; the status
              is theirs too (5 if one ends otherwise)

With KESTRO_EXIT_PARK_NOTE=1 a thread that the interpreter's end parks
writes a line to stderr (kestro/pyutil.h, NativeCall)."""

import atexit
import gc
import os
import sys
import threading
import time

from kestro.render.form import Form
from kestro.render.text import Text
from kestro.socket import Socket

THREADS = 16


class LoggingSocket(Socket):
    def send_parts(self, message, make_parts, debug=False):
        self.sends = getattr(self, "sends", 0) + 1
        return super().send_parts(message, make_parts, debug)


def sending(sock, started):
    def run():
        started.release()
        while True:
            Text(sock, "t").position(1, 2, 3).update()
    return run


def start_senders(address, socket_class=Socket):
    sock = socket_class(address, timeout=None)
    started = threading.Semaphore(0)
    for _ in range(THREADS):
        threading.Thread(target=sending(sock, started), daemon=True).start()
    for _ in range(THREADS):
        started.acquire()
    time.sleep(0.05)  # the threads are in their sends and the switches between them
    return sock


def main(shape, address):
    if shape == "get_values":
        form = Form(Socket(), "x")
        started = threading.Event()

        def wait():
            started.set()
            form.get_values(100)

        threading.Thread(target=wait, daemon=True).start()
        started.wait()
        time.sleep(0.05)  # inside the wait
        return
    if shape == "fork":
        start_senders(address)
        children = []
        for _ in range(2):
            pid = os.fork()  # while the threads send
            if pid == 0:
                start_senders(address)
                return
            children.append(pid)
        statuses = [os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) for pid in children]
        if statuses != [0, 0]:
            print("children ended", statuses, file=sys.stderr)
            sys.exit(5)
        return
    if shape == "gc":
        gc.callbacks.append(lambda phase, info: time.sleep(0))
        gc.set_threshold(50)
    sock = start_senders(address, LoggingSocket if shape == "subclass" else Socket)
    if shape == "atexit":
        atexit.register(lambda: Text(sock, "last").update())
    elif shape == "exit3":
        sys.exit(3)
    elif shape == "raise":
        raise RuntimeError("the script's own end")


if __name__ == "__main__":
    main(sys.argv[1], (sys.argv[2], int(sys.argv[3])))

"""A frame's body in many parts: the stream writes a tuple of parts as they
are, one sendmsg over what is left of them at a time, so a body of n parts
should cost O(n) however often the kernel takes only part of it.

Each body of n one-byte parts (bytes objects) is streamed through
kestro._stream.Stream on one end of a socket pair whose other end a thread
reads and drops (the kernel's buffers small, so that every frame takes many
writes). Printed per n: the best time of a frame over the runs, the time per
part, and the ratio to the reference: the same body as one part, written by
the same stream. Linear cost shows as a flat time per part from one n to the
next (quadratic cost: the time per part grows with n).

    python bench/bench_parts.py [--repeat R]
"""

import argparse
import socket
import threading
import time

from kestro._stream import Stream


def drain(conn):
    while conn.recv(1 << 16):
        pass


def best(stream, parts, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        stream.exchange(lambda: parts, False)
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    ours, theirs = socket.socketpair()
    for end in (ours, theirs):
        end.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 14)
        end.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 14)
    reader = threading.Thread(target=drain, args=(theirs,), daemon=True)
    reader.start()
    stream = Stream(ours, "engine at bench", None)
    print(f"{'parts':>8} {'frame ms':>9} {'ns/part':>8} {'one part ms':>12} {'ratio':>6}")
    for n in (25_000, 100_000, 400_000):
        parts = tuple(bytes([i & 0xFF]) for i in range(n))
        many = best(stream, parts, args.repeat)
        one = best(stream, (b"".join(parts),), args.repeat)
        print(f"{n:>8} {many * 1e3:>9.2f} {many / n * 1e9:>8.1f} {one * 1e3:>12.3f} "
              f"{many / one:>6.1f}")
    stream.close()
    reader.join(5)
    theirs.close()


if __name__ == "__main__":
    main()

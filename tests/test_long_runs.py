"""A script that sends once per training step for hours: the memory of the
process must not grow with the number of sends."""

import os
import subprocess
import sys
import textwrap

import pytest

# Runs in a fresh interpreter so that nothing else the test session does
# (threads, caches, the collector) moves the figure. Prints the growth of the
# resident set over the measured steps, after a warm-up that lets the
# allocator and the runtime reach their steady state.
SCRIPT = textwrap.dedent(
    """
    import os
    import numpy as np
    import kestro
    from kestro.render.pie_plot import PiePlot

    def rss():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

    class Engine:
        # Serialises each message, as a streaming connection does, and keeps nothing.
        def remote(self):
            return False

        def add_to_q(self, message, debug=False):
            message.SerializeToString()

    ctx = kestro.Context(Engine())
    panel = ctx.panel("Training", 0.5, 0.5, 0.0, 0.5)
    label = ctx.text("loss").send_to(panel)
    picture = ctx.image(np.zeros((4, 4, 3))).send_to(panel)
    pie = PiePlot(ctx.socket).send_to(panel)
    # A message two objects share stays where it is: only its clearing after
    # each send decides whether it grows.
    shared = ctx.text("shared").send_to(panel)
    twin = shared.clone()
    pie_twin = pie.clone()

    def step(i):
        panel.update()
        label.position(i % 7, 1, 0).text(f"loss {{i}}").update()
        picture.update()
        pie.update()
        (shared if i % 2 else twin).update()

    for i in range({warmup}):
        step(i)
    before = rss()
    for i in range({steps}):
        step(i)
    print(rss() - before)
    """
)


def child_environment():
    """This process's environment; under AddressSanitizer without its
    quarantine, which holds freed memory back from reuse (hundreds of MB)
    and would be all that the figure shows."""
    env = dict(os.environ)
    if "asan" in env.get("LD_PRELOAD", ""):
        options = [env["ASAN_OPTIONS"]] if env.get("ASAN_OPTIONS") else []
        env["ASAN_OPTIONS"] = ":".join(
            options + ["quarantine_size_mb=0", "thread_local_quarantine_size_kb=0"])
    return env


def rss_growth(script):
    """The last figure the script prints, run in a fresh interpreter."""
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=300, env=child_environment())
    assert out.returncode == 0, out.stderr
    return int(out.stdout.split()[-1])


def test_memory_stays_flat_over_100000_updates():
    steps = 100_000
    growth = rss_growth(SCRIPT.format(warmup=5_000, steps=steps))
    # 20 bytes a step would be 2 MB here.
    assert growth < 2 * 2**20, f"RSS grew by {growth / 2**20:.1f} MB over {steps} steps"


# The connections of the scripts below, and the resident set's size.
CONNECTIONS = """
import os, socket, threading
from kestro.socket import Socket

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

class AddToQOnly:
    def add_to_q(self, message, debug=False):
        message.SerializeToString()

def streaming():
    server = socket.create_server(("127.0.0.1", 0))
    def drain():
        # Into one buffer: a buffer of its own per read (up to 4 MB, its
        # pages touched as far as the read filled it) could be alive when
        # the resident set is read.
        conn, _ = server.accept()
        buffer = bytearray(1 << 22)
        while conn.recv_into(buffer):
            pass
    threading.Thread(target=drain, daemon=True).start()
    return Socket(server.getsockname())

CONNECTION = {"recording": Socket, "streaming": streaming, "add_to_q": AddToQOnly}

def growth(step, warmup, steps):
    for _ in range(warmup):
        step()
    before = rss()
    for _ in range(steps):
        step()
    print(rss() - before)
"""

# An object whose message another holds (a clone made by copy.copy, or a
# caller keeping obj.proto), written and sent every step on each kind of
# connection: a 96 KiB picture, or a 20 kB text (run after CONNECTIONS).
SHARED_SCRIPT = textwrap.dedent(
    """
    import copy
    import pickle
    import numpy as np
    from kestro.render.image import Image
    from kestro.render.text import Text

    conn = CONNECTION["{kind}"]()
    picture = np.random.default_rng(0).integers(0, 255, (128, 256, 3), dtype=np.uint8)
    if "{what}" == "picture":
        a, write = Image(conn), lambda obj: obj.data(picture)
    else:
        a, write = Text(conn), lambda obj: obj.text("x" * 20_000)
    others = [copy.copy(a)] if "{holder}" == "clone" else []
    held = a.proto if "{holder}" == "caller" else None
    idle = copy.copy(a) if "{holder}" == "idle clone" else None
    if "{holder}" in ("pickled pair", "deep-copied pair"):
        write(a)
        a.update()
        twin = copy.copy(a)
        twin.update()
        if "{holder}" == "pickled pair":
            a.socket = twin.socket = None
            a, twin = pickle.loads(pickle.dumps([a, twin]))
            a.socket = twin.socket = conn
        else:
            a, twin = copy.deepcopy([a, twin], {{id(conn): conn}})

    def step():
        for obj in [a] + others:
            write(obj)
            obj.update()
        if isinstance(conn, Socket):
            conn.clear()

    growth(step, {warmup}, {steps})
    """
)


@pytest.mark.parametrize("what", ["picture", "text"])
@pytest.mark.parametrize("kind", ["recording", "streaming", "add_to_q"])
def test_a_clone_pair_sent_every_step_stays_flat(kind, what):
    """A clone pair writing and sending every step: the memory stays where
    it was, as for a single object."""
    steps = 400  # 0.19 MB a step would be 75 MB here, a text pair 16 MB
    growth = rss_growth(CONNECTIONS + SHARED_SCRIPT.format(kind=kind, what=what, holder="clone",
                                                           warmup=100, steps=steps))
    assert growth < 8 * 2**20, f"RSS grew by {growth / 2**20:.1f} MB over {steps} steps"


@pytest.mark.parametrize("kind", ["recording", "streaming", "add_to_q"])
@pytest.mark.parametrize("holder", ["idle clone", "pickled pair", "deep-copied pair"])
def test_one_of_a_family_sent_every_step_stays_flat(holder, kind):
    """One object of a pair sharing its message sends every step while the
    other never does: a clone that never sends, or a pair pickled or
    deep-copied together. The pair is one family, so the memory stays flat."""
    steps = 1_500  # a 20 kB text a step would be 30 MB here
    growth = rss_growth(CONNECTIONS + SHARED_SCRIPT.format(kind=kind, what="text",
                                                           holder=holder, warmup=100,
                                                           steps=steps))
    assert growth < 8 * 2**20, f"RSS grew by {growth / 2**20:.1f} MB over {steps} steps"


@pytest.mark.parametrize("kind", ["recording", "streaming", "add_to_q"])
def test_a_10_kb_text_sent_200000_times_stays_flat(kind):
    """A text of 10 kB written and sent 200,000 times: the message moves
    into a fresh one once some sends' worth was written into it, not at every
    send, and the memory stays where it was."""
    steps = 200_000  # 20 bytes a step would be 4 MB here
    script = CONNECTIONS + textwrap.dedent(f"""
        from kestro.render.text import Text
        conn = CONNECTION["{kind}"]()
        t = Text(conn)
        words = ["x" * 10_000, "y" * 10_000]

        def step(i=[0]):
            i[0] += 1
            t.text(words[i[0] % 2]).update()
            if isinstance(conn, Socket):
                conn.clear()

        growth(step, 5_000, {steps})
    """)
    growth = rss_growth(script)
    assert growth < 4 * 2**20, f"RSS grew by {growth / 2**20:.1f} MB over {steps} steps"


# The same writes and sends with the message library alone, the message
# held throughout: what the runtime's own message grows by.
RUNTIME_SCRIPT = textwrap.dedent(
    """
    import numpy as np
    from kestro.array_utils import np_to_binary
    from kestro.proto import kobj_msg

    picture = np.random.default_rng(0).integers(0, 255, (128, 256, 3), dtype=np.uint8)
    msg = kobj_msg.Kobj()

    def step():
        msg.image.np_array.append(np_to_binary(picture[::-1]).getvalue())
        kobj_msg.Kobj.FromString(msg.SerializeToString())
        del msg.image.np_array[:]

    growth(step, {warmup}, {steps})
    """
)


@pytest.mark.parametrize("kind", ["recording", "streaming", "add_to_q"])
def test_a_message_a_caller_keeps_grows_no_more_than_the_runtimes(kind):
    """A caller keeping obj.proto (a notebook that showed it once): the
    object cannot move out of the message without cutting the caller off, so
    the message grows with every picture as the runtime's own message does,
    and no more."""
    steps = 400
    ours = rss_growth(CONNECTIONS + SHARED_SCRIPT.format(kind=kind, what="picture",
                                                         holder="caller", warmup=100,
                                                         steps=steps))
    runtime = rss_growth(CONNECTIONS + RUNTIME_SCRIPT.format(warmup=100, steps=steps))
    assert runtime > 20 * 2**20  # 98 kB a step: what this test is about
    assert ours < runtime * 1.25 + 4 * 2**20, (ours, runtime)


CLOUD_SCRIPT = textwrap.dedent(
    """
    import numpy as np
    from kestro.render.plot3d import Plot3D

    recording = Socket()
    plots = [Plot3D(recording), Plot3D(streaming())]
    points = np.random.default_rng(0).random((1_000_000, 3), dtype=np.float32)

    def step():
        for plot in plots:
            plot.set_3Dpoints(points).update()
        recording.clear()

    growth(step, 10, {steps})
    """
)


def test_a_thousand_large_point_clouds_leave_the_memory_where_it_was():
    """1,000 updates of 1M points, half recorded, half streamed: the process
    grows by no more than a few clouds (12 MB each). Under the sanitizers, a
    tenth of them: each of their allocations of a cloud is slow there, and
    what they are for (memory errors) shows in far fewer."""
    steps = 50 if "asan" in os.environ.get("LD_PRELOAD", "") else 500
    growth = rss_growth(CONNECTIONS + CLOUD_SCRIPT.format(steps=steps))
    assert growth < 3 * 12 * 2**20, f"RSS grew by {growth / 2**20:.1f} MB"

"""A file the library writes that ends short (a full disk, a file-size
limit) fails the call with OSError and leaves the file that was there as it
was, whatever encoder made the bytes: Pillow's JPEG writer, for one, does not
report a short write of its own.  Each writer runs under a real file-size
limit in a child process (limited_writes.py), the writers that load the same
large library in the same child, the children side by side."""

import json
import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
GROUPS = [
    ["lime_img", "lime_img_darknet", "Model.torch", "Model.keras"],
    ["Lime.lime_image", "explain_methods.show_image", "keras_tools.show_image"],
    ["EmbedTSNE.tsne_fig", "Snapshot.serialize", "expose_outputs"],
]


@pytest.fixture(scope="module")
def outcomes():
    children = [subprocess.Popen([sys.executable, os.path.join(HERE, "limited_writes.py"), *group],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                 stdin=subprocess.DEVNULL)
                for group in GROUPS]
    found = {}
    for group, child in zip(GROUPS, children):
        out, err = child.communicate(timeout=600)
        for case in group:
            found[case] = {"outcome": "the child ended before this case", "stderr": err[-3000:]}
        for line in out.splitlines():
            if line.startswith("{"):
                record = json.loads(line)
                found[record["case"]] = record
    return found


@pytest.mark.parametrize("case", [case for group in GROUPS for case in group])
def test_a_short_write_fails_and_keeps_the_old_file(outcomes, case):
    got = outcomes[case]
    assert got["outcome"] == "OSError EFBIG", got
    assert got["kept"], got
    assert got["files"] == [got["path"]], got  # no temporary file left

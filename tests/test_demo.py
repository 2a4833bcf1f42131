"""The demo builds its scene and ends by writing a snapshot of it."""

import importlib.util
import pathlib

from kestro.proto import snapshot_msg

DEMO = pathlib.Path(__file__).resolve().parent.parent / "demo" / "demo.py"


def test_demo_snapshot_reads_back(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    spec = importlib.util.spec_from_file_location("kestro_demo", DEMO)
    demo = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(demo)
    scene, sock = demo.main()
    out = capsys.readouterr().out
    assert out.endswith("Saving  demo_scene.kstx\n")

    snap = snapshot_msg.Snapshot()
    snap.ParseFromString((tmp_path / "demo_scene.kstx").read_bytes())
    assert snap.timestamp.seconds > 0
    types = [m.type for m in snap.kobj_pack]
    assert {"Panel", "LegacyChart", "Dial"} <= set(types)
    # each record is what its object last sent
    last_sent = {}
    for record in sock.sent:
        msg = record.decode()
        last_sent[msg.id] = msg
    assert list(snap.kobj_pack) == [last_sent[m.id] for m in snap.kobj_pack]
    assert len(snap.kobj_pack) == len(scene)
    chart = next(m for m in snap.kobj_pack if m.type == "LegacyChart")
    dial = next(m for m in snap.kobj_pack if m.type == "Dial")
    assert len(chart.legacy_chart.points) > 0 and dial.dial.max_value > 0
    assert chart.panel_id.value and dial.panel_id.value

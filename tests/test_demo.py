"""The demo's scene, with a chart and a dial, written to a snapshot."""

from kestro.proto import snapshot_msg


def test_demo_snapshot_reads_back(demo, tmp_path, capsys):
    scene, sock = demo.build_scene()
    demo.write_snapshot(scene, sock)
    out = capsys.readouterr().out
    assert out.endswith("Saving  demo_scene.kstx\n")

    snap = snapshot_msg.Snapshot()
    snap.ParseFromString((tmp_path / "demo_scene.kstx").read_bytes())
    assert snap.timestamp.seconds > 0
    assert {"Panel", "LegacyChart", "Dial"} <= {m.type for m in snap.kobj_pack}
    # each record is what its object last sent, in the scene's order
    last_sent = {}
    for record in sock.sent:
        msg = record.decode()
        last_sent[msg.id] = msg
    assert list(snap.kobj_pack) == [last_sent[obj.proto.id] for obj in scene.values()]
    chart = next(m for m in snap.kobj_pack if m.type == "LegacyChart")
    dial = next(m for m in snap.kobj_pack if m.type == "Dial")
    assert len(chart.legacy_chart.points) == 10 and dial.dial.max_value == 100.0
    assert chart.panel_id.value and dial.panel_id.value

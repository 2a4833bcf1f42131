"""The demo's scene, with a chart, a dial and a model, written to a snapshot."""

import os
import tempfile

import onnx
import pytest

from kestro.proto import snapshot_msg


def embedded(msg):
    """A sent message as the snapshot keeps it: a model file sent by its
    path goes in as the model's bytes."""
    if msg.type == "Onnx" and msg.onnx.onnx_filepath:
        msg.onnx.onnx_bytes = onnx.load(msg.onnx.onnx_filepath).SerializeToString()
        msg.onnx.ClearField("onnx_filepath")
    return msg


def test_demo_snapshot_reads_back(demo, tmp_path, capsys):
    scene, sock = demo.build_scene(str(tmp_path))
    demo.write_snapshot(scene, sock)
    out = capsys.readouterr().out
    assert out.endswith("Saving  demo_scene.kstx\n")

    snap = snapshot_msg.Snapshot()
    snap.ParseFromString((tmp_path / "demo_scene.kstx").read_bytes())
    assert snap.timestamp.seconds > 0
    assert {"Panel", "LegacyChart", "Dial", "Onnx"} <= {m.type for m in snap.kobj_pack}
    # each record is what its object last sent, in the scene's order
    last_sent = {}
    for record in sock.sent:
        msg = record.decode()
        last_sent[msg.id] = embedded(msg)
    assert list(snap.kobj_pack) == [last_sent[obj.proto.id] for obj in scene.values()]
    chart = next(m for m in snap.kobj_pack if m.type == "LegacyChart")
    dial = next(m for m in snap.kobj_pack if m.type == "Dial")
    assert len(chart.legacy_chart.points) == 10 and dial.dial.max_value == 100.0
    assert chart.panel_id.value and dial.panel_id.value


def test_demo_dashboards_print_each_send_with_byte_sizes(demo, capsys):
    demo.explain_dashboards()
    lines = capsys.readouterr().out.splitlines()
    sends = [line for line in lines if line.startswith("#")]
    models = [line for line in sends if line.split()[1] == "Onnx"]
    assert any(line.startswith("Explainability dashboard, torch CNN:") for line in lines)
    assert any(line.startswith("Explainability dashboard, tf-keras CNN:") for line in lines)
    # the model with its input, then one preview send, on each dashboard
    assert len(models) == 4
    assert all("\\" not in line for line in sends)  # no raw bytes printed
    assert 'onnx_bytes: "<' in models[0] and 'np_bytes: "<' in models[0]
    assert 'preview_data: "<' in models[1] and 'node_name: "/0/Conv"' in models[1]


@pytest.mark.parametrize("fails", [False, True])
def test_demo_removes_its_files_folder(demo, tmp_path, monkeypatch, capsys, fails):
    """The folder of the scene's files (the point cloud, the model) is gone
    when the demo ends, and when it ends in an error; the snapshot stays."""
    temp = tmp_path / "temp"
    temp.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(temp))
    for step in ("explain_dashboards", "torch_explanation", "keras_explanation",
                 "prediction_dashboard"):
        monkeypatch.setattr(demo, step, lambda: None)
    if fails:
        def failing(scene, sock):
            assert os.listdir(temp)  # the files are there while the demo runs
            raise KeyboardInterrupt

        monkeypatch.setattr(demo, "write_snapshot", failing)
        with pytest.raises(KeyboardInterrupt):
            demo.main()
    else:
        demo.main()
        assert (tmp_path / "demo_scene.kstx").stat().st_size > 0
    assert os.listdir(temp) == []

"""The demo's prediction dashboard runs end to end on its tiny classifiers."""


def test_demo_runs_the_prediction_dashboard(demo, tmp_path, capsys):
    demo.prediction_dashboard()
    out = capsys.readouterr().out
    assert out.count("\tTraining batch") == 3 and out.count("Validation set") == 2
    for line in ("Training on cpu", "-- inference: 27 message(s)",
                 "-- training: 2 message(s)", "This is top prediction",
                 "-- inference: 16 message(s)"):
        assert line in out
    assert list(tmp_path.iterdir()) == []  # its files go to a folder of its own

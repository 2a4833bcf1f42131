"""Exposing every node output of an ONNX model as a graph output."""

import inspect
import os
import stat

import numpy as np
import onnx
import pytest
from onnx import TensorProto as T
from onnx import helper

from kestro import expose_outputs as eo_module
from kestro.expose_outputs import expose_outputs, tensor_has_valid_type
from tiny_models import DOC, float_net, numpy_helper, onnx_model, save

SEQ = "sequence"


def describe(value_info):
    """(name, element type or "sequence", dims or None) of a graph output."""
    t = value_info.type
    if t.WhichOneof("value") == "sequence_type":
        return (value_info.name, SEQ, None)
    tt = t.tensor_type
    dims = [d.dim_value for d in tt.shape.dim] if tt.HasField("shape") else None
    return (value_info.name, tt.elem_type, dims)


def untypable_net():
    """Custom ops whose outputs shape inference cannot type: u feeds a Relu
    (a float operator), and v is a graph output of the model itself."""
    return onnx_model(
        [helper.make_node("Foo", ["x"], ["u"], domain="custom.ops", name="foo"),
         helper.make_node("Relu", ["u"], ["r"], name="relu"),
         helper.make_node("Abs", ["r"], ["y"], name="abs"),
         helper.make_node("Bar", ["x"], ["v"], domain="custom.ops", name="bar")],
        [helper.make_tensor_value_info("y", T.FLOAT, [1, 4]),
         helper.make_tensor_value_info("v", T.UNDEFINED, None)],
        opsets=(("", 13), ("custom.ops", 1)))


def rnn_net():
    """An RNN whose optional first output is left out (an empty name)."""
    w = numpy_helper.from_array(np.ones((1, 3, 4), np.float32), "W")
    r = numpy_helper.from_array(np.ones((1, 3, 3), np.float32), "R")
    return onnx_model(
        [helper.make_node("RNN", ["x3", "W", "R"], ["", "h"], hidden_size=3, name="rnn"),
         helper.make_node("Relu", ["h"], ["y"], name="relu")],
        [helper.make_tensor_value_info("y", T.FLOAT, None)],
        inputs=[helper.make_tensor_value_info("x3", T.FLOAT, [2, 1, 4])], initializers=[w, r])


def sequence_net():
    return onnx_model(
        [helper.make_node("SplitToSequence", ["x"], ["s"], axis=1),
         helper.make_node("Relu", ["x"], ["a"]),
         helper.make_node("Abs", ["a"], ["y"])],
        [helper.make_tensor_sequence_value_info("s", T.FLOAT, None),
         helper.make_tensor_value_info("y", T.FLOAT, [1, 4])])


def conv_net():
    w = numpy_helper.from_array(np.ones((1, 1, 1, 1), np.float32), "W")
    nodes = [helper.make_node("Conv", ["x", "W"], ["c1"], name="first"),
             helper.make_node("Conv", ["c1", "W"], ["c2"], name="second"),
             helper.make_node("ConvTranspose", ["c2", "W"], ["c3"], name="deconv"),
             helper.make_node("Conv", ["c3", "W"], ["c4"], name="third"),
             helper.make_node("conv", ["c4"], ["c5"], name="lower"),
             helper.make_node("Relu", ["c4"], ["y"], name="relu")]
    return onnx_model(nodes, [helper.make_tensor_value_info("y", T.FLOAT, [1, 1, 5, 5])],
                      inputs=[helper.make_tensor_value_info("x", T.FLOAT, [1, 1, 5, 5])],
                      initializers=[w])


F, D, I64 = T.FLOAT, T.DOUBLE, T.INT64


@pytest.mark.parametrize("build, expected", [
    (float_net, [("y", F, [1, 4]), ("a", F, [1, 4]), ("b", F, [1, 4]), ("s", I64, [2])]),
    # a double model keeps its own element type on every exposed output
    (lambda: float_net(D), [("y", D, [1, 4]), ("a", D, [1, 4]), ("b", D, [1, 4]),
                            ("s", I64, [2])]),
    # untyped outputs go, the model's own v included; the Relu's output is
    # declared float since inference cannot type it
    (untypable_net, [("y", F, [1, 4]), ("r", F, None)]),
    # the RNN's left-out output is no node output
    (rnn_net, [("y", F, [1, 1, 3]), ("h", F, [1, 1, 3])]),
    # a sequence output is typed and stays
    (sequence_net, [("s", SEQ, None), ("y", F, [1, 4]), ("a", F, [1, 4])]),
], ids=["float", "double", "untypable", "rnn", "sequence"])
def test_exposed_outputs_and_their_types(build, expected, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    path = save(build(), "net.onnx")
    before = open(path, "rb").read()
    assert expose_outputs(path, False) == "net_exposed_nodes.onnx"
    assert open(path, "rb").read() == before
    model = onnx.load("net_exposed_nodes.onnx")
    assert [describe(o) for o in model.graph.output] == expected
    original = {o.name for o in onnx.load(path).graph.output}
    assert {o.doc_string for o in model.graph.output if o.name not in original} <= {DOC}


def declared_as_listed(model):
    """The rewrite as plainly described: float outputs declared FLOAT, the
    rest UNDEFINED, inference, untyped outputs dropped."""
    listed = set(eo_module.float_output_nodes)
    external = [o.name for o in model.graph.output]
    for node in model.graph.node:
        for name in node.output:
            if name not in external:
                et = T.FLOAT if node.op_type in listed else T.UNDEFINED
                model.graph.output.append(helper.make_tensor_value_info(name, et, None, DOC))
    model = onnx.shape_inference.infer_shapes(model)
    for i in reversed(range(len(model.graph.output))):
        if model.graph.output[i].type.tensor_type.elem_type == T.UNDEFINED:
            del model.graph.output[i]
    return model.SerializeToString()


@pytest.mark.parametrize("build", [float_net, conv_net])
def test_float_model_file_is_the_plain_rewrite(build, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    out = expose_outputs(save(build(), "net.onnx"), False, False)
    assert onnx.load(out).SerializeToString() == declared_as_listed(build())


def test_float_output_operator_list():
    names = list(eo_module.float_output_nodes)
    assert len(names) == len(set(names)) == 61
    assert {"Relu", "Conv", "ConvTranspose", "LSTM", "Softmax"} <= set(names)
    assert not {"conv", "Abs", "Shape", "MatMul"} & set(names)


def test_verbose_messages_and_ignored_checker_error(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    path = save(untypable_net(), "net.onnx")
    assert expose_outputs(path, False, True, True) == "net_exposed_nodes.onnx"
    notice = "Type could not be inferred for the following output, it will be not be exposed:\n"
    u = helper.make_tensor_value_info("u", T.UNDEFINED, None, DOC)
    v = helper.make_tensor_value_info("v", T.UNDEFINED, None)
    assert capsys.readouterr().out == (
        "The following nodes were exposed as outputs in the net.onnx model:\n ['u', 'r']\n"
        f"{notice} {u}\n{notice} {v}\n"
        "Warning: Ignoring the following error because it is probably an ONNX Checker error: "
        " Field 'shape' of 'type' is required but missing.\n")
    # quiet: the same file, nothing printed
    os.remove("net_exposed_nodes.onnx")
    expose_outputs(path, False, True)
    assert capsys.readouterr().out == ""
    assert [o.name for o in onnx.load("net_exposed_nodes.onnx").graph.output] == ["y", "r"]


@pytest.mark.parametrize("overwrite", [False, True])
def test_nothing_to_expose_writes_nothing(overwrite, tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    w = numpy_helper.from_array(np.ones((1, 1, 1, 1), np.float32), "W")
    model = onnx_model([helper.make_node("Conv", ["x", "W"], ["a"], name="c"),
                        helper.make_node("Abs", ["a"], ["y"])],
                       [helper.make_tensor_value_info("a", T.FLOAT, None),
                        helper.make_tensor_value_info("y", T.FLOAT, None)],
                       inputs=[helper.make_tensor_value_info("x", T.FLOAT, [1, 1, 2, 2])],
                       initializers=[w])
    path = save(model, "net.onnx")
    before = os.stat(path).st_mtime_ns, open(path, "rb").read()
    assert expose_outputs(path, overwrite, True, True, True) == path
    assert os.listdir() == ["net.onnx"]
    assert (os.stat(path).st_mtime_ns, open(path, "rb").read()) == before
    assert capsys.readouterr().out == (
        "The following nodes were exposed as outputs in the net.onnx model:\n []\n"
        "No change required for ONNX model: All nodes already exposed as outputs\n")


@pytest.mark.parametrize("rename", [False, True])
def test_conv_names(rename, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    out = expose_outputs(save(conv_net(), "net.onnx"), False, run_checker=False,
                         overwrite_conv_names=rename)
    names = [n.name for n in onnx.load(out).graph.node]
    if rename:
        assert names == ["Conv_0", "Conv_1", "deconv", "Conv_2", "lower", "relu"]
    else:
        assert names == [n.name for n in conv_net().graph.node]


@pytest.mark.parametrize("path, expected", [
    ("models/net.onnx", "models/net_exposed_nodes.onnx"),
    ("net.final.onnx", "net.final_exposed_nodes.onnx"),
    ("data.d/net", "data.d/net_exposed_nodes"),
    ("net", "net_exposed_nodes"),
])
def test_output_file_name(path, expected, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    save(float_net(), path)
    assert expose_outputs(path, False) == expected
    assert len(onnx.load(expected).graph.output) == 4
    assert sorted(os.listdir(os.path.dirname(path) or ".")) == sorted(
        [os.path.basename(path), os.path.basename(expected)])


@pytest.mark.parametrize("name, via_link", [
    ("net.onnx", False), ("net.textproto", False), ("net.onnx", True)])
def test_overwrite_replaces_the_input(name, via_link, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    os.mkdir("real")
    target = save(float_net(), os.path.join("real", name))
    os.chmod(target, 0o640)
    path = target
    if via_link:
        path = "link.onnx"
        os.symlink(target, path)
    assert expose_outputs(path, True) == path
    assert [o.name for o in onnx.load(path).graph.output] == ["y", "a", "b", "s"]
    assert stat.S_IMODE(os.stat(target).st_mode) == 0o640
    assert os.listdir("real") == [name]
    assert os.path.islink(path) == via_link
    assert open(target, "rb").read().startswith(b"ir_version") == name.endswith(".textproto")


def test_failed_overwrite_leaves_the_input(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    path = save(float_net(), "net.onnx")
    before = open(path, "rb").read()

    def broken_save(model, f, *args, **kwargs):
        f.write(b"partial")
        raise OSError("disk full")

    monkeypatch.setattr(onnx, "save", broken_save)
    with pytest.raises(OSError, match="disk full"):
        expose_outputs(path, True)
    assert os.listdir() == ["net.onnx"] and open(path, "rb").read() == before


def test_a_planted_link_at_the_output_is_replaced(tmp_path, monkeypatch, plant_link,
                                                  swap_reopened):
    """Neither a link where the output goes nor one swapped in for the
    temporary file once it is made is written through."""
    monkeypatch.chdir(tmp_path)
    path = save(float_net(), "net.onnx")
    link = plant_link("net_exposed_nodes.onnx")
    swapped = swap_reopened(tmp_path)
    assert expose_outputs(path, False) == "net_exposed_nodes.onnx"
    written = onnx.load_from_string(link.check_replaced())
    assert [o.name for o in written.graph.output] == ["y", "a", "b", "s"]
    for other in swapped:
        other.check_victim()


def test_overwrite_writes_no_link_swapped_in(tmp_path, monkeypatch, swap_reopened):
    """A link swapped in for the temporary file that replaces the input gets
    neither the model nor the input's permission bits."""
    monkeypatch.chdir(tmp_path)
    path = save(float_net(), "net.onnx")
    os.chmod(path, 0o600)
    swapped = swap_reopened(tmp_path)
    assert expose_outputs(path, True) == path
    assert [o.name for o in onnx.load(path).graph.output] == ["y", "a", "b", "s"]
    assert stat.S_IMODE(os.lstat(path).st_mode) == 0o600
    assert sorted(os.listdir()) == ["net.onnx", "victims"]
    for other in swapped:
        other.check_victim()


def test_failed_write_of_the_output_leaves_what_was_there(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    path = save(float_net(), "net.onnx")
    with open("net_exposed_nodes.onnx", "wb") as f:
        f.write(b"earlier")

    def broken_save(model, f, *args, **kwargs):
        f.write(b"partial")
        raise OSError("disk full")

    monkeypatch.setattr(onnx, "save", broken_save)
    with pytest.raises(OSError, match="disk full"):
        expose_outputs(path, False)
    assert sorted(os.listdir()) == ["net.onnx", "net_exposed_nodes.onnx"]
    assert open("net_exposed_nodes.onnx", "rb").read() == b"earlier"


IGNORED = "Field 'shape' of 'type' is required but missing."


@pytest.mark.parametrize("error, ignored", [
    (onnx.checker.ValidationError(IGNORED), True),
    (onnx.checker.ValidationError("Field 'shape' of type is required but missing."), True),
    (onnx.checker.ValidationError("Bad graph output\n\n==> Context: " + IGNORED), True),
    (onnx.checker.ValidationError("Field 'elem_type' of 'type' is required but missing."), False),
    (onnx.checker.ValidationError(IGNORED + " (in output 3)"), False),
    (RuntimeError(IGNORED), False),
])
def test_checker_errors(error, ignored, tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    path = save(float_net(), "net.onnx")

    def check_model(model, *args, **kwargs):
        raise error

    monkeypatch.setattr(onnx.checker, "check_model", check_model)
    if ignored:
        assert expose_outputs(path, False, verbose=False) == "net_exposed_nodes.onnx"
        assert capsys.readouterr().out == ""
    else:
        with pytest.raises(type(error)) as info:
            expose_outputs(path, False)
        assert info.value is error
        assert os.listdir() == ["net.onnx"]
    # the checker is skipped when not asked for
    if os.path.exists("net_exposed_nodes.onnx"):
        os.remove("net_exposed_nodes.onnx")
    assert expose_outputs(path, False, run_checker=False) == "net_exposed_nodes.onnx"


def test_real_checker_failure_writes_nothing(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    model = onnx_model([helper.make_node("NoSuchOp", ["x"], ["t"]),
                        helper.make_node("Relu", ["t"], ["y"])],
                       [helper.make_tensor_value_info("y", T.FLOAT, [1, 4])])
    path = save(model, "net.onnx")
    with pytest.raises(onnx.checker.ValidationError, match="No Op registered for NoSuchOp"):
        expose_outputs(path, False)
    assert os.listdir() == ["net.onnx"]


def with_inner_name(name):
    """x -> Relu -> (a node output named `name`, 4 bytes) -> Sigmoid -> y,
    saved as net.onnx: the name is put into the serialised bytes, since the
    message classes take only text."""
    model = onnx_model([helper.make_node("Relu", ["x"], ["QQQQ"]),
                        helper.make_node("Sigmoid", ["QQQQ"], ["y"])],
                       [helper.make_tensor_value_info("y", T.FLOAT, [1, 4])])
    data = model.SerializeToString()
    assert len(name) == 4 and data.count(b"QQQQ") == 2
    with open("net.onnx", "wb") as f:
        f.write(data.replace(b"QQQQ", name))
    return "net.onnx"


@pytest.mark.parametrize("name", [
    b"\xffqqq", b"qqq\x80", b"\xc0\xafqq",  # a stray byte; an overlong "/"
    b"\xed\xa0\x80q",                         # a surrogate
    b"\xf4\x90\x80\x80",                      # past U+10FFFF
    b"q\xe2\x82q",                             # a character cut short
])
@pytest.mark.parametrize("verbose", [False, True])
def test_a_node_output_name_that_is_not_utf8_is_refused(name, verbose, tmp_path, monkeypatch,
                                                         capsys):
    monkeypatch.chdir(tmp_path)
    path = with_inner_name(name)
    with pytest.raises(ValueError, match=r"^the model's node output name b'.*' is not UTF-8 text$"):
        expose_outputs(path, False, verbose=verbose)
    assert os.listdir() == ["net.onnx"] and capsys.readouterr().out == ""


@pytest.mark.parametrize("name", ["\u00e9qq", "\u2713q", "\U0001f642", "q\x7fqq"])
def test_a_node_output_name_of_any_utf8_text_is_exposed(name, tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    path = with_inner_name(name.encode())
    assert expose_outputs(path, False, verbose=True) == "net_exposed_nodes.onnx"
    assert [o.name for o in onnx.load("net_exposed_nodes.onnx").graph.output] == ["y", name]
    assert repr(name) in capsys.readouterr().out


@pytest.mark.parametrize("value_info, valid", [
    (helper.make_tensor_value_info("a", T.FLOAT, None), True),
    (helper.make_tensor_value_info("a", T.INT64, [2]), True),
    (helper.make_tensor_value_info("a", T.UNDEFINED, [2]), False),
    (onnx.ValueInfoProto(name="a"), False),
    (helper.make_tensor_sequence_value_info("a", T.FLOAT, None), True),
])
def test_tensor_has_valid_type(value_info, valid, capsys):
    assert tensor_has_valid_type(value_info, False) is valid
    assert tensor_has_valid_type(tensor_valueproto=value_info, verbose=True) is valid
    printed = capsys.readouterr().out
    assert printed == ("" if valid else
                       "Type could not be inferred for the following output, it will be not "
                       f"be exposed:\n {value_info}\n")


def test_signatures_and_argument_errors(tmp_path):
    assert str(inspect.signature(expose_outputs)) == (
        "(model_path, overwrite, run_checker=True, verbose=False, overwrite_conv_names=False)")
    assert str(inspect.signature(tensor_has_valid_type)) == "(tensor_valueproto, verbose)"
    for args, kwargs in [((str(tmp_path / "m.onnx"),), {}), (("m", 1, 1, 1, 1, 1), {}),
                         (("m", False), {"checker": True}), ((), {"overwrite": True})]:
        with pytest.raises(TypeError):
            expose_outputs(*args, **kwargs)
    with pytest.raises(FileNotFoundError):
        expose_outputs(str(tmp_path / "missing.onnx"), False)

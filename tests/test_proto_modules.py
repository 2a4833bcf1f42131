"""Message modules: names, what each module binds, load order and the schema."""

import importlib
import json
import os
import subprocess
import sys
import textwrap

import pytest
from google.protobuf import descriptor as _descriptor
from google.protobuf import descriptor_pb2, descriptor_pool, symbol_database

WRAPPERS = "google/protobuf/wrappers.proto"
TIMESTAMP = "google/protobuf/timestamp.proto"


def kp(stem):
    return f"kestro/proto/{stem}.proto"


# stem -> (imports in order, top-level messages in declaration order)
SYSTEM = {
    "opcode": ((), ()),
    "debug": ((kp("opcode"),), ("Debug",)),
    "panel": ((WRAPPERS, kp("types")), ("Camera", "Gradient", "Panel")),
    "text": ((WRAPPERS, kp("types")), ("Text",)),
    "image": ((kp("types"),), ("Image",)),
    "numpy": ((), ("Numpy",)),
    "dictionary": ((kp("numpy"),), ("Dictionary",)),
    "mesh": ((WRAPPERS, kp("types")), ("Mesh",)),
    "particles": ((WRAPPERS,), ("Particles",)),
    "chart": ((WRAPPERS, kp("metric")), ("Min_Max_Pair", "Chart")),
    "metric": ((kp("types"),), ("Color", "Metric_Proto", "Metric")),
    "table": ((WRAPPERS,), ("Table",)),
    "pie": ((), ("Pie",)),
    "dial": ((), ("Dial",)),
    "form": ((), ("Form",)),
    "load": ((), ("LoadTag", "Load")),
    "universe_reset": ((), ("UniverseReset",)),
    "window_close": ((), ("WindowClose",)),
    "snapshot": ((kp("kobj"), TIMESTAMP), ("Snapshot",)),
}
OUTSIDE = {
    "types": ((), ("Vec3", "Vec4")),
    "onnx": ((kp("dictionary"),), ("Xai_dict", "Onnx")),
    "legacy_chart": ((WRAPPERS, kp("types")), ("LegacyChart",)),
    "plot3d": ((), ("Plot3D",)),
    # The envelope's import order is free; only the set matters.
    "kobj": (
        frozenset([WRAPPERS] + [kp(s) for s in (
            "types", "opcode", "panel", "text", "image", "numpy", "mesh", "particles", "pie", "dial",
            "form", "load", "universe_reset", "window_close", "legacy_chart", "plot3d", "onnx")]),
        ("Kobj",),
    ),
}
MODULES = {**SYSTEM, **OUTSIDE}
# nested message full name -> descriptor variable
NESTED = {
    "kestro.Pie.PielabelsEntry": "_PIE_PIELABELSENTRY",
    "kestro.Kobj.TransformationEntry": "_KOBJ_TRANSFORMATIONENTRY",
    "kestro.LegacyChart.LabelsWithIndicesEntry": "_LEGACYCHART_LABELSWITHINDICESENTRY",
}
OPCODES = ("DEFAULT", "STOP", "REMOVE", "CLONE", "FORWARD", "RETURN")
RUNTIME = {
    "_descriptor": "google.protobuf.descriptor",
    "_message": "google.protobuf.message",
    "_reflection": "google.protobuf.reflection",
    "_symbol_database": "google.protobuf.symbol_database",
}


def module_path_of(file_name):
    stem = file_name[: -len(".proto")]
    if file_name.startswith("google/"):
        return stem.replace("/", ".") + "_pb2"
    return stem.replace("/", ".") + "_msg"


def alias_of(module_path):
    return module_path.replace("_", "__").replace(".", "_dot_")


def load(stem):
    return importlib.import_module(f"kestro.proto.{stem}_msg")


def all_messages(desc):
    yield desc
    for nested in desc.nested_types:
        yield from all_messages(nested)


# ---------------------------------------------------------------- module form

def test_naming_examples():
    assert load("panel")._PANEL is load("panel").Panel.DESCRIPTOR
    assert load("chart")._MIN_MAX_PAIR.full_name == "kestro.Min_Max_Pair"
    assert load("metric")._METRIC_PROTO.full_name == "kestro.Metric_Proto"
    assert load("load")._LOADTAG.full_name == "kestro.LoadTag"
    assert load("universe_reset")._UNIVERSERESET.full_name == "kestro.UniverseReset"
    assert load("pie")._PIE_PIELABELSENTRY.full_name == "kestro.Pie.PielabelsEntry"
    assert load("opcode")._OPCODE.full_name == "kestro.Opcode"
    entry = load("pie").Pie.PielabelsEntry
    assert entry.DESCRIPTOR is load("pie")._PIE_PIELABELSENTRY
    assert (entry.__module__, entry.__qualname__) == ("kestro.proto.pie_msg", "Pie.PielabelsEntry")
    assert alias_of("kestro.proto.opcode_msg") == "kestro_dot_proto_dot_opcode__msg"
    assert alias_of("google.protobuf.wrappers_pb2") == "google_dot_protobuf_dot_wrappers__pb2"


@pytest.mark.parametrize("stem", sorted(MODULES))
def test_module_form(stem):
    imports, messages = MODULES[stem]
    mod = load(stem)
    path = f"kestro.proto.{stem}_msg"
    file = mod.DESCRIPTOR
    assert (file.name, file.package) == (kp(stem), "kestro")

    deps = [d.name for d in file.dependencies]
    if isinstance(imports, frozenset):
        assert set(deps) == imports and len(deps) == len(imports)
    else:
        assert deps == list(imports)
    aliases = {}
    for dep in file.dependencies:
        dep_module = sys.modules[module_path_of(dep.name)]
        assert dep_module.DESCRIPTOR is dep
        aliases[alias_of(module_path_of(dep.name))] = dep_module

    assert list(file.message_types_by_name) == list(messages)
    expected = {"DESCRIPTOR": file, **aliases}
    for name in messages:
        cls, desc = getattr(mod, name), file.message_types_by_name[name]
        assert cls.DESCRIPTOR is desc and desc.full_name == f"kestro.{name}"
        assert cls.__module__ == path and cls.__qualname__ == name
        expected[name] = cls
        expected["_" + name.upper()] = desc
        for nested in desc.nested_types:
            var = NESTED[nested.full_name]
            expected[var] = nested
            nested_cls = getattr(cls, nested.name)
            assert nested_cls.DESCRIPTOR is nested and nested_cls.__module__ == path
            assert nested.containing_type is desc

    for var, module_name in RUNTIME.items():
        expected[var] = sys.modules[module_name]
    expected["_sym_db"] = symbol_database.Default()
    if stem == "opcode":
        from google.protobuf.internal import enum_type_wrapper

        expected.update(enum_type_wrapper=enum_type_wrapper, _OPCODE=file.enum_types_by_name["Opcode"],
                        Opcode=mod.Opcode, **{v: i for i, v in enumerate(OPCODES)})
    else:
        assert not file.enum_types_by_name
    # exactly these names, each the object expected: nothing missing, nothing leaked
    bound = {k: v for k, v in vars(mod).items() if not k.startswith("__")}
    assert bound.keys() == expected.keys()
    for key, value in expected.items():
        assert bound[key] is value or (type(value) is int and bound[key] == value), key


def test_opcode_module():
    opcode = load("opcode")
    assert len(opcode.DESCRIPTOR.message_types_by_name) == 0
    assert list(opcode.DESCRIPTOR.enum_types_by_name) == ["Opcode"]
    assert [(v.name, v.number, v.index) for v in opcode._OPCODE.values] == [
        (n, i, i) for i, n in enumerate(OPCODES)]
    # module constants bound in declaration order, as plain ints
    assert [k for k in vars(opcode) if k in OPCODES] == list(OPCODES)
    assert [type(getattr(opcode, n)) for n in OPCODES] == [int] * 6
    assert opcode.STOP == 1 and opcode.Opcode.Value("STOP") == 1 and opcode.Opcode.Name(2) == "REMOVE"
    from google.protobuf.internal.enum_type_wrapper import EnumTypeWrapper

    assert isinstance(opcode.Opcode, EnumTypeWrapper) and opcode.Opcode.DESCRIPTOR is opcode._OPCODE
    assert opcode.Opcode.keys() == list(OPCODES)
    assert load("debug")._DEBUG.fields_by_name["opcode"].enum_type is opcode._OPCODE
    assert load("kobj")._KOBJ.fields_by_name["opcode"].enum_type is opcode._OPCODE


def test_pie_load_message_tables():
    assert list(load("pie").DESCRIPTOR.message_types_by_name) == ["Pie"]
    assert list(load("load").DESCRIPTOR.message_types_by_name) == ["LoadTag", "Load"]
    # the chart file lists its own messages only; Metric_Proto stays with metric.proto
    assert load("chart")._CHART.fields_by_name["metrics"].message_type is load("metric")._METRIC_PROTO
    assert not hasattr(load("chart"), "Metric_Proto")


@pytest.mark.parametrize("stem", sorted(MODULES))
def test_registered_with_default_pool_and_symbol_database(stem):
    mod = load(stem)
    pool, sym_db = descriptor_pool.Default(), symbol_database.Default()
    assert pool.FindFileByName(kp(stem)) is mod.DESCRIPTOR
    for top in mod.DESCRIPTOR.message_types_by_name.values():
        for desc in all_messages(top):
            assert pool.FindMessageTypeByName(desc.full_name) is desc
            cls = sym_db.GetSymbol(desc.full_name)
            assert cls.DESCRIPTOR is desc
            owner = getattr(mod, top.name)
            assert cls is (owner if desc is top else getattr(owner, desc.name))
    for enum in mod.DESCRIPTOR.enum_types_by_name.values():
        assert pool.FindEnumTypeByName(enum.full_name) is enum


@pytest.mark.parametrize("stem", sorted(MODULES))
def test_links_reach_declaring_modules(stem):
    """Every message or enum field's type is the descriptor variable of the module declaring it."""
    mod = load(stem)
    for top in mod.DESCRIPTOR.message_types_by_name.values():
        for desc in all_messages(top):
            for field in desc.fields:
                target = field.message_type or field.enum_type
                if target is None:
                    continue
                owner = sys.modules[module_path_of(target.file.name)]
                var = NESTED.get(target.full_name, "_" + target.name.upper())
                assert getattr(owner, var) is target, field.full_name
            for oneof in desc.oneofs:
                assert all(f.containing_oneof is oneof for f in oneof.fields)


def test_reimport_by_path_gives_same_module():
    debug = load("debug")
    before = (debug.Debug, debug._DEBUG, debug.DESCRIPTOR)
    again = importlib.import_module("kestro.proto.debug_msg")
    import kestro.proto.debug_msg as static

    assert again is debug is static
    assert (again.Debug, again._DEBUG, again.DESCRIPTOR) == before
    assert symbol_database.Default().GetSymbol("kestro.Debug") is before[0]
    assert descriptor_pool.Default().FindFileByName(kp("debug")) is before[2]


# ------------------------------------------------------------------ load order

def run_python(tmp_path, *parts, pure=False):
    code = "\n".join(textwrap.dedent(part) for part in parts)
    env = dict(os.environ)
    env.pop("PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION", None)
    if pure:
        env["PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION"] = "python"
    proc = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-4000:]
    return json.loads(proc.stdout.strip().splitlines()[-1])


# In the child: a bare `kestro` package (so that its own __init__ loads nothing),
# and a finder that records each message module as its loading completes.
RECORDER = """
import importlib, importlib.machinery, importlib.util, json, sys, types
_spec = importlib.util.find_spec("kestro")
_pkg = types.ModuleType("kestro")
_pkg.__path__ = list(_spec.submodule_search_locations)
sys.modules["kestro"] = _pkg
done = []

class _Loader:
    def __init__(self, inner, name):
        self.inner, self.name = inner, name
    def create_module(self, spec):
        return self.inner.create_module(spec)
    def exec_module(self, module):
        self.inner.exec_module(module)
        done.append(self.name.rsplit(".", 1)[1])

class _Finder:
    @staticmethod
    def find_spec(name, path=None, target=None):
        if not name.startswith("kestro.proto.") or not name.endswith("_msg"):
            return None
        spec = importlib.machinery.PathFinder.find_spec(name, path)
        if spec is not None:
            spec.loader = _Loader(spec.loader, name)
        return spec

sys.meta_path.insert(0, _Finder)
"""


def test_debug_alone_loads_opcode_first(tmp_path):
    out = run_python(tmp_path, RECORDER, """
        import kestro.proto.debug_msg as debug
        opcode = sys.modules["kestro.proto.opcode_msg"]
        print(json.dumps([done, debug._DEBUG.fields_by_name["opcode"].enum_type is opcode._OPCODE,
                          debug.kestro_dot_proto_dot_opcode__msg is opcode]))
        """)
    assert out == [["opcode_msg", "debug_msg"], True, True]


FINGERPRINT = """
import hashlib
def fingerprint(stems):
    result = {}
    for stem in stems:
        mod = sys.modules[f"kestro.proto.{stem}_msg"]
        deps = [d.name.rsplit("/", 1)[1].replace(".proto", "_msg") for d in mod.DESCRIPTOR.dependencies
                if d.name.startswith("kestro/")]
        # each kestro dependency completed loading before this module did
        assert all(done.index(d) < done.index(stem + "_msg") for d in deps), (stem, done)
        fields = []
        for msg in mod.DESCRIPTOR.message_types_by_name.values():
            for f in msg.fields:
                t = f.message_type or f.enum_type
                fields.append([f.full_name, f.number, f.type, t.full_name if t else None,
                               t.file.name if t else None])
        result[stem] = [hashlib.sha256(mod.DESCRIPTOR.serialized_pb).hexdigest(), fields,
                        sorted(k for k in vars(mod) if not k.startswith("__"))]
    return result
"""


def test_import_order_does_not_matter(tmp_path):
    stems = sorted(MODULES)
    orders = [stems, stems[::-1], ["snapshot", "chart", "debug", "dictionary"] + stems]
    results = []
    for order in orders:
        out = run_python(tmp_path, RECORDER, FINGERPRINT, f"""
            for stem in {order!r}:
                importlib.import_module(f"kestro.proto.{{stem}}_msg")
            assert sorted(done) == sorted(set(done)) == sorted(s + "_msg" for s in {stems!r}), done
            print(json.dumps(fingerprint({stems!r})))
            """)
        results.append(out)
    assert results[0] == results[1] == results[2]


def test_failed_dependency_stops_loading_before_registering(tmp_path):
    out = run_python(tmp_path, RECORDER, """
        sys.modules["kestro.proto.types_msg"] = None  # a dependency that cannot load
        try:
            import kestro.proto.image_msg
        except Exception as exc:
            error = [type(exc).__name__, "kestro.proto.types_msg" in str(exc)]
        from google.protobuf import descriptor_pool
        try:
            descriptor_pool.Default().FindFileByName("kestro/proto/image.proto")
            registered = True
        except KeyError:
            registered = False
        print(json.dumps([error, registered, "kestro.proto.image_msg" in sys.modules, done]))
        """)
    assert out == [["ModuleNotFoundError", True], False, False, []]


def test_serialized_offsets_cut_out_own_descriptor(tmp_path):
    """Under the pure-Python runtime every message and the enum carry the byte
    range of their own descriptor within the file's serialized descriptor."""
    out = run_python(tmp_path, f"""
        import importlib, json
        from google.protobuf import descriptor as d, descriptor_pb2
        assert not d._USE_C_DESCRIPTORS
        seen, bad = [], []
        def check(desc, proto_cls, data, expected, parent=None):
            start, end = desc._serialized_start, desc._serialized_end
            got = proto_cls.FromString(data[start:end])
            if got != expected or got.name != desc.name:
                bad.append(desc.full_name)
            if parent is not None and not (parent[0] <= start < end <= parent[1]):
                bad.append(desc.full_name + " outside parent")
            seen.append(desc.full_name)
            return start, end
        def walk(desc, proto, data, parent=None):
            rng = check(desc, descriptor_pb2.DescriptorProto, data, proto, parent)
            for nested, nested_proto in zip(desc.nested_types, proto.nested_type):
                walk(nested, nested_proto, data, rng)
        for stem in {sorted(MODULES)!r}:
            file = importlib.import_module(f"kestro.proto.{{stem}}_msg").DESCRIPTOR
            data = file.serialized_pb
            fdp = descriptor_pb2.FileDescriptorProto.FromString(data)
            for desc, proto in zip(file.message_types_by_name.values(), fdp.message_type):
                walk(desc, proto, data)
            for enum, proto in zip(file.enum_types_by_name.values(), fdp.enum_type):
                check(enum, descriptor_pb2.EnumDescriptorProto, data, proto)
            if stem == "pie":
                entry = file.message_types_by_name["Pie"].nested_types[0]
                if not entry.GetOptions().map_entry:
                    bad.append("map entry options")
        print(json.dumps([sorted(seen), bad]))
        """, pure=True)
    seen, bad = out
    assert bad == []
    assert seen == sorted(set(SCHEMA) | {"kestro.Opcode"})


def test_message_behaviour_alike_under_pure_python_runtime(tmp_path):
    """The loader's pure-runtime branch: the message tests pass there as well."""
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION="python")
    proc = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--rootdir", here,
         os.path.join(here, "test_proto_messages.py")],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout[-4000:]


# ---------------------------------------------------------------------- schema

# message -> fields in declaration order: "name number type", type prefixed "*"
# for repeated, suffixed "@oneof" for a oneof member; message types by full name.
SCHEMA = {
    "kestro.Debug": "id 1 uint64 | type 2 string | opcode 3 .kestro.Opcode | debug_array 4 *bytes",
    "kestro.Camera": "position 1 .kestro.Vec3 | aim 2 .kestro.Vec3 | zoom 3 .google.protobuf.FloatValue",
    "kestro.Gradient": "top_left 1 .kestro.Vec3 | top_right 2 .kestro.Vec3 | bottom_left 3 .kestro.Vec3"
                       " | bottom_right 4 .kestro.Vec3",
    "kestro.Panel": "name 1 string | width 2 .google.protobuf.FloatValue | height 3 .google.protobuf.FloatValue"
                    " | screen_x 4 .google.protobuf.FloatValue | screen_y 5 .google.protobuf.FloatValue"
                    " | navigation 6 .google.protobuf.StringValue | depth_priority 7 .google.protobuf.FloatValue"
                    " | dynamic 8 .google.protobuf.BoolValue | border_thickness 9 .google.protobuf.FloatValue"
                    " | border_color 10 .kestro.Vec3 | border_alpha 11 .google.protobuf.FloatValue"
                    " | light_intensity 12 .google.protobuf.FloatValue | camera 13 .kestro.Camera"
                    " | movable 14 .google.protobuf.BoolValue | resizable 15 .google.protobuf.BoolValue"
                    " | maximizable 16 .google.protobuf.BoolValue | bg_color 17 .kestro.Vec3@background"
                    " | bg_image 18 .google.protobuf.StringValue@background"
                    " | bg_gradient 19 .kestro.Gradient@background"
                    " | bg_removed 20 .google.protobuf.BoolValue@background"
                    " | bg_alpha 21 .google.protobuf.FloatValue",
    "kestro.Text": "str_text 1 string@text_types | num_text 2 float@text_types | color 3 .kestro.Vec3"
                   " | highlight 4 .kestro.Vec4 | gradient 5 *.kestro.Vec4 | font 6 .google.protobuf.StringValue"
                   " | font_size 7 .google.protobuf.FloatValue | prefix 8 .google.protobuf.StringValue"
                   " | postfix 9 .google.protobuf.StringValue | precision 10 .google.protobuf.Int32Value"
                   " | chars_per_line 11 .google.protobuf.Int32Value | fixed 12 .google.protobuf.StringValue"
                   " | billboard 13 .google.protobuf.StringValue | align 14 .google.protobuf.StringValue"
                   " | valign 15 .google.protobuf.StringValue",
    "kestro.Image": "np_array 1 *bytes | highlight 2 .kestro.Vec4",
    "kestro.Numpy": "np_array 1 *bytes | visualize 2 bool | read_as_1d 3 bool",
    "kestro.Dictionary": "key 1 *string | np_array 2 *.kestro.Numpy",
    "kestro.Mesh": "highlight 1 .kestro.Vec4 | transparency 2 .google.protobuf.FloatValue"
                   " | backface_culling 3 .google.protobuf.FloatValue | wireframe 4 .google.protobuf.FloatValue",
    "kestro.Particles": "elevation_texture 1 .google.protobuf.StringValue"
                        " | particle_texture 2 .google.protobuf.StringValue"
                        " | point_is_circle 3 .google.protobuf.FloatValue"
                        " | point_is_deep 4 .google.protobuf.FloatValue | point_size 5 .google.protobuf.FloatValue",
    "kestro.Color": "vector 1 .kestro.Vec3 | random_color 2 bool",
    "kestro.Metric_Proto": "points_x 1 *float | points_y 2 *float | points_z 3 *float | label 4 string"
                           " | color 5 .kestro.Color | attributes 6 *string",
    "kestro.Metric": "",
    "kestro.Min_Max_Pair": "min 1 float | max 2 float",
    "kestro.Chart": "title 1 string | metrics 2 *.kestro.Metric_Proto | visual_type 3 string"
                    " | domain 4 .kestro.Min_Max_Pair | range 5 .kestro.Min_Max_Pair | attributes 6 *string"
                    " | sequential_window 7 .google.protobuf.UInt64Value@data"
                    " | sparse_window 8 .google.protobuf.UInt64Value@data",
    "kestro.Table": "header 1 .google.protobuf.Int32Value | custom_header 2 *string"
                    " | custom_column_int 3 *int32 | custom_column_str 4 *string | custom_row 5 *int32",
    "kestro.Pie": "pielabels 1 *.kestro.Pie.PielabelsEntry",
    "kestro.Pie.PielabelsEntry": "key 1 string | value 2 float",
    "kestro.Dial": "max_value 1 float | current_value 2 float",
    "kestro.Form": "type 1 string | values 2 *double | words 3 *string | subforms 4 *.kestro.Form"
                   " | parent_name 5 string | has_subform_data 6 bool",
    "kestro.LoadTag": "id 1 uint64 | tag 2 string",
    "kestro.Load": "load_tag 1 *.kestro.LoadTag",
    "kestro.UniverseReset": "clear 1 bool",
    "kestro.WindowClose": "close 1 bool",
    "kestro.Snapshot": "timestamp 1 .google.protobuf.Timestamp | kobj_pack 2 *.kestro.Kobj",
    # outside messages, as their callers use them
    "kestro.Vec3": "x 1 float | y 2 float | z 3 float",
    "kestro.Vec4": "x 1 float | y 2 float | z 3 float | w 4 float",
    "kestro.Kobj": "id 1 uint64 | type 2 string | opcode 3 .kestro.Opcode | name 4 string | filepath 5 *string"
                   " | transformation 6 *.kestro.Kobj.TransformationEntry"
                   " | panel_id 7 .google.protobuf.UInt64Value | panel 8 .kestro.Panel | text 9 .kestro.Text"
                   " | image 10 .kestro.Image | numpy 11 .kestro.Numpy | mesh 12 .kestro.Mesh"
                   " | particles 13 .kestro.Particles | pie 14 .kestro.Pie | dial 15 .kestro.Dial"
                   " | form 16 .kestro.Form | load 17 .kestro.Load | universe_reset 18 .kestro.UniverseReset"
                   " | window_close 19 .kestro.WindowClose | legacy_chart 20 .kestro.LegacyChart"
                   " | plot3d 21 .kestro.Plot3D | onnx 22 .kestro.Onnx",
    "kestro.Kobj.TransformationEntry": "key 1 string | value 2 .kestro.Vec4",
    "kestro.Xai_dict": "node_name 1 string | type 2 string | preview_data 3 bytes",
    "kestro.Onnx": "visualize_inputs 1 bool | execute_model 2 bool | verbosity 3 string"
                   " | hierarchical_layout 4 bool | set_output_toggle 5 bool | disable_gpu 6 bool"
                   " | use_deprecated 7 bool | onnx_filepath 8 string | numpy_filepath 9 string"
                   " | onnx_bytes 10 bytes | np_bytes 11 bytes | numpy_filepaths 12 *string"
                   " | xai_dict 13 *.kestro.Xai_dict | dict_inputs 14 .kestro.Dictionary",
    "kestro.LegacyChart": "points 1 *float | append 2 .google.protobuf.BoolValue | color 3 .kestro.Vec3"
                          " | labels_with_indices 4 *.kestro.LegacyChart.LabelsWithIndicesEntry"
                          " | domain 5 float | range 6 float | width 7 int32 | length 8 int32 | smooth 9 bool"
                          " | compress 10 bool | bar_graph 11 bool | color_floor 12 bool | add_border 13 bool"
                          " | filled 14 bool | heightmap 15 bool | wireframe 16 bool",
    "kestro.LegacyChart.LabelsWithIndicesEntry": "key 1 string | value 2 int32",
    "kestro.Plot3D": "points_X 1 *float | points_Y 2 *float | points_Z 3 *float | append 4 bool"
                     " | as_surface 5 bool | wireframe 6 bool",
}
MAP_FIELDS = {"kestro.Pie.pielabels", "kestro.Kobj.transformation", "kestro.LegacyChart.labels_with_indices"}

_FD = _descriptor.FieldDescriptor
SCALARS = {getattr(_FD, n): n[len("TYPE_"):].lower() for n in dir(_FD) if n.startswith("TYPE_")}


def describe(desc):
    parts = []
    for f in desc.fields:
        target = f.message_type or f.enum_type
        kind = "." + target.full_name if target else SCALARS[f.type]
        oneof = "@" + f.containing_oneof.name if f.containing_oneof else ""
        parts.append(f"{f.name} {f.number} {'*' if f.is_repeated else ''}{kind}{oneof}")
    return " | ".join(parts)


def every_message():
    for stem in MODULES:
        for top in load(stem).DESCRIPTOR.message_types_by_name.values():
            yield from all_messages(top)


@pytest.mark.parametrize("full_name", sorted(SCHEMA))
def test_message_fields(full_name):
    desc = descriptor_pool.Default().FindMessageTypeByName(full_name)
    assert describe(desc) == SCHEMA[full_name]


def test_schema_table_covers_every_message():
    assert sorted(d.full_name for d in every_message()) == sorted(SCHEMA)


def test_map_fields_and_oneofs():
    maps = {f.full_name for d in every_message() for f in d.fields
            if f.message_type and f.message_type.GetOptions().map_entry}
    assert maps == MAP_FIELDS
    oneofs = {o.full_name: [f.name for f in o.fields] for d in every_message() for o in d.oneofs}
    assert oneofs == {
        "kestro.Panel.background": ["bg_color", "bg_image", "bg_gradient", "bg_removed"],
        "kestro.Text.text_types": ["str_text", "num_text"],
        "kestro.Chart.data": ["sequential_window", "sparse_window"],
    }


def test_system_files_carry_nothing_beyond_the_fields():
    """proto3, no options, services, extensions, reserved names, defaults or
    JSON names; the one option is the map-entry flag of Pie.PielabelsEntry."""
    counts = {"messages": 0, "enums": 0}
    for stem in SYSTEM:
        fdp = descriptor_pb2.FileDescriptorProto.FromString(load(stem).DESCRIPTOR.serialized_pb)
        assert fdp.syntax == "proto3" and fdp.package == "kestro"
        assert not (fdp.HasField("options") or fdp.service or fdp.extension or fdp.HasField("source_code_info"))
        counts["enums"] += len(fdp.enum_type)
        for enum in fdp.enum_type:
            assert not (enum.HasField("options") or enum.reserved_range or enum.reserved_name)
        stack = list(fdp.message_type)
        while stack:
            msg = stack.pop()
            counts["messages"] += 1
            stack.extend(msg.nested_type)
            assert not (msg.extension or msg.extension_range or msg.reserved_range or msg.reserved_name
                        or msg.enum_type)
            assert msg.HasField("options") == (msg.name == "PielabelsEntry")
            if msg.HasField("options"):
                assert msg.options == descriptor_pb2.MessageOptions(map_entry=True)
            for field in msg.field:
                assert not (field.HasField("options") or field.HasField("default_value")
                            or field.HasField("json_name") or field.proto3_optional), field.name
    assert counts == {"messages": 25, "enums": 1}


# ------------------------------------------------------------------- generator

GENERATOR = os.path.join(os.path.dirname(__file__), os.pardir, "tools", "gen_msg_module.py")


@pytest.mark.parametrize("body,refused", [
    ("message Gen { map<string, float> labels = 1; }", False),
    ("message Gen { float a = 1 [deprecated = true]; }", True),
    ("enum Gen { A = 0; B = 1 [deprecated = true]; }", True),
], ids=["map-entry", "field-option", "enum-value-option"])
def test_generator_places_pure_runtime_attributes_on_module_variables(tmp_path, body, refused):
    (tmp_path / "kestro" / "proto").mkdir(parents=True)
    (tmp_path / "kestro" / "proto" / "gen.proto").write_text(f'syntax = "proto3";\npackage kestro;\n{body}\n')
    out = tmp_path / "gen_msg.cpp"
    proc = subprocess.run([sys.executable, GENERATOR, "--root", str(tmp_path), "--proto", "kestro/proto/gen.proto",
                           "--out", str(out)], capture_output=True, text=True, timeout=120)
    if refused:
        # an option inside a descriptor must not be taken for a module variable
        assert proc.returncode != 0 and "unsupported descriptor attribute" in proc.stderr
        assert not out.exists()
    else:
        assert proc.returncode == 0, proc.stderr
        assert '{"_GEN_LABELSENTRY", "_serialized_options", kestro::MsgAttr::Bytes, 0, "\\x38\\x01", 2}' \
            in out.read_text()

"""Every function and method of our C++ modules reads like the Python it
stands for: inspect.signature gives its parameters and defaults, and a call
with the wrong arguments fails with the interpreter's own TypeError.  Every
extension module, and every public function, method and class, of these and
of the package's Python modules, has a docstring."""

import importlib
import importlib.machinery
import inspect
import os
import pkgutil
import pydoc
import re
import subprocess
import sys
import textwrap

import pytest

import kestro


def native_modules():
    """Dotted names of the package's extension modules (the message modules,
    whose classes are protobuf's, left out)."""
    names = []
    for info in pkgutil.walk_packages(kestro.__path__, "kestro."):
        if info.ispkg or info.name.startswith("kestro.proto."):
            continue
        spec = importlib.util.find_spec(info.name)
        if spec.origin and spec.origin.endswith(".so"):
            names.append(info.name)
    return sorted(names)


def native_callables():
    """(qualified name, callable) of every function and method the extension
    modules define, classmethods and decorated setters unwrapped."""
    found = []
    for modname in native_modules():
        module = importlib.import_module(modname)
        for name, value in vars(module).items():
            if getattr(value, "__module__", None) != modname:
                continue
            if isinstance(value, type):
                for attr, member in vars(value).items():
                    if isinstance(member, classmethod):
                        member = member.__func__
                    if type(member).__name__ in ("method", "chained"):
                        found.append((f"{modname}.{value.__qualname__}.{attr}", member))
            elif type(value).__name__ == "method":
                found.append((f"{modname}.{name}", value))
    return found


CALLABLES = native_callables()


def test_every_native_module_is_seen():
    assert {"kestro.array_utils", "kestro.render.kobj", "kestro.render.panel",
            "kestro.analytics.kanalytics"} <= set(native_modules())
    assert len(CALLABLES) > 50


def reference_for(func):
    """A Python function with the same parameters, defaults and qualified
    name, to ask the interpreter what it says about a call."""
    sig = inspect.signature(inspect.unwrap(func))
    params = ", ".join(
        p.name if p.default is p.empty else f"{p.name}=__d[{i}]"
        for i, p in enumerate(sig.parameters.values()))
    namespace = {"__d": [p.default for p in sig.parameters.values()]}
    exec(f"def ref({params}): pass", namespace)
    ref = namespace["ref"]
    ref.__qualname__ = inspect.unwrap(func).__qualname__
    return ref


@pytest.mark.parametrize("name, func", CALLABLES, ids=[n for n, _ in CALLABLES])
def test_refused_calls_read_like_the_interpreters(name, func):
    target = inspect.unwrap(func)
    n = len(inspect.signature(target).parameters)
    ref = reference_for(func)
    calls = [((None,) * (n + 1), {}), ((None,) * n, {"no_such_parameter": 1})]
    required = [p for p in inspect.signature(target).parameters.values() if p.default is p.empty]
    if required:
        calls.append(((), {}))
    for args, kwargs in calls:
        with pytest.raises(TypeError) as expected:
            ref(*args, **kwargs)
        with pytest.raises(TypeError) as got:
            target(*args, **kwargs)
        assert str(got.value) == str(expected.value)


def test_signatures_name_parameters_and_defaults():
    from kestro.analytics.kanalytics import Analytics
    from kestro.array_utils import grid, np_to_binary
    from kestro.render.kobj import Kobj, chained
    from kestro.render.panel import Panel

    assert str(inspect.signature(np_to_binary)) == "(nparray)"
    assert str(inspect.signature(chained)) == "(method)"
    assert str(inspect.signature(grid)) == (
        "(items=[], cell_height=1, cell_width=1, num_columns=3, origin=(0, 0, 0), "
        "do_update=True, reverse_y=True)")
    assert str(inspect.signature(Kobj.position)) == "(self, x=0, y=0, z=0)"
    assert str(inspect.signature(Kobj.get_type)) == "()"
    assert str(inspect.signature(Panel.__init__)) == (
        "(self, nsocket, name, width, height, screen_x, screen_y, navigation, "
        "depth_priority, is_dynamic=True, has_border=True, light=1.0)")
    assert str(inspect.signature(Panel(None, "p", 1, 1, 0, 0, "2D", 0).set_camera)) == (
        "(position=None, aim=None)")
    assert "args" in inspect.signature(Analytics.people).parameters


def test_shared_default_is_the_one_the_function_uses():
    from kestro.array_utils import grid

    shared = inspect.signature(grid).parameters["items"].default
    assert shared == [] and isinstance(shared, list)
    grid()  # the default: nothing to place
    shared.append(object())  # a script that mutates the default sees it used
    with pytest.raises(AttributeError):
        grid()
    shared.clear()


def test_errors_raised_inside_pass_unchanged():
    from kestro.render.kobj import Kobj

    with pytest.raises(NotImplementedError, match="Must override clear data!"):
        Kobj._clear_data(object())


PUBLIC = [(n, f) for n, f in CALLABLES
          if not n.rsplit(".", 1)[1].startswith("_") or n.endswith(".__init__")]
PUBLIC += [(f"{modname}.{name}", value)
           for modname in native_modules()
           for name, value in vars(importlib.import_module(modname)).items()
           if isinstance(value, type) and value.__module__ == modname
           and not name.startswith("_")]


def python_public():
    """(qualified name, object) of the public classes and functions of the
    package's Python modules, and of the public methods those classes
    define (a class's docstring tells how to make one)."""
    found = []
    for info in pkgutil.walk_packages(kestro.__path__, "kestro."):
        parts = info.name.split(".")
        if parts[1] == "proto" or any(p.startswith("_") for p in parts):
            continue
        spec = importlib.util.find_spec(info.name)
        if not (spec.origin or "").endswith(".py"):
            continue
        module = importlib.import_module(info.name)
        for name, value in vars(module).items():
            if name.startswith("_") or getattr(value, "__module__", None) != info.name:
                continue
            found.append((f"{info.name}.{name}", value))
            if isinstance(value, type):
                found.extend((f"{info.name}.{name}.{attr}", member)
                             for attr, member in vars(value).items()
                             if not attr.startswith("_") and inspect.isfunction(member))
    return found


PUBLIC += python_public()


@pytest.mark.parametrize("name, func", PUBLIC, ids=[n for n, _ in PUBLIC])
def test_public_callables_have_a_docstring(name, func):
    doc = inspect.unwrap(func).__doc__
    assert doc and doc.splitlines()[0].strip()  # a summary line first
    assert func.__doc__ == doc  # a decorated setter shows its own text


def test_a_refused_call_whose_signature_changes_the_method_while_read():
    """The complaint about a refused call reads the method's __signature__
    and __qualname__; reading the signature may run code that replaces
    either in the method's __dict__."""
    script = textwrap.dedent("""
        import inspect
        from kestro.render.image import Image

        method = Image.__dict__["update"]
        taken = []

        class Signature:
            def __init__(self, real):
                self.real = real

            @property
            def parameters(self):
                method.__dict__.pop("__qualname__")  # its only reference
                taken.extend("".join(["x", str(i)]) * 3 for i in range(2000))
                return self.real.parameters

        method.__dict__["__qualname__"] = "".join(["Image", ".update"])
        method.__dict__["__signature__"] = Signature(inspect.signature(method))
        try:
            Image.update(1, 2, 3, 4, 5)
        except TypeError as e:
            print(e)
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout == "Image.update() takes from 1 to 3 positional arguments but 5 were given\n"


def extension_modules():
    """Dotted names of every extension module of the installed package, found
    from its files: the message modules too."""
    found = set()
    for root in kestro.__path__:
        for dirpath, _dirs, filenames in os.walk(root):
            for filename in filenames:
                for suffix in importlib.machinery.EXTENSION_SUFFIXES:
                    if filename.endswith(suffix):
                        rel = os.path.relpath(os.path.join(dirpath, filename[:-len(suffix)]), root)
                        found.add(".".join(["kestro", *rel.split(os.sep)]))
                        break
    return sorted(found)


EXTENSIONS = extension_modules()


def test_every_extension_module_is_found():
    assert set(native_modules()) < set(EXTENSIONS)
    assert {"kestro.proto.kobj_msg", "kestro.proto.opcode_msg"} < set(EXTENSIONS)


@pytest.mark.parametrize("name", EXTENSIONS)
def test_help_shows_what_each_extension_module_holds(name):
    """help(module) opens with a summary line and a description, and the
    docstring names every public class the module defines."""
    module = importlib.import_module(name)
    doc = inspect.getdoc(module)
    assert doc, f"{name} has no docstring"
    summary, description = pydoc.splitdoc(doc)
    assert summary.strip() and description.strip()
    classes = [n for n, v in vars(module).items()
               if isinstance(v, type) and v.__module__ == name and not n.startswith("_")]
    assert [n for n in classes if not re.search(rf"\b{n}\b", doc)] == []
    assert f"{name} - {summary}" in pydoc.render_doc(module, renderer=pydoc.plaintext)

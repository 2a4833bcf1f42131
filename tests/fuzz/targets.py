"""The package's extension modules and what each defines.

- ``extension_modules()`` finds every extension module file in the installed
  package (message modules, whose classes are the protobuf runtime's, left
  out), so a module added later is checked with no further work.
- ``targets(module)`` lists the classes and functions a module defines, each
  a ``Target`` with the methods of a class; ``loaded_classes()`` the classes
  of the extension modules loaded so far.
- ``parameters(fn)`` reads a callable's parameters when it has a signature.
"""

import importlib
import importlib.machinery
import importlib.util
import inspect
import os
import re
import sys
import types

PACKAGE = "kestro"
MESSAGE_MODULE = re.compile(r"kestro\.proto\.\w+_msg")


def extension_modules():
    """Dotted names of the installed package's extension modules, sorted."""
    spec = importlib.util.find_spec(PACKAGE)
    found = []
    for root in spec.submodule_search_locations:
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames[:] = sorted(d for d in dirnames if d != "__pycache__")
            for filename in sorted(filenames):
                for suffix in importlib.machinery.EXTENSION_SUFFIXES:
                    if filename.endswith(suffix):
                        rel = os.path.relpath(os.path.join(dirpath, filename[: -len(suffix)]), root)
                        name = ".".join([PACKAGE, *rel.split(os.sep)])
                        if not MESSAGE_MODULE.fullmatch(name):
                            found.append(name)
                        break
    return sorted(set(found))


# Class attributes that are not methods to call.
NOT_METHODS = {"__module__", "__qualname__", "__doc__", "__dict__", "__weakref__",
               "__abstractmethods__", "_abc_impl", "__slots__", "__annotations__"}


def is_ours(cls):
    return (getattr(cls, "__module__", "") or "").startswith(PACKAGE + ".")


class Target:
    """A class or a function that a module defines."""

    def __init__(self, module, name, obj):
        self.module = module
        self.name = name
        self.obj = obj
        self.is_class = isinstance(obj, type)
        self.methods = class_methods(obj) if self.is_class else []

    @property
    def qualname(self):
        return f"{self.module.__name__}.{self.name}"

    def __repr__(self):
        return f"<Target {self.qualname}>"


def class_methods(cls):
    """Names of the methods that the class and its bases of this package define."""
    names = set()
    for klass in cls.__mro__:
        if not is_ours(klass):
            continue
        for name, attr in vars(klass).items():
            if name in NOT_METHODS:
                continue
            if isinstance(attr, (classmethod, staticmethod)) or callable(attr):
                names.add(name)
    return sorted(names)


def targets(module):
    """Classes and functions whose home is `module` (not what it imports)."""
    found = []
    for name, obj in sorted(vars(module).items()):
        if name.startswith("__") or isinstance(obj, types.ModuleType):
            continue
        if getattr(obj, "__module__", None) != module.__name__:
            continue
        if isinstance(obj, type) or callable(obj):
            found.append(Target(module, name, obj))
    return found


def loaded_classes():
    """Classes of this package's extension modules loaded so far: instances of
    them go into the value pool (a panel for send_to, a scene object for grid)."""
    classes = []
    for name, module in sorted(sys.modules.items()):
        if module is None or not name.startswith(PACKAGE + ".") or MESSAGE_MODULE.fullmatch(name):
            continue
        if not is_extension(module):
            continue
        classes.extend(t.obj for t in targets(module) if t.is_class)
    return classes


def is_extension(module):
    spec = getattr(module, "__spec__", None)
    return isinstance(getattr(spec, "loader", None), importlib.machinery.ExtensionFileLoader)


def parameters(fn):
    """fn's parameters (without a bound self), or None when it has no signature."""
    try:
        return list(inspect.signature(fn).parameters.values())
    except (TypeError, ValueError):
        return None

// The plumbing of the scene-object classes that modules build on Kobj
// (kestro.render.kobj): the base construction, the base class bound into a
// module, and copies of an object.
#pragma once

#include <nanobind/nanobind.h>

namespace kestro {

namespace nb = nanobind;

// Kobj.__init__(self, nsocket, cls.get_type()): the base construction of a
// scene object of class `cls` (named explicitly, so that subclasses made by
// scripts send the type string of `cls`). `kobj` is the base class.
void init_kobj(nb::handle self, nb::handle kobj, nb::handle cls, nb::handle nsocket);

// Binds Kobj and chained of kestro.render.kobj in module m, as a scene
// module's `from kestro.render.kobj import Kobj, chained` does.
void bind_scene_base(nb::module_ m);

// copy.copy(self): a new object of the same class sharing every attribute.
nb::object shallow_copy(nb::handle self);

// shallow_copy(self), then a new unique name for the copy
// (set_random_unique_name), which the shared message takes too.
nb::object renamed_copy(nb::handle self);

}  // namespace kestro

// What C++ code reads once per class and keeps (a message type's fields,
// its schema), in a table keyed by the class that does not keep the class
// alive: each entry holds a weak reference to its class, whose callback
// drops the entry when the class goes, so that a script that makes classes
// and drops them (stand-in messages, one class each) does not keep them,
// and a class made later at a freed class's address is read afresh.
//
// An entry is handed out as a shared pointer: what a caller holds stays
// valid while it holds it, even if the class goes meanwhile (code run
// inside a call may assign an instance's __class__ and collect the class
// it had). Read and written with the GIL held; the callback runs with it.
#pragma once

#include <Python.h>

#include <memory>
#include <unordered_map>

namespace kestro {

class ClassTableCore {
  public:
    std::shared_ptr<const void> find(PyObject *cls) const;

    // Keeps value for cls, unless an entry for cls was published meanwhile
    // (the weak reference's making can run code, another thread's reading
    // included): returns the entry kept. Raises nb::python_error when the
    // weak reference cannot be made.
    std::shared_ptr<const void> publish(PyObject *cls, std::shared_ptr<const void> value);

    // The callback's work: the entry of the class that `ref` referred to
    // is dropped.
    void drop(PyObject *ref);

  private:
    struct Entry {
        std::shared_ptr<const void> value;
        PyObject *ref;  // owned: the weak reference to the class
    };
    std::unordered_map<PyObject *, Entry> entries_;  // by the class's address
    std::unordered_map<PyObject *, PyObject *> classes_;  // weak reference -> class address
    PyObject *callback_ = nullptr;  // made on first use, kept for good
};

template <typename T>
class ClassTable {
  public:
    std::shared_ptr<const T> find(PyObject *cls) const {
        return std::static_pointer_cast<const T>(core_.find(cls));
    }
    std::shared_ptr<const T> publish(PyObject *cls, std::shared_ptr<const T> value) {
        return std::static_pointer_cast<const T>(core_.publish(cls, std::move(value)));
    }

  private:
    ClassTableCore core_;
};

}  // namespace kestro

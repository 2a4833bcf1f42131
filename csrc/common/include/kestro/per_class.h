// Answers a send asks of a class, kept per class for as long as the class
// is unchanged (kestro/send_cycle.h: how the object sends, how it clears).
#pragma once

#include <nanobind/nanobind.h>

namespace kestro {

namespace nb = nanobind;

// What a send asks of a class (how it sends, where it defines a name),
// kept per class for as long as the class is unchanged: an answer is kept
// with the class's version tag, which the interpreter gives a class when it
// caches look-ups on it, drops when the class or any of its bases changes
// (an attribute set or deleted, __bases__ assigned) and never gives twice,
// so that a class made later at the same address never meets an answer of
// another. A class without a valid tag, or whose metaclass is not `type`
// (whose look-ups could answer otherwise each time), is asked every time.
template <typename Answer>
class PerClass {
  public:
    // The answer kept for cls, or nullptr.
    const Answer *find(PyTypeObject *cls) const {
        const unsigned int tag = tag_of(cls);
        if (tag == 0)
            return nullptr;
        for (const Entry &e : entries_)
            if (e.cls == cls && e.tag == tag)
                return &e.answer;
        return nullptr;
    }

    // compute(), kept for cls when cls was the same class throughout.
    template <typename Compute>
    Answer get(PyTypeObject *cls, Compute &&compute) {
        if (const Answer *known = find(cls))
            return *known;
        nb::object held = nb::borrow((PyObject *) cls);  // compute may run code
        const unsigned int before = tag_of(cls);
        Answer answer = compute();
        const unsigned int after = tag_of(cls);
        if (after != 0 && after == before) {
            entries_[next_] = Entry{cls, after, answer};
            next_ = (next_ + 1) % kSize;
        }
        return answer;
    }

  private:
    static constexpr int kSize = 8;
    struct Entry {
        PyTypeObject *cls = nullptr;  // compared, never followed
        unsigned int tag = 0;
        Answer answer{};
    };

    static unsigned int tag_of(PyTypeObject *cls) {
        if (Py_TYPE(cls) != &PyType_Type || !PyType_HasFeature(cls, Py_TPFLAGS_VALID_VERSION_TAG))
            return 0;
        return cls->tp_version_tag;
    }

    Entry entries_[kSize];
    int next_ = 0;
};

}  // namespace kestro

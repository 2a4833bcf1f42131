#include "kestro/files.h"

#include <sys/stat.h>

#include "kestro/pyutil.h"
#include "kestro/with.h"

namespace kestro {

namespace {

// `path` (str, bytes or path-like) as a str.
nb::object path_str(nb::handle path) {
    nb::module_ os = nb::module_::import_("os");
    return call_method(os, KSTR("fsdecode"), call_method(os, KSTR("fspath"), path));
}

}  // namespace

namespace {

// A new empty file beside `path`: in the same folder, hidden, named after
// it, with the same extension (writers that choose the format by the name
// choose the same), and made with the permission bits a plain open() would
// give (0666 less the umask). Its path as a str, and the descriptor it was
// made with, open for writing.
std::pair<nb::object, nb::object> make_temporary_beside(nb::handle path) {
    nb::module_ os = nb::module_::import_("os");
    nb::object os_path = nb::getattr(os, KSTR("path"));
    nb::object target = path_str(path);
    nb::tuple folder_name = unpack(call_method(os_path, KSTR("split"), target), 2);
    nb::tuple stem_ext = unpack(call_method(os_path, KSTR("splitext"), folder_name[1]), 2);
    nb::object uuid4 = nb::module_::import_("uuid").attr("uuid4");
    nb::object flags = nb::getattr(os, "O_WRONLY") | nb::getattr(os, "O_CREAT") |
                       nb::getattr(os, "O_EXCL");
    nb::object mode = nb::int_(0666);
    for (int attempt = 0;; ++attempt) {
        nb::object hex = nb::getattr(uuid4(), KSTR("hex"));
        // ".<stem>-<hex><extension>": the extension stays the one the
        // name ends with, and a name without one still has none.
        nb::object name = nb::str(".{}-{}{}").attr("format")(
            stem_ext[0], steal_or_throw(PySequence_GetSlice(hex.ptr(), 0, 12)), stem_ext[1]);
        nb::object tmp = call_method(os_path, KSTR("join"), folder_name[0], name);
        try {
            return {tmp, call_method(os, KSTR("open"), tmp, flags, mode)};
        } catch (nb::python_error &e) {
            if (attempt >= 100 || !e.matches(PyExc_FileExistsError))
                throw;
        }
    }
}

// The permission bits of the regular file at `path` (not followed when it
// is a link), or None when there is none.
nb::object permissions_of(nb::handle path) {
    nb::module_ os = nb::module_::import_("os");
    PyObject *st = PyObject_CallMethod(os.ptr(), "lstat", "O", path.ptr());
    if (!st) {
        if (!PyErr_ExceptionMatches(PyExc_FileNotFoundError))
            throw nb::python_error();
        PyErr_Clear();
        return nb::none();
    }
    nb::object stat = nb::steal(st);
    long mode = PyLong_AsLong(nb::getattr(stat, KSTR("st_mode")).ptr());
    if (mode == -1 && PyErr_Occurred())
        throw nb::python_error();
    return S_ISREG(mode) ? nb::object(nb::int_(mode & 07777)) : nb::none();
}

// Removes the temporary file `tmp` of a write that failed; an ordinary error
// of the removal (it is gone already) is dropped, so that the write's own
// error passes on.
void remove_temporary(nb::handle tmp) {
    ignoring_ordinary_errors([&] { nb::module_::import_("os").attr("unlink")(tmp); });
}

}  // namespace

void write_through(nb::handle path, const std::function<void(nb::handle file)> &write) {
    nb::module_ os = nb::module_::import_("os");
    auto [tmp, fd] = make_temporary_beside(path);
    nb::object file;
    try {
        // The buffered file owns the descriptor from here, and closes it.
        file = builtin("open")(fd, "wb");
    } catch (...) {
        ignoring_ordinary_errors([&] { call_method(os, KSTR("close"), fd); });
        remove_temporary(tmp);
        throw;
    }
    try {
        // Named as open(tmp) would name it (the descriptor's number
        // otherwise).
        nb::setattr(nb::getattr(file, KSTR("raw")), KSTR("name"), tmp);
        write(file);
        nb::object mode = permissions_of(path);
        if (!mode.is_none())
            call_method(os, KSTR("fchmod"), fd, mode);
        // The buffered file writes what it holds here, and raises when a
        // write of it ends short.
        call_method(file, KSTR("close"));
        call_method(os, KSTR("replace"), tmp, path);
    } catch (...) {
        ignoring_ordinary_errors([&] { call_method(file, KSTR("close")); });
        remove_temporary(tmp);
        throw;
    }
}

void write_bytes(nb::handle path, nb::handle data) {
    write_through(path, [&](nb::handle file) { call_method(file, KSTR("write"), data); });
}

nb::object rgb_picture_file(nb::handle Image, nb::handle path) {
    nb::object picture = call_method(Image, KSTR("open"), path);
    nb::object rgb;
    with_context(picture, [&] { rgb = call_method(picture, KSTR("convert"), KSTR("RGB")); });
    return rgb;
}

nb::object memory_file_named(nb::handle path) {
    nb::object buffer = nb::module_::import_("io").attr("BytesIO")();
    nb::setattr(buffer, KSTR("name"), path_str(path));
    return buffer;
}

nb::object format_of(nb::handle path) {
    nb::object os_path = nb::module_::import_("os.path");
    nb::object ext = unpack(call_method(os_path, KSTR("splitext"), path_str(path)), 2)[1];
    return steal_or_throw(PySequence_GetSlice(ext.ptr(), 1, PY_SSIZE_T_MAX));
}

}  // namespace kestro

// Files the library writes (snapshots, models, pictures): every one goes
// through write_through (or write_bytes, write_encoded_file, which use it), so
// that a write never goes through a symbolic link planted where the file goes
// or swapped in for the file being written, and a failed write never leaves
// half a file.
#pragma once

#include <nanobind/nanobind.h>

#include <functional>
#include <utility>

#include "kestro/pyutil.h"

namespace kestro {

namespace nb = nanobind;

// Writes the file `path` with write(file), which writes the whole file to
// `file`: a binary file open for writing on the descriptor a new empty file
// beside `path` was made with (in the same folder, hidden, named after it,
// with the same extension), named by that file's path as open() would name
// it, so that a writer that chooses the format or places other files by the
// file's name does as it would for `path`. The file is then given the
// permission bits of the regular file already at `path` (a new one keeps
// those a plain open() gives: 0666 less the umask), closed, and put in place
// with os.replace: a link at `path` is replaced, never followed, and its
// target kept as it is. The file is never opened again by its name, so no
// link put in its place while it is written is written through. When
// anything fails (a write that ends short raises OSError), the temporary
// file is removed, `path` is left as it was, and the error passes on.
void write_through(nb::handle path, const std::function<void(nb::handle file)> &write);

// Writes the bytes-like `data` as the whole file at `path` (write_through).
void write_bytes(nb::handle path, nb::handle data);

// The picture in the file at `path` converted to RGB, opened with `Image`
// (Pillow's Image module, as the calling module binds it) and closed on every
// path: when it fails to load (a truncated file), and when it loads as a
// picture of several frames, whose file Pillow would keep open.
nb::object rgb_picture_file(nb::handle Image, nb::handle path);

// An empty in-memory file (io.BytesIO) whose `name` is `path` as a str, so
// that an encoder that chooses its format by a file's name (Pillow's save)
// chooses the one it would choose for `path`.
nb::object memory_file_named(nb::handle path);

// The extension of `path`'s file name without its dot ("png"; "" for a name
// without one): the format savefig chooses for a path, to be named when it
// encodes into memory.
nb::object format_of(nb::handle path);

// A file made by a third-party encoder, which may not report a short write
// (Pillow's JPEG writer writes its file with an unchecked write(2)):
// encode(buffer) writes the whole file into memory_file_named(path), whose
// bytes are then written with write_bytes.
template <typename Encode>
void write_encoded_file(nb::handle path, Encode &&encode) {
    nb::object buffer = memory_file_named(path);
    std::forward<Encode>(encode)(nb::handle(buffer));
    write_bytes(path, call_method(buffer, KSTR("getbuffer")));
}

}  // namespace kestro

// Files the library writes (snapshots, models, pictures): every one goes
// through write_file or write_bytes, so that a write never goes through a symbolic link
// planted where the file goes, and a failed write never leaves half a file.
#pragma once

#include <nanobind/nanobind.h>

#include <utility>

#include "kestro/pyutil.h"

namespace kestro {

namespace nb = nanobind;

// A new empty file beside `path` (str, bytes or path-like) to write it
// through: in the same folder, hidden, named after it, with the same
// extension (writers that choose the format by the name choose the same),
// and made with the permission bits a plain open() would give (0666 less
// the umask). Its path, as a str.
nb::object temporary_file_beside(nb::handle path);

// os.replace(tmp, path), after giving tmp the permission bits of the file
// already at `path` (a regular file there, not a link: a link is replaced,
// never followed, and its target kept as it is).
void replace_with(nb::handle tmp, nb::handle path);

// Removes the temporary file `tmp` of a write that failed; an ordinary error
// of the removal (it is gone already) is dropped, so that the write's own
// error passes on.
void remove_temporary(nb::handle tmp);

// Writes the file `path` with write(tmp), which writes the whole file at the
// temporary path it is handed (temporary_file_beside), then puts it in
// place (replace_with). When anything fails, the temporary file is removed,
// `path` is left as it was, and the error passes on. write must report a
// short write (a full disk, a file-size limit) as an error: an encoder that
// may not goes through write_encoded_file. For the library's own bytes,
// write_bytes is the safer form: a writer handed a path opens the file again
// by its name, after whoever may write to the folder could have put a link
// there.
template <typename Write>
void write_file(nb::handle path, Write &&write) {
    nb::object tmp = temporary_file_beside(path);
    try {
        std::forward<Write>(write)(nb::handle(tmp));
        replace_with(tmp, path);
    } catch (...) {
        remove_temporary(tmp);
        throw;
    }
}

// Writes the bytes-like `data` as the whole file at `path` as write_file
// does (a temporary file beside it, put in place with the permission bits
// of the file it replaces), but through the descriptor the temporary file
// was made with: it is never opened again by its name, so no link put in its
// place is written through. A write that ends short raises OSError.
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

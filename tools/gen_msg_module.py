"""Generate the C++ source of one message module from one schema file.

The schema compiler's Python output is used only as a data source: from it we
take the serialized file descriptor and the attribute assignments that the
pure-Python protobuf runtime needs (serialized offsets, cached options).  The
emitted C++ file holds those as constant tables and hands them to the shared
loader in the common library, which builds the module at import time.
"""

import argparse
import ast
import os
import subprocess
import sys
import tempfile

from google.protobuf import descriptor_pb2


def alias_of(module_path):
    return module_path.replace("_", "__").replace(".", "_dot_")


def module_of_import(dep):
    """Module path that provides an imported schema file."""
    stem, ext = os.path.splitext(dep)
    if ext != ".proto":
        raise SystemExit(f"unexpected import {dep!r}")
    if dep.startswith("google/protobuf/"):
        return stem.replace("/", ".") + "_pb2"
    if dep.startswith("kestro/proto/"):
        return stem.replace("/", ".") + "_msg"
    raise SystemExit(f"import {dep!r} is neither a well-known type nor a kestro schema")


def run_protoc(root, proto, outdir):
    cmd = [sys.executable, "-m", "grpc_tools.protoc", f"-I{root}", f"--python_out={outdir}", proto]
    # grpc_tools ships the well-known types; its include dir must be on the path.
    import grpc_tools

    wkt = os.path.join(os.path.dirname(grpc_tools.__file__), "_proto")
    cmd.insert(3, f"-I{wkt}")
    subprocess.run(cmd, check=True)
    gen = os.path.join(outdir, os.path.splitext(proto)[0] + "_pb2.py")
    with open(gen, encoding="utf-8") as f:
        return f.read()


def extract(source):
    """Serialized descriptor and the pure-runtime attribute assignments."""
    tree = ast.parse(source)
    serialized = None
    attrs = []  # (variable, attribute, value)
    for node in ast.walk(tree):
        if (
            isinstance(node, ast.Call)
            and isinstance(node.func, ast.Attribute)
            and node.func.attr == "AddSerializedFile"
        ):
            serialized = ast.literal_eval(node.args[0])
        if isinstance(node, ast.If) and "_USE_C_DESCRIPTORS" in ast.unparse(node.test):
            for stmt in node.body:
                if not isinstance(stmt, ast.Assign) or len(stmt.targets) != 1:
                    raise SystemExit(f"unexpected statement: {ast.unparse(stmt)}")
                target = stmt.targets[0]
                if not isinstance(target, ast.Attribute):
                    raise SystemExit(f"unexpected target: {ast.unparse(target)}")
                # Only module variables are supported: DESCRIPTOR.x or
                # _globals['_NAME'].x.  Options on a field, oneof or enum value
                # reach into a descriptor (_globals['_NAME'].fields_by_name['f'].x)
                # and must not be mistaken for a module variable named 'f'.
                holder = target.value
                if isinstance(holder, ast.Name):
                    var = holder.id
                elif (
                    isinstance(holder, ast.Subscript)
                    and isinstance(holder.value, ast.Name)
                    and holder.value.id == "_globals"
                ):
                    var = ast.literal_eval(holder.slice)
                else:
                    raise SystemExit(
                        f"unsupported descriptor attribute (schema options on a field, "
                        f"oneof or enum value?): {ast.unparse(stmt)}"
                    )
                attrs.append((var, target.attr, ast.literal_eval(stmt.value)))
    if serialized is None:
        raise SystemExit("no serialized descriptor found in compiler output")
    return serialized, attrs


def c_bytes(data):
    if not data:
        return '""'
    out, line = [], ""
    for b in data:
        line += f"\\x{b:02x}"
        if len(line) >= 96:
            out.append(f'"{line}"')
            line = ""
    if line:
        out.append(f'"{line}"')
    return "\n    ".join(out)


def c_str(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'


def listed(names):
    """ "A", "A and B", "A, B and C" """
    return names[0] if len(names) == 1 else ", ".join(names[:-1]) + " and " + names[-1]


def module_doc(proto, fdp):
    """What help() shows of the module: the schema it holds and how it is used."""
    messages = [m.name for m in fdp.message_type]
    enums = [e.name for e in fdp.enum_type]
    held = []
    if messages:
        held.append(("the message classes " if len(messages) > 1 else "the message class ")
                    + listed(messages))
    if enums:
        held.append(("the enums " if len(enums) > 1 else "the enum ") + listed(enums))
    summary = f"The wire format of {proto}: {' and '.join(held) or 'no types'}."
    rest = "Built at import from the schema, with DESCRIPTOR, the file's descriptor."
    if enums:
        rest += " Enum values are also module names."
    if messages:
        rest += (" Make a message with its fields as keywords; SerializeToString() gives the "
                 "bytes that travel to the engine.")
    return summary + "\n\n" + rest


def emit(proto, serialized, attrs):
    fdp = descriptor_pb2.FileDescriptorProto.FromString(serialized)
    if fdp.name != proto:
        raise SystemExit(f"descriptor names {fdp.name!r}, expected {proto!r}")
    stem = os.path.splitext(os.path.basename(proto))[0]
    modname = f"{stem}_msg"
    dotted = f"kestro.proto.{modname}"
    imports = [module_of_import(d) for d in fdp.dependency]

    lines = [
        "// Generated at build time from " + proto + ". Do not edit.",
        '#include "kestro/msgmodule.h"',
        "",
        "namespace {",
        "",
        "const char kSerialized[] =",
        "    " + c_bytes(serialized) + ";",
        "",
        "const kestro::MsgImport kImports[] = {",
    ]
    for mod in imports:
        lines.append(f"    {{{c_str(mod)}, {c_str(alias_of(mod))}}},")
    lines.append("    {nullptr, nullptr},")
    lines.append("};")
    lines.append("")
    lines.append("const kestro::MsgAttr kPureAttrs[] = {")
    for var, attr, value in attrs:
        if value is None:
            lines.append(f"    {{{c_str(var)}, {c_str(attr)}, kestro::MsgAttr::None, 0, nullptr, 0}},")
        elif isinstance(value, bool) or not isinstance(value, (int, bytes)):
            raise SystemExit(f"unexpected value {value!r} for {var}.{attr}")
        elif isinstance(value, int):
            lines.append(f"    {{{c_str(var)}, {c_str(attr)}, kestro::MsgAttr::Int, {value}, nullptr, 0}},")
        else:
            lines.append(
                f"    {{{c_str(var)}, {c_str(attr)}, kestro::MsgAttr::Bytes, 0, {c_bytes(value)}, {len(value)}}},"
            )
    lines.append("    {nullptr, nullptr, kestro::MsgAttr::None, 0, nullptr, 0},")
    lines.append("};")
    lines.append("")
    lines.append("}  // namespace")
    lines.append("")
    lines.append(f"KESTRO_MODULE({modname}, m, {c_str(module_doc(proto, fdp))}) {{")
    lines.append("    kestro::MsgModuleSpec spec;")
    lines.append(f"    spec.module_name = {c_str(dotted)};")
    lines.append("    spec.serialized = kSerialized;")
    lines.append(f"    spec.serialized_len = {len(serialized)};")
    lines.append("    spec.imports = kImports;")
    lines.append("    spec.pure_attrs = kPureAttrs;")
    lines.append(f"    spec.has_enums = {'true' if fdp.enum_type else 'false'};")
    lines.append("    kestro::load_message_module(m, spec);")
    lines.append("}")
    return "\n".join(lines) + "\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True, help="directory that holds kestro/proto/")
    ap.add_argument("--proto", required=True, help="schema path relative to the root")
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        source = run_protoc(args.root, args.proto, tmp)
    serialized, attrs = extract(source)
    text = emit(args.proto, serialized, attrs)
    tmp_out = args.out + ".tmp"
    with open(tmp_out, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp_out, args.out)


if __name__ == "__main__":
    main()

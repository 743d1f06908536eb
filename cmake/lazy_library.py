#!/usr/bin/env python3
"""Writes the lazy-binding stubs of the libraries the core opens on first use (x86-64 System V).

A stub is written only for a name that the core's objects call and leave undefined and that one of
these libraries defines as a plain function: global, neither weak nor unique, and outside the C++
library's namespaces (std, __gnu_cxx). Such a stub is a hidden symbol of the same name in our
program that jumps through a table. Each entry of the table first points at a resolver, which opens
the library (once, by its SONAME) and looks that one function up: the process start pays for
neither the library's mapping nor its relocations, only its first call does.

Weak and unique names are left alone because the core, the C++ library and every other library
may each hold a copy (template instantiations, inline functions): a stub would make ours jump into
the lazy library's copy, which may need a state that only its own runtime set up. Data cannot be
reached through a jump at all.

The run fails, naming the names, when a name the core needs is
- defined by more than one of the libraries linked (a stub would pick one where the loader picks
  another),
- offered by a lazy library only in a form that a stub cannot stand in for (data, weak, unique,
  std), or
- defined by no library at all (a library version that lacks a function fails here, at build
  time, not at its first call in the field).

usage: lazy_library.py CONFIG.json
CONFIG: {"objects": [the core's objects or archives], "lazy": [{"name", "soname", "path", "asm", "cpp"}],
         "libraries": [files of the libraries linked as they are], "implicit": [names the compiler
         driver links on its own, e.g. "stdc++"], "compiler": the driver, "manifest": output file}
"""
import json
import os
import re
import subprocess
import sys

# Names the linker itself defines for the objects it links.
LINKER_DEFINED = {"_GLOBAL_OFFSET_TABLE_", "__dso_handle", "_DYNAMIC", "__ehdr_start", "__executable_start",
                  "_end", "_edata", "__bss_start", "_etext", "__TMC_END__", "__init_array_start",
                  "__init_array_end", "__fini_array_start", "__fini_array_end", "__preinit_array_start",
                  "__preinit_array_end", "__GNU_EH_FRAME_HDR"}
# nm's letters of a global definition: weak (W, V) and unique (u) ones count as defined.
DEFINED = set("ABCDGIRSTVWiu")
# The letters of a function that a stub may stand in for: a global function, or an indirect one.
FUNCTION = set("Ti")


class Failure(Exception):
    pass


def nm(args):
    run = subprocess.run(["nm", *args], capture_output=True, text=True)
    if run.returncode != 0:
        raise Failure(f"nm {' '.join(args)}: {run.stderr.strip()}")
    return run.stdout


def symbols_of_objects(paths):
    """(undefined, defined) global names of relocatable objects or archives."""
    undefined, defined = set(), set()
    # POSIX form: "name type [value size]", with "file:" lines between files.
    for start in range(0, len(paths), 200):
        for line in nm(["-P", "-g", *paths[start:start + 200]]).splitlines():
            fields = line.split()
            if len(fields) < 2 or line.endswith(":"):
                continue
            name, kind = fields[0], fields[1]
            if kind == "U":
                undefined.add(name)
            elif kind in DEFINED:
                defined.add(name)
    return undefined, defined


def exports_of_library(path):
    """A shared library's defined dynamic names, each with nm's letter. Of a name in several
    versions only the default one (name@@V, or unversioned) is what a new reference binds to."""
    out = {}
    for line in nm(["-D", "--defined-only", path]).splitlines():
        fields = line.split()
        if len(fields) < 3:
            continue
        kind, symbol = fields[1], fields[2]
        if "@@" in symbol:
            symbol = symbol.split("@@")[0]
        elif "@" in symbol:
            continue  # an older version, kept for old callers only
        if symbol in ("_init", "_fini"):
            continue  # the library's own start and end code, never called by name
        out[symbol] = kind
    return out


def provided_by(path):
    """Every global name a library file linked as it is defines (shared or static)."""
    with open(path, "rb") as f:
        magic = f.read(8)
    if magic.startswith(b"\x7fELF"):
        return set(exports_of_library(path))
    if magic.startswith(b"!<arch>"):
        return symbols_of_objects([path])[1]
    raise Failure(f"{path}: neither a shared library nor an archive")


def resolve(compiler, name, seen):
    """The files behind a library the compiler driver links by name (-l<name>), following the
    linker scripts that stand for some of them (libc.so, libm.so, libgcc_s.so)."""
    files = []
    for suffix in (".so", ".a"):
        found = subprocess.run([compiler, f"-print-file-name=lib{name}{suffix}"], capture_output=True,
                               text=True).stdout.strip()
        if os.path.isabs(found) and os.path.exists(found):
            files += expand(compiler, os.path.realpath(found), seen)
            break
    return files


def expand(compiler, path, seen):
    if path in seen:
        return []
    seen.add(path)
    with open(path, "rb") as f:
        head = f.read(8)
    if head.startswith(b"\x7fELF") or head.startswith(b"!<arch>"):
        return [path]
    # A linker script: GROUP ( a b AS_NEEDED ( c ) -lgcc ).
    text = re.sub(r"/\*.*?\*/", "", open(path, errors="replace").read(), flags=re.S)
    files = []
    for token in re.findall(r"[^\s()]+", text):
        if token.startswith("-l"):
            files += resolve(compiler, token[2:], seen)
        elif ".so" in token or token.endswith(".a"):
            candidate = token if os.path.isabs(token) else os.path.join(os.path.dirname(path), token)
            if not os.path.exists(candidate):
                found = subprocess.run([compiler, f"-print-file-name={token}"], capture_output=True,
                                       text=True).stdout.strip()
                candidate = found if os.path.isabs(found) else ""
            if candidate and os.path.exists(candidate):
                files += expand(compiler, os.path.realpath(candidate), seen)
    return files


def skip_number(s, i):
    while i < len(s) and s[i].isdigit():
        i += 1
    return i


def skip_call_offset(s, i):
    """<call-offset> ::= h <number> _ | v <number> _ <number> _ (numbers may start with n)."""
    if s[i] == "h":
        i += 1
        if s[i] == "n":
            i += 1
        return skip_number(s, i) + 1
    if s[i] == "v":
        i += 1
        for _ in range(2):
            if s[i] == "n":
                i += 1
            i = skip_number(s, i) + 1
        return i
    raise ValueError


def in_cxx_library(symbol):
    """Whether a mangled name belongs to namespace std or __gnu_cxx: the entity itself, a member of a
    type of theirs, a name local to one of their functions (the lambdas and static variables of
    their templates), and the vtables, typeinfo, guards, thunks and TLS helpers of all these."""
    if not symbol.startswith("_Z"):
        return False
    s, i = symbol, 2
    try:
        while True:
            if s.startswith(("TV", "TT", "TI", "TS", "GV", "GR", "TW", "TH"), i):
                i += 2
            elif s.startswith("GTt", i):
                i += 3
            elif s.startswith("Tc", i):
                i = skip_call_offset(s, skip_call_offset(s, i + 2))
            elif s.startswith("T", i) and s[i + 1] in "hv":
                i = skip_call_offset(s, i + 1)
            elif s.startswith("Z", i):
                i += 1  # a local name: what counts is the function it is local to
            elif s.startswith("N", i):
                i += 1
                while s[i] in "rVKRO":  # qualifiers of a member function
                    i += 1
            else:
                break
        rest = s[i:]
        return rest.startswith(("St", "Sa", "Sb", "Ss", "Si", "So", "Sd", "9__gnu_cxx"))
    except (IndexError, ValueError):
        return True  # a name we cannot read is no name to stub


def assembly(name, functions):
    table = f"lx_lazy_{name}_table"
    lines = [
        f"/* Generated by cmake/lazy_library.py: the lazy-binding stubs of {name}. */",
        "\t.text",
    ]
    for i, fn in enumerate(functions):
        # The stub is hidden: only our own code binds to it, every other library in the process
        # (the modules, the library's own dependants) keeps binding to the real function.
        lines += [
            f"\t.globl {fn}", f"\t.hidden {fn}", f"\t.type {fn}, @function", "\t.p2align 3",
            f"{fn}:", f"\tjmp *{table}+{8 * i}(%rip)", f"\t.size {fn}, .-{fn}",
            f"lx_lazy_{name}_entry_{i}:", f"\tpushq ${i}", f"\tjmp lx_lazy_{name}_resolve",
        ]
    if not functions:
        lines += ["", '\t.section .note.GNU-stack,"",@progbits', ""]
        return "\n".join(lines)
    # At the stub's entry the stack holds the caller's return address (rsp = 8 mod 16); with the
    # index pushed above and rbp here it is 8 mod 16 again, the seven argument registers make it
    # 0 mod 16, and the 128 bytes of xmm0-7 keep it there for the call. rax carries the count of
    # vector arguments of a variadic call, so it is an argument register too.
    lines += [
        f"lx_lazy_{name}_resolve:",
        "\tpushq %rbp", "\tmovq %rsp, %rbp",
        "\tpushq %rdi", "\tpushq %rsi", "\tpushq %rdx", "\tpushq %rcx", "\tpushq %r8", "\tpushq %r9",
        "\tpushq %rax",
        "\tsubq $128, %rsp",
    ]
    lines += [f"\tmovdqa %xmm{r}, {16 * r}(%rsp)" for r in range(8)]
    lines += [
        "\tmovq 8(%rbp), %rdi",
        f"\tcall lazy_load_{name}",
        # The function's address takes the index's place, so that the last pop brings it back.
        "\tmovq %rax, 8(%rbp)",
    ]
    lines += [f"\tmovdqa {16 * r}(%rsp), %xmm{r}" for r in range(8)]
    lines += [
        "\taddq $128, %rsp",
        "\tpopq %rax", "\tpopq %r9", "\tpopq %r8", "\tpopq %rcx", "\tpopq %rdx", "\tpopq %rsi",
        "\tpopq %rdi",
        "\tpopq %rbp",
        "\tpopq %r11",
        "\tjmp *%r11",
        "",
        "\t.data",
        "\t.p2align 3",
        f"\t.globl {table}",
        f"\t.hidden {table}",
        f"{table}:",
    ]
    lines += [f"\t.quad lx_lazy_{name}_entry_{i}" for i in range(len(functions))]
    lines += ["", '\t.section .note.GNU-stack,"",@progbits', ""]
    return "\n".join(lines)


def loader(name, soname, functions):
    if not functions:
        return f"// Generated by cmake/lazy_library.py: the core calls nothing of {soname}.\n"
    names = ",\n".join(f'    "{fn}"' for fn in functions)
    return f"""// Generated by cmake/lazy_library.py: opens {soname} on the first call of one of its functions.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

extern "C" {{
extern void *lx_lazy_{name}_table[];
void *lazy_load_{name}(unsigned long index);
}}

namespace {{

const char *const NAMES[] = {{
{names}
}};

void *open_library() {{
    // RTLD_GLOBAL: the library's own dependants and its users loaded later find it as if linked.
    // RTLD_LAZY: its functions bind on their first call, as they did when it was linked.
    void *handle = ::dlopen("{soname}", RTLD_LAZY | RTLD_GLOBAL);
    if (!handle) {{
        std::fprintf(stderr, "{soname} could not be loaded: %s\\n", ::dlerror());
        std::abort();
    }}
    return handle;
}}

}} // namespace

// Called by a stub's resolver with that function's index; thread safe. Only the functions the
// program calls are looked up, each once.
extern "C" void *lazy_load_{name}(unsigned long index) {{
    static std::once_flag once;
    static void *handle = nullptr;
    std::call_once(once, [] {{ handle = open_library(); }});
    void *function = ::dlsym(handle, NAMES[index]);
    if (!function) {{
        std::fprintf(stderr, "{soname} could not be loaded: %s\\n", ::dlerror());
        std::abort();
    }}
    __atomic_store_n(&lx_lazy_{name}_table[index], function, __ATOMIC_RELEASE);
    return function;
}}
"""


def plan(needed, lazy, provided):
    """The stubs of each lazy library, from the names the core needs; raises Failure on a name
    defined twice, on one a stub cannot stand in for and on one nobody defines."""
    stubs = {entry["name"]: [] for entry in lazy}
    twice, unfit, missing = [], [], []
    for symbol in sorted(needed):
        offering = [(entry, entry["exports"][symbol]) for entry in lazy if symbol in entry["exports"]]
        elsewhere = [path for path, names in provided if symbol in names]
        fit = [entry for entry, kind in offering if kind in FUNCTION and not in_cxx_library(symbol)]
        if fit and len(offering) + len(elsewhere) > 1:
            owners = [entry["soname"] for entry, _ in offering] + [os.path.basename(p) for p in elsewhere]
            twice.append(f"{symbol} ({', '.join(owners)})")
        elif fit:
            stubs[fit[0]["name"]].append(symbol)
        elif elsewhere:
            continue  # bound at start by the library that defines it, as the linker sees it
        elif offering:
            entry, kind = offering[0]
            unfit.append(f"{symbol} ({entry['soname']}, nm type {kind})")
        else:
            missing.append(symbol)
    problems = []
    if twice:
        problems.append("defined by more than one library, so a stub would choose among them: "
                        + "; ".join(twice))
    if unfit:
        problems.append("offered only as data, a weak or unique name or a C++ library name, which a "
                        "stub cannot stand in for (link that library as it is): " + "; ".join(unfit))
    if missing:
        problems.append("defined by no library the core links (a library version that lacks it?): "
                        + " ".join(missing))
    if problems:
        raise Failure("names the core calls are " + "\n  and ".join(problems))
    return stubs


def write_if_changed(path, text):
    try:
        with open(path) as f:
            if f.read() == text:
                return
    except OSError:
        pass
    with open(path, "w") as f:
        f.write(text)


def main():
    with open(sys.argv[1]) as f:
        config = json.load(f)
    objects = config["objects"]
    undefined, defined = symbols_of_objects(objects)
    needed = {s for s in undefined - defined
              if s not in LINKER_DEFINED and not s.startswith(("__start_", "__stop_"))}

    lazy = config["lazy"]
    for entry in lazy:
        entry["exports"] = exports_of_library(entry["path"])
    seen, files = set(), []
    for path in config["libraries"]:
        files += expand(config["compiler"], os.path.realpath(path), seen)
    for name in config["implicit"]:
        files += resolve(config["compiler"], name, seen)
    provided = [(path, provided_by(path)) for path in files]

    stubs = plan(needed, lazy, provided)
    clash = sorted(defined & {s for names in stubs.values() for s in names})
    if clash:
        raise Failure("stub names the core defines itself: " + " ".join(clash))
    for entry in lazy:
        functions = stubs[entry["name"]]
        if not functions:
            print(f"lazy_library.py: the core calls nothing of {entry['soname']}: it needs no stubs and "
                  "is not linked", file=sys.stderr)
        write_if_changed(entry["asm"], assembly(entry["name"], functions))
        write_if_changed(entry["cpp"], loader(entry["name"], entry["soname"], functions))
    write_if_changed(config["manifest"], json.dumps(
        {entry["soname"]: stubs[entry["name"]] for entry in lazy}, indent=1, sort_keys=True) + "\n")


if __name__ == "__main__":
    try:
        main()
    except Failure as failure:
        print(f"lazy_library.py: {failure}", file=sys.stderr)
        sys.exit(1)

#!/usr/bin/env python3
"""The lazy-binding stubs (cmake/lazy_library.py).

usage: lazy_library_test.py rules SOURCE_DIR COMPILER
         the generator on small libraries made here: what it stubs, and where it fails the build
       lazy_library_test.py build BUILD_DIR
         the build's generated stubs: no weak, unique, data or C++-library name, and none that the
         core's objects do not leave undefined
Prints "N passed, N failed" and exits non-zero on a failure.
"""
import json
import os
import re
import subprocess
import sys
import tempfile

failures = []
passed = 0


def check(condition, what):
    global passed
    if condition:
        passed += 1
    else:
        failures.append(what)
        print(f"FAILED: {what}", file=sys.stderr)


def run(argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, **kw)


def cxx_library_names(symbols):
    """The names that c++filt reads as entities of std or __gnu_cxx (a second reading, by
    demangling, of what the generator decides from the mangled form)."""
    mangled = [s for s in symbols if s.startswith("_Z")]
    texts = run(["c++filt"], input="\n".join(mangled) + "\n").stdout.splitlines()
    found = set()
    for symbol, text in zip(mangled, texts):
        for prefix in ("vtable for ", "typeinfo for ", "typeinfo name for ", "VTT for ", "guard variable for ",
                       "non-virtual thunk to ", "virtual thunk to ", "covariant return thunk to ",
                       "TLS wrapper function for ", "TLS init function for ", "reference temporary for ",
                       "transaction clone for "):
            if text.startswith(prefix):
                text = text[len(prefix):]
        # Template arguments say nothing of where the entity lives.
        while re.search(r"<[^<>]*>", text):
            text = re.sub(r"<[^<>]*>", "", text)
        head = text.split("(")[0].strip()
        if "operator" in head:
            head = head[:head.index("operator")] + "operator"
        if head.split(" ")[-1].startswith(("std::", "__gnu_cxx::")):
            found.add(symbol)
    return found


def rules(source_dir, compiler):
    script = os.path.join(source_dir, "cmake", "lazy_library.py")
    with tempfile.TemporaryDirectory() as tmp:
        def build(name, text, shared):
            src = os.path.join(tmp, name + ".cpp")
            with open(src, "w") as f:
                f.write(text)
            out = os.path.join(tmp, name + (".so" if shared else ".o"))
            flags = ["-shared", "-fPIC", f"-Wl,-soname,{name}.so"] if shared else ["-c"]
            result = run([compiler, "-std=c++20", "-O1", *flags, "-o", out, src])
            assert result.returncode == 0, result.stderr
            return out

        # A library as the lazy ones are: C functions, data, a weak function, a unique object, its
        # own copy of a std template (as libicuuc has of std::call_once's trampoline).
        lib = build("libfirst", """
            #include <mutex>
            extern "C" int plain(int x) { return x + 1; }
            extern "C" int table[4] = {1, 2, 3, 4};
            extern "C" __attribute__((weak)) int weakling() { return 2; }
            inline int unique_counter() { static int n = 0; return ++n; }
            int use_unique() { return unique_counter(); }
            namespace std { int lx_probe_in_std(int x) { return x; } }
            extern "C" int shared_name() { return 1; }
            void once_user() { static std::once_flag f; std::call_once(f, [] {}); }
            void plain_once_target() {}
            void once_plain() { static std::once_flag f; std::call_once(f, plain_once_target); }
            """, True)
        other = build("libsecond", 'extern "C" int shared_name() { return 2; }\n', True)

        def generate(core_source, lazy_libs):
            core = build("core", core_source, False)
            outputs = os.path.join(tmp, "out")
            os.makedirs(outputs, exist_ok=True)
            config = {
                "objects": [core],
                "lazy": [{"name": os.path.basename(l)[3:-3], "soname": os.path.basename(l), "path": l,
                          "asm": os.path.join(outputs, os.path.basename(l) + ".S"),
                          "cpp": os.path.join(outputs, os.path.basename(l) + ".cpp")} for l in lazy_libs],
                "libraries": [], "implicit": ["stdc++", "m", "gcc_s", "gcc", "c"], "compiler": compiler,
                "manifest": os.path.join(outputs, "stubs.json")}
            path = os.path.join(tmp, "config.json")
            with open(path, "w") as f:
                json.dump(config, f)
            result = run([sys.executable, script, path])
            manifest = None
            if result.returncode == 0:
                with open(config["manifest"]) as f:
                    manifest = json.load(f)
            return result, manifest

        # Only what the core calls, and only the plain function among what it calls; the core's own
        # std::call_once(flag, plain_function) keeps the core's copy of the trampoline.
        result, manifest = generate("""
            #include <mutex>
            extern "C" int plain(int);
            static void once_target() {}
            int core(int x) { static std::once_flag f; std::call_once(f, once_target); return plain(x); }
            """, [lib])
        check(result.returncode == 0, f"a core calling a plain function builds: {result.stderr}")
        check(manifest == {"libfirst.so": ["plain"]}, f"only `plain` is stubbed: {manifest}")

        table = [
            ("data", 'extern "C" int table[4]; int core() { return table[0]; }', [lib], "table (libfirst.so"),
            ("weak", 'extern "C" int weakling(); int core() { return weakling(); }', [lib], "weakling (libfirst.so"),
            ("std", "namespace std { int lx_probe_in_std(int); } int core() { return std::lx_probe_in_std(1); }",
             [lib], "_ZSt15lx_probe_in_stdi (libfirst.so"),
            ("twice", 'extern "C" int shared_name(); int core() { return shared_name(); }', [lib, other],
             "shared_name (libfirst.so, libsecond.so)"),
            ("missing", 'extern "C" int nowhere(); int core() { return nowhere(); }', [lib], "nowhere"),
        ]
        for name, source, libs, expected in table:
            result, _ = generate(source, libs)
            check(result.returncode != 0, f"{name}: the build fails")
            check(expected in result.stderr, f"{name}: the failure names {expected!r}: {result.stderr}")

        # A name both a lazy library and one linked at start define is no stub either.
        result, _ = generate('#include <cstring>\nextern "C" int plain(int);\n'
                             'int core(const char *s) { return plain(std::strlen(s)); }', [lib])
        check(result.returncode == 0, f"libc's names are bound at start: {result.stderr}")

        # The generator's reading of mangled names, against c++filt's, on the names of libstdc++.
        sys.path.insert(0, os.path.join(source_dir, "cmake"))
        import lazy_library
        libstdcxx = os.path.realpath(run([compiler, "-print-file-name=libstdc++.so"]).stdout.strip())
        names = [s for s in lazy_library.exports_of_library(libstdcxx) if s.startswith("_Z")]
        names += [s for s in lazy_library.exports_of_library(lib)]
        by_cxxfilt = cxx_library_names(names)
        disagree = [s for s in names if lazy_library.in_cxx_library(s) != (s in by_cxxfilt)]
        check(not disagree[:20], f"mangled names read as c++filt reads them: {disagree[:20]}")


def build_check(build_dir):
    out = os.path.join(build_dir, "generated", "lazy")
    with open(os.path.join(out, "stubs.json.in")) as f:
        config = json.load(f)
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "cmake"))
    import lazy_library
    undefined, defined = lazy_library.symbols_of_objects(config["objects"])
    left = undefined - defined
    check(bool(left), "the core's objects leave names undefined")
    stubbed = 0
    every = []
    for entry in config["lazy"]:
        with open(entry["asm"]) as f:
            every += re.findall(r"^\t\.globl (\S+)$", f.read(), flags=re.M)
    in_cxx_library = cxx_library_names(every)
    for entry in config["lazy"]:
        with open(entry["asm"]) as f:
            names = re.findall(r"^\t\.globl (\S+)$", f.read(), flags=re.M)
        names = [n for n in names if not n.startswith("lx_lazy_")]
        stubbed += len(names)
        exports = lazy_library.exports_of_library(entry["path"])
        for name in names:
            check(name in left, f"{entry['soname']}: {name} is left undefined by the core")
            check(exports.get(name) in ("T", "i"),
                  f"{entry['soname']}: {name} is a plain function there (nm type {exports.get(name)})")
            check(name not in in_cxx_library, f"{entry['soname']}: {name} is no std or __gnu_cxx name")
    check(stubbed > 0, "some names are stubbed")
    # The compiled stubs define nothing weak or unique.
    archive = os.path.join(build_dir, "liblanternix_core_lazy.a")
    listing = run(["nm", "-A", archive]).stdout
    for line in listing.splitlines():
        if "_stubs.S.o:" in line or "_loader.cpp.o:" in line:
            fields = line.split()
            if len(fields) >= 3 and fields[-2] in ("W", "V", "u") and "_stubs.S.o:" in fields[0]:
                check(False, f"a stub object defines a weak or unique name: {line}")


def main():
    mode = sys.argv[1]
    if mode == "rules":
        rules(sys.argv[2], sys.argv[3])
    else:
        build_check(sys.argv[2])
    print(f"{passed} passed, {len(failures)} failed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()

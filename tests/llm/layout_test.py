"""The runtime folder: five libraries, ggml's libraries and back ends and the programs
side by side, one ggml.

    layout_test.py BIN_DIR
"""
import os
import subprocess
import sys

LIBS = ["kyo-runtime-c", "kyo-runtime-c-common", "kyo-runtime-c-server-impl", "kyo-runtime-c-cli",
        "kyo-runtime-c-completion"]
PROGRAMS = ["llama-server", "llama-cli", "llama-completion"]
FAILURES = []


def check(cond, what):
    if not cond:
        FAILURES.append(what)
        print("FAIL:", what)


def dynamic_symbols(path, defined):
    args = ["nm", "-D", "-C"] + (["--defined-only"] if defined else ["--undefined-only"]) + [path]
    out = subprocess.run(args, capture_output=True, text=True, check=True).stdout
    return {line.split(None, 2)[-1] for line in out.splitlines() if line.strip()}


def main():
    bin_dir = sys.argv[1]
    lib = {name: os.path.join(bin_dir, f"lib{name}.so") for name in LIBS}
    for name, path in lib.items():
        check(os.path.exists(path), f"missing {path}")
    for p in PROGRAMS:
        path = os.path.join(bin_dir, p)
        check(os.access(path, os.X_OK), f"missing program {path}")
        env = dict(os.environ)
        env.pop("LD_LIBRARY_PATH", None)
        ldd = subprocess.run(["ldd", path], capture_output=True, text=True, env=env).stdout
        check("not found" not in ldd, f"{p}: unresolved libraries\n{ldd}")
        for line in ldd.splitlines():
            if "libkyo-runtime-c" in line or "libmtmd" in line or "libggml" in line:
                target = line.split("=>")[1].split("(")[0].strip()
                check(os.path.dirname(os.path.realpath(target)) == os.path.realpath(bin_dir),
                      f"{p}: {line.strip()} not from {bin_dir}")
    if FAILURES:
        sys.exit(1)

    core = dynamic_symbols(lib["kyo-runtime-c"], True)
    check("llama_context_full_gpu_device" in core, "libkyo-runtime-c does not export llama_context_full_gpu_device")
    core_needs = dynamic_symbols(lib["kyo-runtime-c"], False)
    for sym in ("ggml_backend_dev_count", "ggml_backend_load_all", "ggml_set_abort_callback"):
        check(sym in core_needs, f"libkyo-runtime-c does not take {sym} from ggml's libraries")
    # one ggml: libggml alone carries the back-end registry, libggml-base alone
    # ggml's core (and the abort callback every back end shares); the back ends
    # (libggml-<name>-*.so) lie beside them and take both from there
    registry, base, backends = [], [], []
    for f in sorted(os.listdir(bin_dir)):
        path = os.path.join(bin_dir, f)
        if not f.startswith("lib") or ".so" not in f or os.path.islink(path):
            continue
        defined = dynamic_symbols(path, True)
        if "ggml_backend_reg_count" in defined or "ggml_backend_dev_count" in defined:
            registry.append(f)
        if "ggml_init" in defined or "ggml_set_abort_callback" in defined:
            base.append(f)
        if f.startswith("libggml-") and "ggml_backend_init" in defined:
            backends.append(f)
    check([f.split(".so")[0] for f in registry] == ["libggml"], f"the back-end registry is in {registry}, not in libggml alone")
    check([f.split(".so")[0] for f in base] == ["libggml-base"], f"ggml's core is in {base}, not in libggml-base alone")
    check(any(f.startswith("libggml-cpu-") for f in backends), f"no CPU back end beside the libraries: {backends}")
    check("libggml-vulkan.so" in backends, f"no Vulkan back end beside the libraries: {backends}")
    for f in backends:
        ldd = subprocess.run(["ldd", os.path.join(bin_dir, f)], capture_output=True, text=True).stdout
        base_line = [line for line in ldd.splitlines() if "libggml-base" in line]
        check(len(base_line) == 1 and "=>" in base_line[0] and os.path.dirname(os.path.realpath(
            base_line[0].split("=>")[1].split("(")[0].strip())) == os.path.realpath(bin_dir),
            f"{f} does not take libggml-base from {bin_dir}: {base_line}")
    check("llama_context_full_gpu_device" in dynamic_symbols(lib["kyo-runtime-c-common"], False),
          "libkyo-runtime-c-common does not import llama_context_full_gpu_device")
    # every library that makes or drops the parameter record carries the extended one's members
    for name in ("kyo-runtime-c-common", "kyo-runtime-c-server-impl", "kyo-runtime-c-cli", "kyo-runtime-c-completion"):
        check("common_params::~common_params()" in dynamic_symbols(lib[name], True),
              f"lib{name} does not carry common_params' destructor")
    if FAILURES:
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()

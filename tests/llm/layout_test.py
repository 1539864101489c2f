"""The runtime folder: five libraries and the programs side by side, one ggml.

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
            if "libkyo-runtime-c" in line or "libmtmd" in line:
                target = line.split("=>")[1].split("(")[0].strip()
                check(os.path.dirname(os.path.realpath(target)) == os.path.realpath(bin_dir),
                      f"{p}: {line.strip()} not from {bin_dir}")
    if FAILURES:
        sys.exit(1)

    core = dynamic_symbols(lib["kyo-runtime-c"], True)
    for sym in ("ggml_backend_dev_count", "ggml_backend_reg_count", "ggml_backend_load_all",
                "llama_context_full_gpu_device"):
        check(sym in core, f"libkyo-runtime-c does not export {sym}")
    # one ggml: no other library of the folder carries its own back-end registry
    for f in sorted(os.listdir(bin_dir)):
        path = os.path.join(bin_dir, f)
        if f.startswith("lib") and ".so" in f and not f.startswith("libkyo-runtime-c.so") and not os.path.islink(path):
            defined = dynamic_symbols(path, True)
            check("ggml_backend_dev_count" not in defined and "ggml_backend_reg_count" not in defined,
                  f"{f} carries its own ggml")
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

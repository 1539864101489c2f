"""Folders laid out for a program that runs on ggml's shared build: the
program, the libraries it loads from its own folder (libggml and
libggml-base among them) and a chosen set of ggml's back ends beside them.

ggml_backend_load_all() looks for back ends beside libggml, beside the
program and in the working folder, and of the CPU variants found loads the
one that scores best on the running processor: a folder that holds one CPU
variant and a working folder without any make a run take that variant.
"""
import os
import re
import shutil
import subprocess

CPU_PREFIX = "libggml-cpu-"


def cpu_variants(folder):
    """The CPU variants laid out in FOLDER (libggml-cpu-<variant>.so)."""
    return sorted(f[len(CPU_PREFIX):-3] for f in os.listdir(folder)
                  if f.startswith(CPU_PREFIX) and f.endswith(".so"))


def own_libraries(program, env=None):
    """The libraries the loader finds for PROGRAM in the folder PROGRAM lies in,
    as {soname: resolved path}."""
    folder = os.path.realpath(os.path.dirname(program))
    out = subprocess.run(["ldd", program], capture_output=True, text=True, env=env, check=True).stdout
    found = {}
    for line in out.splitlines():
        m = re.match(r"\s*(\S+) => (\S+) \(", line)
        if m and os.path.dirname(os.path.realpath(m.group(2))) == folder:
            found[m.group(1)] = os.path.realpath(m.group(2))
    return found


def lay_out(dest, src, programs, cpu=None, vulkan=False, libraries_in=None):
    """Copies PROGRAMS (names in SRC) into DEST with the libraries each loads
    from SRC (under their sonames, so the loader finds them through $ORIGIN),
    the CPU back ends named in CPU (all of SRC's when None) and, when VULKAN,
    the Vulkan back end. With LIBRARIES_IN, the libraries and back ends go
    there instead of beside the programs. Returns the programs' new paths."""
    lib_dest = libraries_in or dest
    os.makedirs(dest, exist_ok=True)
    os.makedirs(lib_dest, exist_ok=True)
    env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
    paths = []
    for name in programs:
        program = os.path.join(src, name)
        shutil.copy2(program, os.path.join(dest, name))
        paths.append(os.path.join(dest, name))
        for soname, path in own_libraries(program, env).items():
            shutil.copy2(path, os.path.join(lib_dest, soname))
    backends = [CPU_PREFIX + v + ".so" for v in (cpu_variants(src) if cpu is None else cpu)]
    if vulkan:
        backends.append("libggml-vulkan.so")
    for f in backends:
        shutil.copy2(os.path.join(src, f), os.path.join(lib_dest, f))
    return paths


def loaded_backends(stderr):
    """{back-end name: file} of the lines ggml writes as it loads a back end."""
    return {name: path for name, path in re.findall(r"load_backend: loaded (\S+) backend from (\S+)", stderr)}


def loaded_cpu_variant(stderr):
    """The CPU variant a run loaded, by the file named in ggml's line (None: no CPU back end)."""
    path = loaded_backends(stderr).get("CPU")
    if not path:
        return None
    name = os.path.basename(path)
    return name[len(CPU_PREFIX):-3] if name.startswith(CPU_PREFIX) else name

"""kyo-unmix-worker on 10 minutes of 44.1 kHz stereo audio with the identity
mask model (n_fft 2048, hop 512, default 6 s chunks every 2 s, processor).

Prints the worker's total time and peak memory (GNU time), the time of the
ffmpeg decode and encode alone (at the worker's niceness 10, so a busy
machine slows them as it slows the worker's own children), and, from unmix_bench_kernels (the same loop
with per-stage clocks), the time inside ONNX Runtime and the throughput of
the spectrogram and resynthesis kernels; the share outside ONNX Runtime is
(total - ONNX Runtime) / total.

The workspace peak is the most bytes stored at once by the files in the
workspace and the unnamed scratch files that the worker and its ffmpeg hold
open there.

Then the peak memory (and workspace peak) of the worker on 5 and on 20 minutes of the same kind of
audio side by side, with their ratio: the separation holds a few segments of
the signal at a time, so the figure should hardly grow with the length (aim:
20 minutes at most 1.25 times 5 minutes).

usage: unmix_bench.py WORKER KERNEL_BENCH ORT_LIB_DIR [SECONDS]
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "unmix"))
import unmix_fixtures as fx  # noqa: E402
import onnx  # noqa: E402

FFMPEG = "/usr/bin/ffmpeg"


def timed(argv, memory_file=None):
    start = time.perf_counter()
    cmd = argv if memory_file is None else ["/usr/bin/time", "-f", "%M", "-o", memory_file] + argv
    proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if proc.returncode != 0:
        raise SystemExit("%s failed (%d): %s" % (argv[0], proc.returncode, proc.stderr.decode()[-2000:]))
    return elapsed, proc.stdout.decode()


MEMORY_LENGTHS = (300.0, 1200.0)


def make_source(path, seconds):
    subprocess.run([FFMPEG, "-v", "error", "-y", "-f", "lavfi", "-i",
                    f"sine=frequency=440:sample_rate=44100:duration={seconds}", "-f", "lavfi", "-i",
                    f"anoisesrc=color=pink:sample_rate=44100:amplitude=0.1:duration={seconds}",
                    "-filter_complex", "[0:a][1:a]amerge=inputs=2", "-ac", "2", "-c:a", "pcm_s16le", path],
                   check=True)


def descendants(root):
    """The pids of root's children, grandchildren and so on."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    parents[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                pass
    found, frontier = set(), {root}
    while frontier:
        frontier = {pid for pid, parent in parents.items() if parent in frontier and pid not in found}
        found |= frontier
    return found


def workspace_bytes(ws, pids):
    """Bytes stored on the workspace's file system by the files in it and the
    files without a name that the worker and its ffmpeg hold open there."""
    folder = os.path.realpath(ws) + "/"
    stored = {}
    for entry in os.scandir(ws):
        st = entry.stat(follow_symlinks=False)
        stored[st.st_ino] = st.st_blocks * 512
    for pid in pids:
        try:
            fds = os.listdir(f"/proc/{pid}/fd")
        except OSError:
            continue
        for fd in fds:
            try:
                # An unnamed file shows as "WORKSPACE/#INODE (deleted)".
                if not os.readlink(f"/proc/{pid}/fd/{fd}").startswith(folder):
                    continue
                st = os.stat(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if (st.st_mode & 0o170000) == 0o100000:
                stored[st.st_ino] = st.st_blocks * 512
    return sum(stored.values())


def run_worker(worker, tmp, env_dir, bundle, seconds):
    """Runs the worker on a fresh source of that length: (seconds taken, peak
    KiB, peak bytes stored in the workspace, sampled every few milliseconds)."""
    src = os.path.join(tmp, "source.wav")
    make_source(src, seconds)
    ws = os.path.join(tmp, "ws")
    shutil.rmtree(ws, ignore_errors=True)
    os.makedirs(ws)
    request = os.path.join(tmp, "request.json")
    with open(request, "w") as f:
        json.dump({"result": os.path.join(tmp, "result.json"), "runtime_dir": env_dir, "source": src,
                   "bundle": bundle, "workspace": ws, "ffmpeg": FFMPEG, "device": "cpu"}, f)
    mem = os.path.join(tmp, "mem")
    start = time.perf_counter()
    proc = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", mem, worker, request],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    disk_peak = 0
    while proc.poll() is None:
        disk_peak = max(disk_peak, workspace_bytes(ws, descendants(proc.pid)))
        time.sleep(0.005)
    total = time.perf_counter() - start
    if proc.returncode != 0:
        raise SystemExit("worker failed (%d): %s" % (proc.returncode, proc.stderr.read().decode()[-2000:]))
    peak_kib = int(open(mem).read().split()[-1])
    with open(os.path.join(tmp, "result.json")) as f:
        result = json.load(f)
    if not result["vocals"]:
        raise SystemExit("worker failed: " + result["error"])
    return total, peak_kib, disk_peak


def main():
    worker, kernels, ort_dir = sys.argv[1:4]
    seconds = float(sys.argv[4]) if len(sys.argv) > 4 else 600.0
    with tempfile.TemporaryDirectory(prefix="unmix-bench-") as tmp:
        env_dir = os.path.join(tmp, "env")
        lib = os.path.join(env_dir, "lib")
        os.makedirs(lib)
        for name in ("libonnxruntime.so.1.20.1", "libonnxruntime_providers_shared.so"):
            shutil.copyfile(os.path.join(ort_dir, name), os.path.join(lib, name))
        for stub in ("libonnxruntime_providers_cuda.so", "libcudnn.so.9", "libcublas.so.12", "libcudart.so.12"):
            open(os.path.join(lib, stub), "wb").close()
        with open(os.path.join(env_dir, "runtime-manifest.json"), "w") as f:
            json.dump({"runtime_id": "bench", "provider": "cuda"}, f)
        bundle = os.path.join(tmp, "bundle")
        os.makedirs(bundle)
        onnx.save(fx.build_model("identity", bins=1025), os.path.join(bundle, "model.onnx"))
        with open(os.path.join(bundle, "runtime.json"), "w") as f:
            json.dump({"audio": {"sample_rate": 44100, "n_fft": 2048, "hop_length": 512}}, f)
        total, peak_kib, disk_peak = run_worker(worker, tmp, env_dir, bundle, seconds)
        src = os.path.join(tmp, "source.wav")

        decoded = os.path.join(tmp, "decoded.f32")
        decode_s, _ = timed(["nice", "-n", "10", FFMPEG, "-v", "error", "-y", "-i", src, "-vn", "-af", "aresample=min_comp=0.05:first_pts=0",
                             "-ac", "1", "-ar", "44100", "-f", "f32le", decoded])
        encode_s, _ = timed(["nice", "-n", "10", FFMPEG, "-v", "error", "-y", "-f", "f32le", "-ar", "44100", "-ac", "1", "-i", decoded,
                             "-ar", "16000", "-ac", "1", "-c:a", "pcm_s16le", os.path.join(tmp, "enc.wav")])
        samples = os.path.getsize(decoded) // 4
        os.remove(decoded)

        _, out = timed([kernels, env_dir, bundle, str(seconds)])
        figures = {}
        for line in out.splitlines():
            key, _, value = line.partition(" ")
            figures[key] = value
        ort_s = float(figures["onnxruntime_seconds"])
        stft_s = float(figures["stft_seconds"])
        synth_s = float(figures["resynthesis_seconds"])

        print(f"audio: {seconds:.0f} s of 44.1 kHz stereo, {samples} decoded mono samples; {figures['chunks']}")
        print(f"total worker time:              {total:8.2f} s")
        print(f"  inside ONNX Runtime (runs):   {ort_s:8.2f} s")
        print(f"  outside ONNX Runtime:         {total - ort_s:8.2f} s  ({100 * (total - ort_s) / total:.1f} % of the run)")
        print(f"    ffmpeg decode (nice 10):    {decode_s:8.2f} s")
        print(f"    ffmpeg encode (nice 10):    {encode_s:8.2f} s")
        print(f"    spectrograms:               {stft_s:8.2f} s")
        print(f"    resynthesis:                {synth_s:8.2f} s")
        print(f"spectrogram kernel:  {float(figures['stft_segment_samples_per_second']) / 1e6:8.2f} M segment samples/s")
        print(f"resynthesis kernel:  {float(figures['resynthesis_segment_samples_per_second']) / 1e6:8.2f} M segment samples/s")
        print(f"  per CPU second (all threads; steadier on a busy machine): spectrogram "
              f"{float(figures['stft_segment_samples_per_cpu_second']) / 1e6:.2f} M, resynthesis "
              f"{float(figures['resynthesis_segment_samples_per_cpu_second']) / 1e6:.2f} M segment samples; "
              f"CPU seconds: spectrograms {figures['stft_cpu_seconds']}, ONNX Runtime "
              f"{figures['onnxruntime_cpu_seconds']}, resynthesis {figures['resynthesis_cpu_seconds']}")
        print(f"load average at the end: {os.getloadavg()[0]:.1f} on {os.cpu_count()} hardware threads")
        print(f"peak memory:         {peak_kib / 1024:8.1f} MiB ({peak_kib * 1024 / samples:.1f} bytes per decoded sample)")

        print(f"workspace peak:      {disk_peak / 2**20:8.1f} MiB ({disk_peak / samples:.2f} bytes per decoded sample, "
              f"{disk_peak / 2**20 / (seconds / 60):.1f} MiB per minute)")

        peaks = {seconds: (peak_kib, disk_peak)}
        for length in MEMORY_LENGTHS:
            if length not in peaks:
                peaks[length] = run_worker(worker, tmp, env_dir, bundle, length)[1:]
        short, long = (peaks[length][0] for length in MEMORY_LENGTHS)
        print("peak memory and workspace peak by source length (aim for memory: 20 min at most 1.25 x 5 min):")
        for length in MEMORY_LENGTHS:
            print(f"  {length / 60:4.0f} min: {peaks[length][0] / 1024:8.1f} MiB memory, "
                  f"{peaks[length][1] / 2**20:8.1f} MiB workspace")
        print(f"  ratio 20 min / 5 min: {long / short:.3f}")


if __name__ == "__main__":
    main()

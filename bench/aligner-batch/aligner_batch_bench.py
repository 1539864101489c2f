"""End-to-end real-time factor of `kyo-aligner align-batch`.

    aligner_batch_bench.py KYO_ALIGNER RUNNER [--items N] [--seconds S] [--size base|tiny]

Builds a bundle around a generated model (base size by default), N items of S
seconds (16 kHz mono WAV, handed to the runner by path) with transcripts, runs
align-batch once through a wrapper that stamps the runner's start and end, and
prints the total, preparation (program start to runner start), runner and
writing (runner end to program end) times, the real-time factor and the share
of the time spent outside the runner (aim: under 5 %).
"""
import argparse
import hashlib
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MODEL_TOOL = os.path.join(HERE, "..", "..", "tests", "ctc-runner", "w2v2_model.py")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("aligner")
    ap.add_argument("runner")
    ap.add_argument("--items", type=int, default=20)
    ap.add_argument("--seconds", type=float, default=30.0)
    ap.add_argument("--size", default="base")
    ap.add_argument("--backend", default="cpu")
    a = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="kyo-aligner-batch-bench-") as root:
        p = lambda *x: os.path.join(root, *x)
        bundle = p("bundle")
        os.makedirs(bundle)
        subprocess.run(["/usr/bin/python3", MODEL_TOOL, "make", bundle, "--size", a.size], check=True)
        os.remove(os.path.join(bundle, "weights.npz"))
        files = []
        for f in ("encoder.gguf", "projection.gguf", "detok.bin"):
            with open(os.path.join(bundle, f), "rb") as fh:
                files.append({"path": f, "sha256": hashlib.sha256(fh.read()).hexdigest(), "required": True})
        manifest = {
            "schema_version": "1", "model_id": "bench-" + a.size, "family": "wav2vec2", "runtime": "kyo-aligner",
            "task": "word_alignment", "sample_rate": 16000,
            "acoustic": {"backend": "gguf", "runtime_backend": a.backend, "encoder_path": "encoder.gguf",
                         "projection_path": "projection.gguf", "detok_path": "detok.bin"},
            "tokenizer": {"tokenizer_type": "ctc_detok", "token_table": "detok.bin", "blank_token": "<b>"},
            "alignment": {"frame_shift_ms": 20.0 if a.size == "base" else 1.25},
            "files": files,
        }
        with open(os.path.join(bundle, "manifest.json"), "w") as f:
            json.dump(manifest, f)

        n = int(a.seconds * 16000)
        rng = random.Random(5)
        letters = "abcdefghi"
        rows = []
        for i in range(a.items):
            wav = p(f"item{i:02d}.wav")
            subprocess.run(["/usr/bin/python3", MODEL_TOOL, "audio", wav, str(n), "--seed", str(i), "--kind", "wav16"],
                           check=True)
            words = [''.join(rng.choice(letters) for _ in range(rng.randint(2, 7))) for _ in range(int(a.seconds * 2))]
            rows.append({"id": f"item{i:02d}", "audio": wav, "transcript_text": " ".join(words)})
        with open(p("items.jsonl"), "w") as f:
            for r in rows:
                f.write(json.dumps(r) + "\n")

        stamps = p("stamps")
        wrapper = p("runner.sh")
        with open(wrapper, "w") as f:
            f.write("#!/bin/bash\n")
            f.write(f'date +%s.%N >>"{stamps}"\n')
            f.write(f'"{a.runner}" "$@"\nrc=$?\n')
            f.write(f'date +%s.%N >>"{stamps}"\nexit $rc\n')
        os.chmod(wrapper, 0o755)

        env = dict(os.environ, KYO_ALIGNER_NATIVE_CTC_RUNNER=wrapper, KYO_ALIGNER_BUNDLE_CACHE_DIR=p("cache"))
        t0 = time.time()
        proc = subprocess.run([a.aligner, "align-batch", "--bundle", bundle, "--manifest", p("items.jsonl"),
                               "--out", p("out"), "--srt", "--vtt"], capture_output=True, env=env)
        t1 = time.time()
        if proc.returncode != 0:
            sys.stderr.write(proc.stderr.decode())
            sys.exit(1)
        with open(stamps) as f:
            st = [float(x) for x in f.read().split()]
        if len(st) != 2:
            print(f"expected one runner start, saw {len(st) // 2}", file=sys.stderr)
            sys.exit(1)
        total = t1 - t0
        prep, runner, write = st[0] - t0, st[1] - st[0], t1 - st[1]
        audio = a.items * a.seconds
        outside = prep + write
        print(proc.stdout.decode().strip())
        print(f"items={a.items} seconds_each={a.seconds:.1f} model={a.size} backend={a.backend}")
        print(f"total_s={total:.3f} rtf={total / audio:.4f}")
        print(f"preparation_s={prep:.3f} runner_s={runner:.3f} writing_s={write:.3f}")
        print(f"runner_share={100 * runner / total:.2f}% outside_runner={100 * outside / total:.2f}% (aim < 5%)")


if __name__ == "__main__":
    main()

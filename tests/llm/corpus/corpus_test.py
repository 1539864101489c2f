"""Runs converted-model corpus files through our runtime and the release's own
core library. For each file: the logits driver (corpus_logits) over our
libkyo-runtime-c and over pristine libllama must both decode and print the
same bits; then llama-completion, llama-cli (-st) and llama-server (one request
over loopback) must load the file and answer. A file our runtime refuses is a
failure naming the file and the refusal line.

    corpus_test.py --bin-dir DIR --pristine LIBLLAMA --driver CORPUS_LOGITS --llama-src SRC --cache DIR
                   [--no-tools] FAMILY[:OUTTYPE,...]...
"""
import argparse
import json
import os
import socket
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import corpus  # noqa: E402
import hf_tiny  # noqa: E402

A = None
TIMEOUT = 180
# Random weights answer random tokens, which the chat parsers of llama-cli and llama-server refuse as
# malformed; a grammar keeps the answer plain lower-case text.
GRAMMAR = "root ::= [a-z ]+"


def env():
    e = dict(os.environ)
    for k in ("LLAMA_ARG_DEVICE", "GGML_BACKEND_PATH", "KYO_TEST_FAKE_GPUS"):
        e.pop(k, None)
    e["GGML_VK_VISIBLE_DEVICES"] = ""  # CPU only: the comparison must not depend on a GPU
    return e


def run(args, timeout=TIMEOUT):
    try:
        p = subprocess.run([str(a) for a in args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           stdin=subprocess.DEVNULL, env=env(), timeout=timeout)
        return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")
    except subprocess.TimeoutExpired as e:
        return None, (e.stdout or b"").decode("utf-8", "replace"), (e.stderr or b"").decode("utf-8", "replace")


def reason(err, rc):
    """The line that says why a program gave up: the loader's error line, else the last error line."""
    lines = [l.strip() for l in err.splitlines() if l.strip()]
    for key in ("GGML_ASSERT", "terminate called", "error loading model", "failed to load model", "error:", "error",
                "assert", "Error"):
        hits = [l for l in lines if key in l]
        if hits:
            return hits[-1][:400]
    if rc is None:
        return f"no answer within {TIMEOUT} s"
    return (lines[-1][:400] if lines else "") + f" (status {rc})"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def server_request(path, embed):
    """Starts llama-server on PATH and sends one request over loopback. Returns the problem (None when
    it answered) and the server's status when it had ended by itself (None while it runs)."""
    port = free_port()
    args = [os.path.join(A.bin_dir, "llama-server"), "-m", path, "-c", "256", "-t", "2", "--no-warmup",
            "--host", "127.0.0.1", "--port", str(port)] + (["--embeddings"] if embed else [])
    p = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, env=env())
    err = []
    reader = threading.Thread(target=lambda: err.extend(p.stderr), daemon=True)
    reader.start()
    http = urllib.request.build_opener(urllib.request.ProxyHandler({}))  # loopback, never a proxy
    try:
        deadline = time.monotonic() + TIMEOUT
        while True:
            try:
                with http.open(f"http://127.0.0.1:{port}/health", timeout=5) as r:
                    if r.status == 200:
                        break
            except (urllib.error.URLError, OSError):
                pass
            if p.poll() is not None or time.monotonic() > deadline:
                rc = p.poll()
                p.kill()
                reader.join(5)
                return reason(b"".join(err).decode("utf-8", "replace"), rc), rc
            time.sleep(0.2)
        if embed:
            body, url = {"content": "hello world"}, "/embedding"
        else:
            body, url = {"prompt": "hello world", "n_predict": 3, "temperature": 0, "grammar": GRAMMAR}, "/completion"
        req = urllib.request.Request(f"http://127.0.0.1:{port}{url}", data=json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json"})
        try:
            with http.open(req, timeout=TIMEOUT) as r:
                answer = json.loads(r.read())
        except urllib.error.HTTPError as e:
            return f"HTTP {e.code}: {e.read()[:300]!r}", p.poll()
        if embed:
            ok = isinstance(answer, list) and answer and answer[0].get("embedding")
        else:
            ok = isinstance(answer.get("content"), str) and answer.get("tokens_predicted", 0) >= 1
        return (None if ok else f"unexpected answer {str(answer)[:300]}"), p.poll()
    except (urllib.error.URLError, OSError, ValueError) as e:
        return f"request failed: {e}", p.poll()
    finally:
        p.kill()
        p.wait()


def tool_problem(program, path, rc, text, no_decoder_step):
    """None when a program's run is acceptable. Programs without a step for the file (llama-cli and
    llama-server on an encoder-decoder or a memoryless file), and all of them on a file upstream cannot
    use, may refuse with an error, never end by a signal."""
    if rc == 0 or (no_decoder_step and rc is not None and rc > 0):
        return None
    return f"{program} on {path}: {text}" + (f" (ended by signal {-rc})" if rc is not None and rc < 0 else "")


def check_file(name, path, embed, tools, enc_dec, upstream_fails=None):
    """Problems with one file (empty when it passes). upstream_fails: what upstream's library does with
    the family's files when it cannot use them; ours must then refuse them with a line."""
    problems = []
    mode = "embed" if embed else "decode"
    ours_lib = os.path.join(A.bin_dir, "libkyo-runtime-c.so")
    rc, ours, err = run([A.driver, ours_lib, path, mode])
    prc, pristine, perr = run([A.driver, A.pristine, path, mode])
    if upstream_fails:
        if prc == 0:
            problems.append(f"pristine libllama now uses {path} (listed as: {upstream_fails}); list it no more")
        if rc != 2 or not err.strip():
            problems.append(f"our runtime on {path}, which upstream cannot use ({upstream_fails}): "
                            + ("it decoded" if rc == 0 else f"{reason(err, rc)}, not a refusal with a line"))
    else:
        if rc != 0:
            problems.append(f"our runtime refuses {path}: {reason(err, rc)}")
        if prc != 0:
            problems.append(f"pristine libllama refuses {path} too: {reason(perr, prc)}")
    if rc == 0 and prc == 0 and ours != pristine:
        problems.append(f"{path}: our {mode} output differs from pristine libllama's:\n  ours:     "
                        + "\n            ".join(ours.splitlines()) + "\n  pristine: "
                        + "\n            ".join(pristine.splitlines()))
    if not tools:
        return problems
    gen = ["-m", path, "-n", "3", "--temp", "0", "-c", "256", "-t", "2", "--no-warmup"]
    runs = []
    if not embed:
        rc, _, err = run([os.path.join(A.bin_dir, "llama-completion")] + gen + ["-p", "hello world", "-no-cnv"])
        runs.append(tool_problem("llama-completion", path, rc, reason(err, rc), bool(upstream_fails)))
        rc, _, err = run([os.path.join(A.bin_dir, "llama-cli")] + gen + ["-p", "hello", "-st", "--grammar", GRAMMAR])
        runs.append(tool_problem("llama-cli -st", path, rc, reason(err, rc), enc_dec))
    problem, rc = server_request(path, embed)
    if problem:
        runs.append(tool_problem("llama-server", path, 1 if rc is None else rc, problem, enc_dec))
    return problems + [r for r in runs if r]


def arguments():
    """The options every corpus test takes (see the usage above)."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin-dir", required=True)
    ap.add_argument("--pristine", required=True)
    ap.add_argument("--driver", required=True)
    ap.add_argument("--llama-src", required=True)
    ap.add_argument("--cache", required=True)
    return ap


def main():
    global A
    ap = arguments()
    ap.add_argument("--no-tools", action="store_true", help="the logits comparison only")
    ap.add_argument("--convert-only", action="store_true", help="only make sure the files are in the cache")
    ap.add_argument("--all-types", action="store_true", help="each family in F32, F16, BF16 and Q8_0")
    ap.add_argument("entries", nargs="*", help="FAMILY[:OUTTYPE,...] (default: every family, F32)")
    A = ap.parse_args()
    wanted = []
    for entry in A.entries or sorted(hf_tiny.FAMILIES):
        family, _, types = entry.partition(":")
        if family not in hf_tiny.FAMILIES:
            sys.exit(f"corpus_test: no family {family!r}")
        wanted += [(family, t) for t in (types or ("f32,f16,bf16,q8_0" if A.all_types else "f32")).split(",")]

    t0 = time.monotonic()
    files = corpus.ensure(A.llama_src, A.cache, wanted)
    print(f"corpus: {len(wanted)} files ready in {time.monotonic() - t0:.1f} s (cache {A.cache})", flush=True)
    if A.convert_only:
        bad = [str(v) for v in files.values() if isinstance(v, Exception)]
        print("\n".join(bad))
        return 1 if bad else 0
    failures = 0
    for family, outtype in wanted:
        path = files[(family, outtype)]
        label = f"{family}.{outtype}"
        if isinstance(path, Exception):
            failures += 1
            print(f"FAIL {label}: {path}", flush=True)
            continue
        t1 = time.monotonic()
        embed = family in hf_tiny.EMBEDDING_FAMILIES
        enc_dec = (family in hf_tiny.ENCODER_DECODER_FAMILIES or family in hf_tiny.UPSTREAM_FAILS
                   or family in hf_tiny.MEMORYLESS_FAMILIES)
        # the programs load every output type; the first of a family's types runs them
        tools = not A.no_tools and (family, outtype) == next(w for w in wanted if w[0] == family)
        problems = check_file(label, str(path), embed, tools, enc_dec, hf_tiny.UPSTREAM_FAILS.get(family))
        took = time.monotonic() - t1
        if problems:
            failures += 1
            print(f"FAIL {label} ({took:.1f} s):\n  " + "\n  ".join(problems), flush=True)
        else:
            print(f"ok   {label} ({took:.1f} s){' with the programs' if tools else ''}", flush=True)
    print(f"corpus: {len(wanted) - failures} of {len(wanted)} files pass in {time.monotonic() - t0:.1f} s")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

"""Vocabularies that llama-completion, llama-cli and llama-server must either
refuse at load with the loader's reason on a line, or tokenize to an end:
no signal, no hang.

    hostile_vocab_test.py --bin-dir DIR --vocab LLAMA-BPE.gguf --spm-vocab LLAMA-SPM.gguf

Each case is the tiny model (llm_mutants) with a vocabulary of one kind and
one fault, and a prompt that takes the tokenizer to the fault.
"""
import argparse
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import llm_model  # noqa: E402
import llm_mutants as lm  # noqa: E402
from gguf_writer import GGUFWriter as W  # noqa: E402
from hostile_models_test import free_port  # noqa: E402
from llm_model import ugm_fields  # noqa: E402
from llm_mutants import NODE_PAST, REPLACEMENT_PAST, charsmap, tokens_without, vocab_model as model  # noqa: E402
from cpu_only import cpu_only  # noqa: E402
from engine_threads import side_by_side  # noqa: E402

ADDS_EOS = "the vocabulary adds an EOS token after every text"
# llama-cli's and llama-server's line for an answer the chat parser does not take
NOT_TEXT = "The model produced output that does not match the expected"


def with_token(fields, text, kind):
    """The tokenizer fields with a token of this text and type added."""
    added = {"tokenizer.ggml.tokens": text, "tokenizer.ggml.token_type": kind, "tokenizer.ggml.scores": 0.0}
    return [(k, t, v + [added[k]] if k in added else v, e) for k, t, v, e in fields]


def cases(bpe, spm):
    """(label, file bytes, prompt, outcome, text the reason line holds); outcome "failed":
    llama-completion's own refusal after loading, which the other tools take."""
    rwkv = llm_model.rwkv_fields()
    ugm = ugm_fields()
    vocabs = dict(lm.vocabularies())
    yield "a UGM vocabulary", model(ugm), "Hello world", "loaded", ""
    yield "BPE merges as an i32 array", model(bpe, ("tokenizer.ggml.merges", W.ARRAY, [1, 2], W.INT32)), \
        "hi", "refused", "tokenizer.ggml.merges must be an array of str"
    yield "BPE merges as a string", model(bpe, ("tokenizer.ggml.merges", W.STRING, "a b")), \
        "hi", "refused", "tokenizer.ggml.merges must be an array of str"
    yield "UGM charsmap as an i32 array", model(ugm, ("tokenizer.ggml.precompiled_charsmap", W.ARRAY, [0] * 8, W.INT32)), \
        "hi", "refused", "tokenizer.ggml.precompiled_charsmap must be an array of i8 or u8"
    yield "suppressed tokens as a u8 array", model(bpe, ("tokenizer.ggml.suppress_tokens", W.ARRAY, [1, 2, 3], W.UINT8)), \
        "hi", "refused", "tokenizer.ggml.suppress_tokens must be an array of i32"
    three = [("tokenizer.ggml.model", W.STRING, "gpt2", None), ("tokenizer.ggml.pre", W.STRING, "default", None),
             ("tokenizer.ggml.tokens", W.ARRAY, [b"a", b"b", b"c"], W.STRING),
             ("tokenizer.ggml.token_type", W.ARRAY, [1, 1, 1], W.INT32),
             ("tokenizer.ggml.merges", W.ARRAY, [b"a b"], W.STRING)]
    yield "a BPE vocabulary of 3 tokens", model(three), "abc", "refused", "special token 11 "
    # a BPE vocabulary's default BOS and EOS id is 11: with 11 tokens it is one past the last
    eleven = three[:2] + [("tokenizer.ggml.tokens", W.ARRAY, [bytes([c]) for c in b"abcdefghijk"], W.STRING),
                          ("tokenizer.ggml.token_type", W.ARRAY, [1] * 11, W.INT32)] + three[4:]
    yield "a BPE vocabulary of 11 tokens (the default special id)", model(eleven), "abc", "refused", \
        "special token 11 (tokenizer.ggml.bos_token_id, or the default of a 'gpt2' vocabulary) lies past the 11 tokens"
    yield "BOS id past the list, default past it too", model(three, ("tokenizer.ggml.bos_token_id", W.UINT32, 7)), \
        "abc", "refused", "special token 11 "
    yield "SentencePiece without byte tokens", model(tokens_without(spm, lambda t, k: k == 6)), \
        "Hello \u2603", "loaded", ""
    yield "Gemma 4 without a BOS id", model(bpe, ("tokenizer.ggml.model", W.STRING, "gemma4"),
                                            drop=("tokenizer.ggml.bos_token_id",)), \
        "hi", "refused", "adds a BOS token to every text but has none"
    yield "WordPiece adding EOS without an EOS id (none by default)", model(
        vocabs["wpm"], ("tokenizer.ggml.add_eos_token", W.BOOL, True)), \
        "hi", "refused", "adds an EOS token to every text but has none"
    yield "UGM adding BOS without a BOS id", model(ugm, drop=("tokenizer.ggml.bos_token_id",)), \
        "hi", "refused", "adds a BOS token to every text but has none"
    yield "a pre-tokenizer that keeps spaces", model(bpe, ("tokenizer.ggml.pre", W.STRING, "whitespace")), \
        "Hello  world, and  more", "loaded", ""
    yield "tokenizer model none", model(rwkv, ("tokenizer.ggml.model", W.STRING, "none")), \
        "hi", "refused", "tokenizer.ggml.model is 'none': the model has no vocabulary"
    yield "a vocabulary that adds EOS", model(bpe, ("tokenizer.ggml.add_eos_token", W.BOOL, True)), \
        "hi", "failed", ADDS_EOS
    yield "RWKV without a newline token", model(tokens_without(rwkv, lambda t, k: t == b"\\x0a")), \
        "hi", "refused", "the RWKV vocabulary has no token for a newline"
    yield "RWKV: a byte that starts only longer tokens", model(tokens_without(rwkv, lambda t, k: t == b"\\x68")), \
        "hx hello", "ended", ""
    yield "RWKV with a 64 KiB token", model(with_token(rwkv, b"H" * 65536, 1)), "Hello", "ended", ""
    plamo = vocabs["plamo2"]
    yield "PLaMo-2 with a 64 KiB token", model(plamo, ("tokenizer.ggml.tokens", W.ARRAY, llm_model.vocab_field(
        plamo, "tokenizer.ggml.tokens")[:-1] + [b"H" * 65536], W.STRING)), \
        "hi", "refused", "the suffixes of the PLaMo-2 tokens up to token 262 (of 65536 bytes) take over 1 GiB"
    wpm = vocabs["wpm"]
    yield "WordPiece with a byte token", model(with_token(wpm, b"<0x41>", 6)), "hello world", "loaded", ""
    yield "UGM charsmap: a node past its array", model(ugm, charsmap(NODE_PAST, b"x\0")), \
        "Hello world", "loaded", ""
    yield "UGM charsmap: a replacement past its end", model(ugm, charsmap(REPLACEMENT_PAST, b"x\0")), \
        "Hello world", "loaded", ""


ARGS = ["-n", "4", "--temp", "0", "-c", "256", "-t", "2"]


def run(program, path, prompt, extra=()):
    return lm.run_completion(program, path, timeout=120, args=["-p", prompt] + ARGS + list(extra))


def server(program, path, prompt):
    """(outcome, line) of llama-server on the model: "loaded" once it answered
    one completion request and ended on SIGTERM, else as run_completion."""
    port = free_port()
    p = subprocess.Popen(["prlimit", f"--as={4 << 30}", "--", program, "-m", path, "--host", "127.0.0.1",
                          "--port", str(port), "-c", "256", "-t", "2", "-np", "1"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                         env=cpu_only(), start_new_session=True)
    url = f"http://127.0.0.1:{port}"
    answer = None
    deadline = time.monotonic() + 120
    try:
        while p.poll() is None and time.monotonic() < deadline and answer is None:
            try:
                with urllib.request.urlopen(url + "/health", timeout=5) as r:
                    ready = r.status == 200
            except (urllib.error.URLError, OSError):
                ready = False
            if not ready:
                time.sleep(0.2)
                continue
            body = json.dumps({"prompt": prompt, "n_predict": 4, "temperature": 0}).encode()
            req = urllib.request.Request(url + "/completion", body, {"Content-Type": "application/json"})
            try:
                with urllib.request.urlopen(req, timeout=60) as r:
                    answer = (r.status, json.loads(r.read()))
            except urllib.error.HTTPError as e:
                answer = (e.code, e.read().decode("utf-8", "replace"))
            except OSError as e:  # the connection ended without an answer
                answer = (None, str(e))
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
        _, err = p.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        p.communicate()
        return "hang", ""
    lines = err.decode("utf-8", "replace").splitlines()
    errors = [m.group(2) for m in map(lm.LOG_LINE.match, lines) if m and m.group(1) == "E"]
    if p.returncode < 0 and p.returncode != -signal.SIGTERM:
        return f"signal {signal.Signals(-p.returncode).name}", lines[-1] if lines else ""
    if answer is not None:
        return ("loaded", "") if answer[0] == 200 and "content" in answer[1] else ("failed", str(answer))
    if any(l.startswith(lm.LOAD_FAILED) for l in errors):
        return "refused", errors[0]
    return "refused without a reason", lines[-1] if lines else ""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin-dir", required=True)
    ap.add_argument("--vocab", required=True, help="the llama-bpe vocabulary of the pinned tree")
    ap.add_argument("--spm-vocab", required=True, help="the llama-spm vocabulary of the pinned tree")
    ap.add_argument("--only", default="", help="only the cases whose label holds this text")
    a = ap.parse_args()
    bpe, spm = llm_model._read_vocab(a.vocab), llm_model._read_vocab(a.spm_vocab)
    tools = [(name, os.path.join(a.bin_dir, name)) for name in ("llama-completion", "llama-cli", "llama-server")]
    failures = []

    def one(case):
        """(label, tool, outcome, line, ok) of each tool on the case's vocabulary."""
        label, data, prompt, want, reason = case
        results = []
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "model.gguf")
            with open(path, "wb") as f:
                f.write(data)
            for name, program in tools:
                # the completion tool's own refusal is its alone: the others take such a vocabulary
                expect = ("loaded", "") if want == "failed" and name != "llama-completion" else (want, reason)
                if name == "llama-server":
                    outcome, line = server(program, path, prompt)
                else:
                    outcome, line = run(program, path, prompt, ["-no-cnv"] if name == "llama-completion" else [])
                # "ended": loaded, or failed after loading with a line (the random model's answer of raw
                # RWKV bytes need not be text the chat parser takes)
                if expect[0] == "ended":
                    ok = outcome == "loaded" or (outcome == "failed" and NOT_TEXT in line)
                else:
                    ok = outcome == expect[0] and expect[1] in line
                results.append((label, name, outcome, line, ok))
        return results

    for results in side_by_side(one, [c for c in cases(bpe, spm) if a.only in c[0]]):
        for label, name, outcome, line, ok in results:
            print(("ok  " if ok else "FAIL") + f" {label}, {name}: {outcome}: {line}", flush=True)
            if not ok:
                failures.append(f"{label} ({name})")
    return llm_model.verdict(failures)


if __name__ == "__main__":
    sys.exit(main())

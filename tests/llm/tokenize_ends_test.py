"""Tokenizing any text ends, with the tokens it should give:

- llama-server answers /tokenize and /completion of 50,000 spaces, letters or
  digits through the real vocabularies whose pre-tokenizers split with an
  expression (deepseek-llm, aquila, gpt-neox, deepseek-coder), and the pieces
  it returns put the text back together;
- a code point past U+10FFFF (bytes F4 90 80 80) is a failed tokenize with a
  line and a failure status in llama-completion and llama-cli, and a client
  error in llama-server, which goes on serving; a SentencePiece vocabulary
  (byte tokens) still tokenizes it, as upstream does;
- WordPiece gives the tokens of an independent WordPiece of the same vocabulary.

    tokenize_ends_test.py --bin-dir DIR --models-dir PINNED_TREE/models
"""
import argparse
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unicodedata
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import llm_model  # noqa: E402
import llm_mutants as lm  # noqa: E402
from gguf_writer import GGUFWriter as W  # noqa: E402
from hostile_models_test import free_port  # noqa: E402

RUN = 50000
# (vocabulary of the pinned tree, the text of one long run): each ended std::regex's recursion
LONG_RUNS = [("deepseek-llm", " " * RUN), ("aquila", "7" * RUN), ("gpt-neox", "7" * RUN),
             ("deepseek-coder", "x" * RUN)]
PAST_UNICODE = "hello \udcf4\udc90\udc80\udc80 world"  # bytes F4 90 80 80 through os.fsencode
PAST_UNICODE_BYTES = os.fsencode(PAST_UNICODE)
CANNOT_TOKENIZE = "past U+10FFFF"  # in the library's line and in the error the tools show


class Server:
    """llama-server on a model, on a free loopback port, ended by SIGTERM; extra: more options. Its
    standard error is read as it comes (a server that logs more than a pipe holds goes on serving),
    and its end kept."""

    ERR_KEPT = 1 << 20

    def __init__(self, program, path, extra=()):
        self.port = free_port()
        self.p = subprocess.Popen(
            ["prlimit", f"--as={4 << 30}", "--", program, "-m", path, "--host", "127.0.0.1", "--port",
             str(self.port), "-c", "512", "-t", "1", "-np", "1"] + list(extra),
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
            env=dict(os.environ, GGML_VK_VISIBLE_DEVICES=""), start_new_session=True)
        self._err = bytearray()
        self._reader = threading.Thread(target=self._read_err, daemon=True)
        self._reader.start()
        deadline = time.monotonic() + 120
        while self.p.poll() is None and time.monotonic() < deadline:
            if self.get("/health")[0] == 200:
                return
            time.sleep(0.2)
        self.stop()
        raise RuntimeError(f"llama-server did not become ready: {self.err[-2000:]}")

    def request(self, path, body=None, timeout=120):
        """(status, body text) of one request; status None when the connection ended without one."""
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", body,
                                     {"Content-Type": "application/json"} if body is not None else {})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return r.status, r.read().decode("utf-8", "replace")
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode("utf-8", "replace")
        except OSError as e:
            return None, str(e)

    def get(self, path):
        return self.request(path, timeout=5)

    def post(self, path, obj):
        return self.request(path, json.dumps(obj).encode())

    def _read_err(self):
        for chunk in iter(lambda: self.p.stderr.read1(1 << 16), b""):
            self._err += chunk
            del self._err[:-self.ERR_KEPT]

    def stop(self):
        """The status the server ended with (a negative one for a signal)."""
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
        try:
            self.p.wait(timeout=60)
        except subprocess.TimeoutExpired:
            os.killpg(self.p.pid, signal.SIGKILL)
            self.p.wait()
        self._reader.join()
        self.p.stderr.close()
        self.err = self._err.decode("utf-8", "replace")
        return self.p.returncode


def check_long_runs(bin_dir, models_dir, tmp, failures):
    for name, text in LONG_RUNS:
        path = os.path.join(tmp, f"{name}.gguf")
        with open(path, "wb") as f:
            f.write(lm.vocab_model(llm_model._read_vocab(os.path.join(models_dir, f"ggml-vocab-{name}.gguf"))))
        server = Server(os.path.join(bin_dir, "llama-server"), path)
        try:
            status, body = server.post("/tokenize", {"content": text, "with_pieces": True})
            pieces = json.loads(body)["tokens"] if status == 200 else []
            back = "".join(p["piece"] for p in pieces if isinstance(p["piece"], str))
            ok = status == 200 and back == text
            print(("ok  " if ok else "FAIL") + f" {name}: /tokenize of {RUN} x {text[0]!r}: {status}, "
                  f"{len(pieces)} tokens, the pieces {'give' if back == text else 'do not give'} the text", flush=True)
            if not ok:
                failures.append(f"{name} /tokenize")
            # 512 tokens of context: the prompt is refused as too long, or answered; the server lives on
            status, body = server.post("/completion", {"prompt": text, "n_predict": 1, "temperature": 0})
            alive = server.get("/health")[0] == 200
            ok = status in (200, 400) and alive
            print(("ok  " if ok else "FAIL") + f" {name}: /completion: {status}, server alive: {alive}", flush=True)
            if not ok:
                failures.append(f"{name} /completion ({status}: {body[:200]})")
        finally:
            rc = server.stop()
        if rc < 0 and rc != -signal.SIGTERM:
            failures.append(f"{name}: llama-server ended by signal {-rc}")


def check_past_unicode(bin_dir, vocabs, tmp, failures):
    path = os.path.join(tmp, "bpe.gguf")
    with open(path, "wb") as f:
        f.write(lm.vocab_model(vocabs["bpe"]))
    # the command-line tools: a failure status and a line that says the text cannot be tokenized
    args = ["-p", PAST_UNICODE, "-n", "4", "--temp", "0", "-c", "256", "-t", "1"]
    for tool, extra in (("llama-completion", ["-no-cnv"]), ("llama-cli", [])):
        outcome, line = lm.run_completion(os.path.join(bin_dir, tool), path, timeout=120, args=args + extra)
        ok = outcome == "failed" and CANNOT_TOKENIZE in line
        print(("ok  " if ok else "FAIL") + f" {tool}, BPE, a code point past U+10FFFF: {outcome}: {line}", flush=True)
        if not ok:
            failures.append(f"{tool}: past U+10FFFF")
    # a SentencePiece vocabulary spells the bytes with its byte tokens, as upstream does
    spm_path = os.path.join(tmp, "spm.gguf")
    with open(spm_path, "wb") as f:
        f.write(lm.vocab_model(vocabs["spm"]))
    outcome, line = lm.run_completion(os.path.join(bin_dir, "llama-completion"), spm_path, timeout=120,
                                      args=args + ["-no-cnv"])
    print(("ok  " if outcome == "loaded" else "FAIL") + f" llama-completion, SentencePiece: {outcome}: {line}",
          flush=True)
    if outcome != "loaded":
        failures.append("llama-completion, SentencePiece: past U+10FFFF")
    # the server: the raw bytes in the JSON text are the client's fault, and it serves the next request
    server = Server(os.path.join(bin_dir, "llama-server"), path)
    try:
        for endpoint, key in (("/tokenize", "content"), ("/completion", "prompt")):
            body = b'{"%s": "%s", "n_predict": 1}' % (key.encode(), PAST_UNICODE_BYTES)
            status, text = server.request(endpoint, body)
            alive = server.get("/health")[0] == 200
            ok = status == 400 and alive
            print(("ok  " if ok else "FAIL") + f" llama-server {endpoint}, a code point past U+10FFFF: {status}: "
                  f"{text[:160]}; alive: {alive}", flush=True)
            if not ok:
                failures.append(f"llama-server {endpoint}: past U+10FFFF ({status})")
    finally:
        rc = server.stop()
    if rc < 0 and rc != -signal.SIGTERM:
        failures.append(f"llama-server ended by signal {-rc}")


# A WordPiece vocabulary whose longest matches take 1 to 6 bytes, and texts that reach each length,
# a word no token starts (the unknown token) and punctuation split from words; two tokens longer
# than any of a real vocabulary (83 and 66 bytes), and tokens of exactly 64 and 65 bytes, the
# longest text looked up whole and the shortest kept with the long ones, at the start of a word
# ("\u2581" is 3 bytes) and after it.
WPM_TOKENS = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]", "\u2581hello", "\u2581hel", "\u2581h", "\u2581", "lo",
              "l", "o", "\u2581world", "\u2581wor", "ld", "d", "x", "xx", "xxx", "i", "\u2581,", "\u2581!", "\u2581x",
              "\u2581" + "x" * 80, "x" * 66,
              "\u2581" + "y" * 61, "\u2581" + "y" * 62, "y" * 64, "y" * 65, "\u2581y", "y"]
# "hell", "worl" and 79 x stop inside a longer token: the longest match is a shorter one. 61 and 62
# y are the 64- and 65-byte tokens whole; 126 and 127 y those tokens after the 65-byte one.
WPM_TEXTS = ["hello world", "Hello, World!", "hi", "helo wor", "xxxxxxx", "hellox xx", "zebra hello", "h,i",
             "hell worl", "hellhello", "x" * 79, "x" * 80, "x" * 150,
             "y" * 60, "y" * 61, "y" * 62, "y" * 63, "y" * 125, "y" * 126, "y" * 127, "y" * 128]


def wordpiece(tokens, text):
    """Token ids of text by WordPiece as BERT's basic tokenizer and greedy longest match do it: lower
    case, words split at whitespace and punctuation, each word with the SentencePiece space before it,
    the unknown token for a word that a piece of it cannot start."""
    ids = {t: i for i, t in enumerate(tokens)}
    words, cur = [], ""
    for ch in unicodedata.normalize("NFD", text):
        if ch.isspace():
            words, cur = (words + [cur] if cur else words), ""
        elif unicodedata.category(ch).startswith("P"):
            words, cur = words + ([cur] if cur else []) + [ch.lower()], ""
        else:
            cur += ch.lower()
    words += [cur] if cur else []
    out = []
    for word in words:
        word = "\u2581" + word
        i, pieces = 0, []
        while i < len(word):
            match = next((j for j in range(len(word), i, -1) if word[i:j] in ids), None)
            if match is None:
                pieces = [ids["[UNK]"]]
                break
            pieces.append(ids[word[i:match]])
            i = match
        out += pieces
    return out


def check_wordpiece(bin_dir, tmp, failures):
    fields = lm._fields("bert", WPM_TOKENS, [3, 2, 3, 3, 3] + [1] * (len(WPM_TOKENS) - 5), ids=(
        ("padding", 0), ("unknown", 1), ("bos", 2), ("seperator", 3), ("mask", 4)))
    path = os.path.join(tmp, "wpm.gguf")
    with open(path, "wb") as f:
        f.write(lm.vocab_model(fields))
    for text in WPM_TEXTS:
        want = wordpiece(WPM_TOKENS, text)
        try:
            r = subprocess.run([os.path.join(bin_dir, "llama-tokenize"), "-m", path, "-p", text, "--ids", "--no-bos",
                                "--log-disable"], capture_output=True, timeout=30,
                               env=dict(os.environ, GGML_VK_VISIBLE_DEVICES=""))
            got = json.loads(r.stdout.decode().strip().splitlines()[-1]) if r.returncode == 0 else r.returncode
        except subprocess.TimeoutExpired:
            got = "no end in 30 s"
        ok = got == want
        print(("ok  " if ok else "FAIL") + f" WordPiece {text!r}: {got}, want {want}", flush=True)
        if not ok:
            failures.append(f"WordPiece {text!r}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin-dir", required=True)
    ap.add_argument("--models-dir", required=True, help="models/ of the pinned tree")
    ap.add_argument("--only", choices=("wordpiece", "unicode", "runs"), help="only this part")
    a = ap.parse_args()
    failures = []
    vocabs = dict(lm.vocabularies())
    with tempfile.TemporaryDirectory() as tmp:
        if a.only in (None, "wordpiece"):
            check_wordpiece(a.bin_dir, tmp, failures)
        if a.only in (None, "unicode"):
            check_past_unicode(a.bin_dir, vocabs, tmp, failures)
        if a.only in (None, "runs"):
            check_long_runs(a.bin_dir, a.models_dir, tmp, failures)
    return llm_model.verdict(failures)


if __name__ == "__main__":
    sys.exit(main())

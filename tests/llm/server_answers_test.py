"""llama-server's answers where the model's output or pooling is not what an
endpoint expects:

- /v1/embeddings and /embeddings on a reranker (a BERT whose pooling is
  'rank', started with --reranking) are the client's error (400, an
  OpenAI-style error), the same for the same request each time; /rerank
  still answers;
- a completion without a chat format whose sampled bytes are not UTF-8 (a
  byte-level vocabulary, token 195 is the byte 0xC3, made likely by a logit
  bias) answers its text with U+FFFD for those bytes, whole and streamed,
  through /completion and /v1/completions.

    server_answers_test.py --bin-dir DIR --maker LLM_MODEL_MAKER
"""
import argparse
import json
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import llm_archs as la  # noqa: E402
import llm_model  # noqa: E402
import llm_mutants as lm  # noqa: E402
from gguf_writer import GGUFWriter as W  # noqa: E402
from tokenize_ends_test import Server  # noqa: E402

RANK = 4  # LLAMA_POOLING_TYPE_RANK
C3 = 195  # the byte-level vocabulary's token of the byte 0xC3, which alone or twice is not UTF-8
NOT_UTF8 = {"prompt": "x", "n_predict": 2, "logit_bias": [[C3, 100]], "temperature": 0}

failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


def replacement_text(text):
    """Text of U+FFFD only, at least one."""
    return isinstance(text, str) and text != "" and set(text) == {"\ufffd"}


def streamed(server, path, body):
    """(status, the events' texts joined, the events that are errors) of a streamed request."""
    status, raw = server.post(path, dict(body, stream=True))
    texts, errors = [], []
    for line in raw.splitlines():
        if not line.startswith("data: ") or line == "data: [DONE]":
            continue
        event = json.loads(line[len("data: "):])
        if "error" in event:
            errors.append(event)
        elif "choices" in event:
            texts.append(event["choices"][0].get("text") or "")
        else:
            texts.append(event.get("content", ""))
    return status, "".join(texts), errors


def check_reranker(bin_dir, maker, tmp):
    path = os.path.join(tmp, "rerank.gguf")
    keys = la.with_kv(la.base_keys("bert"), "bert.pooling_type", W.UINT32, RANK).to_bytes()
    made = la.make(maker, keys, path)
    check(made == "made", f"a tiny BERT reranker: {made}")
    server = Server(os.path.join(bin_dir, "llama-server"), path, ["--reranking"])
    try:
        for endpoint, body in (("/v1/embeddings", {"input": "hello world"}), ("/embeddings", {"content": "hello"})):
            answers = [server.post(endpoint, body) for _ in range(3)]
            status, text = answers[0]
            try:
                error = json.loads(text)["error"]
            except (ValueError, KeyError, TypeError):
                error = {}
            check(status == 400 and error.get("type") == "invalid_request_error" and "'rank'" in error.get("message", "")
                  and all(a == answers[0] for a in answers),
                  f"{endpoint} on a reranker, 3 times: {[a[0] for a in answers]} {text[:200]}")
        status, text = server.post("/rerank", {"query": "hello", "documents": ["hello", "world"]})
        check(status == 200 and len(json.loads(text).get("results", [])) == 2, f"/rerank after: {status} {text[:200]}")
    finally:
        server.stop()


def check_not_utf8(bin_dir, tmp):
    path = os.path.join(tmp, "bytes.gguf")
    with open(path, "wb") as f:
        f.write(lm.vocab_model(dict(lm.vocabularies())["bpe"]))
    server = Server(os.path.join(bin_dir, "llama-server"), path)
    try:
        status, text = server.post("/completion", NOT_UTF8)
        answer = json.loads(text) if status == 200 else {}
        check(status == 200 and replacement_text(answer.get("content")) and answer.get("tokens_predicted") == 2,
              f"/completion of bytes that are not UTF-8: {status} {text[:200]}")
        status, text = server.post("/v1/completions", NOT_UTF8)
        answer = json.loads(text) if status == 200 else {}
        check(status == 200 and replacement_text(answer.get("choices", [{}])[0].get("text")),
              f"/v1/completions of bytes that are not UTF-8: {status} {text[:200]}")
        for endpoint in ("/completion", "/v1/completions"):
            status, joined, errors = streamed(server, endpoint, NOT_UTF8)
            check(status == 200 and not errors and replacement_text(joined),
                  f"{endpoint}, streamed: {status} {joined!r} {errors[:1]}")
    finally:
        server.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin-dir", required=True)
    ap.add_argument("--maker", required=True)
    a = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        check_reranker(a.bin_dir, a.maker, tmp)
        check_not_utf8(a.bin_dir, tmp)
    return llm_model.verdict(failures)


if __name__ == "__main__":
    sys.exit(main())

"""llama-server's answers where the model's output or pooling is not what an
endpoint expects:

- /v1/embeddings and /embeddings on a reranker (a BERT whose pooling is
  'rank', started with --reranking) are the client's error (400, an
  OpenAI-style error), the same for the same request each time; /rerank
  still answers;
- a completion or a chat whose sampled bytes are not UTF-8 (a byte-level
  vocabulary, token 195 is the byte 0xC3, made likely by a logit bias)
  answers its text with U+FFFD for those bytes, whole and streamed, through
  /completion, /v1/completions and /v1/chat/completions;
- text held back while it might start a stop word (the model writes '@'
  only, the stop word is "@Z") is streamed before the event that ends the
  stream, and the event with that text carries the probabilities of its
  tokens, each with its own text, and no other event does, through each of
  the three endpoints; for any bytes the model samples, each event's text
  is that of the tokens whose probabilities it carries, every token's once.

    server_answers_test.py --bin-dir DIR --maker LLM_MODEL_MAKER
"""
import argparse
import codecs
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
AT = 64  # its token of '@'
NOT_UTF8 = {"prompt": "x", "n_predict": 2, "logit_bias": [[C3, 100]], "temperature": 0}
CHAT = {"messages": [{"role": "user", "content": "x"}]}
NOT_UTF8_CHAT = dict(CHAT, max_tokens=3, logit_bias=[[C3, 100]], temperature=0)
# four tokens of '@', each a possible start of the stop word: all held back until the end
HELD = {"logit_bias": [[AT, 100]], "temperature": 0, "stop": ["@Z"]}

failures = []

# each byte that is not part of a UTF-8 sequence as one U+FFFD, as llama-server answers it
codecs.register_error("each_byte", lambda e: ("\ufffd", e.start + 1))


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


def replacement_text(text):
    """Text of U+FFFD only, at least one."""
    return isinstance(text, str) and text != "" and set(text) == {"\ufffd"}


def event_bytes(event):
    """The bytes of the tokens whose probabilities an event carries."""
    if "choices" not in event:
        entries = event.get("completion_probabilities") or []
    else:
        choice = (event["choices"] or [{}])[0]
        entries = (choice.get("logprobs") or {}).get("content") or []
    return b"".join(bytes(p["bytes"]) for p in entries)


def event_parts(event):
    """(text, whether it ends the stream, the token texts of its probabilities or None) of one event
    of /completion, /v1/completions or /v1/chat/completions."""
    if "choices" not in event:
        probs = event.get("completion_probabilities")
        return event.get("content", ""), event.get("stop") is True, None if probs is None else [p["token"] for p in probs]
    if not event["choices"]:  # the usage of a chat
        return "", True, None
    choice = event["choices"][0]
    text = choice["delta"].get("content") if "delta" in choice else choice.get("text")
    logprobs = choice.get("logprobs")
    tokens = None if logprobs is None else [p["token"] for p in logprobs["content"]]
    return text or "", choice.get("finish_reason") is not None, tokens


def stream_events(server, path, body):
    """(status, the events, the events that are errors) of a streamed request."""
    status, raw = server.post(path, dict(body, stream=True))
    events, errors = [], []
    for line in raw.splitlines():
        if not line.startswith("data: ") or line == "data: [DONE]":
            continue
        event = json.loads(line[len("data: "):])
        (errors if "error" in event else events).append(event)
    return status, events, errors


def streamed(server, path, body):
    """(status, the text a client reads: that of the events before the one that ends the stream,
    the events that are errors) of a streamed request."""
    status, events, errors = stream_events(server, path, body)
    texts = []
    for event in events:
        text, ends, _ = event_parts(event)
        if ends:
            break
        texts.append(text)
    return status, "".join(texts), errors


def answer_text(path, answer):
    if path == "/completion":
        return answer.get("content")
    choice = answer.get("choices", [{}])[0]
    return choice["message"].get("content") if "message" in choice else choice.get("text")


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


def check_not_utf8(server):
    status, text = server.post("/completion", NOT_UTF8)
    answer = json.loads(text) if status == 200 else {}
    check(status == 200 and replacement_text(answer.get("content")) and answer.get("tokens_predicted") == 2,
          f"/completion of bytes that are not UTF-8: {status} {text[:200]}")
    status, text = server.post("/v1/completions", NOT_UTF8)
    answer = json.loads(text) if status == 200 else {}
    check(status == 200 and replacement_text(answer.get("choices", [{}])[0].get("text")),
          f"/v1/completions of bytes that are not UTF-8: {status} {text[:200]}")
    status, text = server.post("/v1/chat/completions", NOT_UTF8_CHAT)
    answer = json.loads(text) if status == 200 else {}
    check(status == 200 and replacement_text(answer_text("/v1/chat/completions", answer)),
          f"/v1/chat/completions of bytes that are not UTF-8: {status} {text[:200]}")
    for endpoint, body in (("/completion", NOT_UTF8), ("/v1/completions", NOT_UTF8),
                           ("/v1/chat/completions", NOT_UTF8_CHAT)):
        status, joined, errors = streamed(server, endpoint, body)
        check(status == 200 and not errors and replacement_text(joined),
              f"{endpoint}, streamed: {status} {joined!r} {errors[:1]}")


def check_held_back(server):
    cases = (  # endpoint, request with probabilities of the sampled tokens asked for
        ("/completion", dict(HELD, prompt="x", n_predict=4, n_probs=2)),
        ("/v1/completions", dict(HELD, prompt="x", max_tokens=4, logprobs=2)),
        ("/v1/chat/completions", dict(HELD, **CHAT, max_tokens=4, logprobs=True, top_logprobs=2)),
    )
    for endpoint, body in cases:
        status, text = server.post(endpoint, body)
        whole = answer_text(endpoint, json.loads(text)) if status == 200 else None
        check(whole == "@@@@", f"{endpoint} of four '@' and the stop word '@Z': {status} {text[:200]}")
        status, events, errors = stream_events(server, endpoint, body)
        parts = [event_parts(e) for e in events]
        ends = [i for i, (_, end, _) in enumerate(parts) if end]
        read = "".join(t for t, _, _ in parts[:ends[0]]) if ends else None
        check(status == 200 and not errors and read == "@@@@" and all(t == "" for t, _, _ in parts[ends[0]:]),
              f"{endpoint}, streamed: the held text before the event that ends the stream: {status} {read!r} "
              f"{[(t, end) for t, end, _ in parts]} {errors[:1]}")
        with_text = [(t, toks) for t, _, toks in parts if t]
        check(with_text and all(toks is not None and "".join(toks) == t for t, toks in with_text)
              and [x for _, _, toks in parts for x in toks or ()] == ["@"] * 4,
              f"{endpoint}, streamed: the event with the text carries the probabilities of its four tokens: "
              f"{[(t, toks) for t, _, toks in parts]}")


def check_sampled_bytes(server):
    """Any bytes the model samples (temperature 1 over a byte-level vocabulary): each event with text
    carries the probabilities of the tokens whose bytes make that text, before the event that ends,
    and every sampled token's probabilities come once (on /completion its id too)."""
    for seed in range(3):
        for endpoint, body in (("/completion", {"prompt": "hi", "n_predict": 12, "n_probs": 1}),
                               ("/v1/completions", {"prompt": "hi", "max_tokens": 12, "logprobs": 1}),
                               ("/v1/chat/completions", dict(CHAT, max_tokens=12, logprobs=True, top_logprobs=1))):
            status, events, errors = stream_events(server, endpoint, dict(body, seed=seed, temperature=1.0))
            texts, wrong, n_probs, n_ids, predicted = [], [], 0, 0, None
            for event in events:
                text, ends, tokens = event_parts(event)
                predicted = event.get("timings", {}).get("predicted_n", predicted)
                if ends:
                    break
                texts.append(text)
                n_probs += len(tokens or ())
                n_ids += len(event.get("tokens") or ())
                # the bytes of its tokens are its text; where that is all UTF-8, so are their texts
                # (a character split over byte tokens goes with its last token)
                if (event_bytes(event).decode("utf-8", "each_byte") != text
                        or ("\ufffd" not in text and "".join(tokens or ()) != text)):
                    wrong.append((text, tokens, event_bytes(event)))
            check(status == 200 and not errors and "".join(texts) and not wrong and n_probs == predicted
                  and (endpoint != "/completion" or n_ids == predicted),
                  f"{endpoint}, streamed, seed {seed}: each event's text is that of its tokens' probabilities, "
                  f"each token's once (and its id): {status} {''.join(texts)!r} {wrong[:3]} {n_probs} and {n_ids} "
                  f"of {predicted} {errors[:1]}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin-dir", required=True)
    ap.add_argument("--maker", required=True)
    a = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        check_reranker(a.bin_dir, a.maker, tmp)
        path = os.path.join(tmp, "bytes.gguf")
        with open(path, "wb") as f:
            f.write(lm.vocab_model(dict(lm.vocabularies())["bpe"]))
        server = Server(os.path.join(a.bin_dir, "llama-server"), path)
        try:
            for check_answers in (check_not_utf8, check_held_back, check_sampled_bytes):
                check_answers(server)
        finally:
            server.stop()
    return llm_model.verdict(failures)


if __name__ == "__main__":
    sys.exit(main())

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
  is that of the tokens whose probabilities it carries, every token's once;
- bytes that are not UTF-8 read by the Unicode Standard's rule (one U+FFFD
  for each maximal ill-formed subpart, as Python's 'replace' reads them:
  overlong forms, surrogates and code points past U+10FFFF included), the
  same whole and streamed on each endpoint, on a model that writes one
  fixed sequence of byte tokens (each token's only successor);
- probabilities: one entry for each token, with its own bytes (a part of a
  character too) and its text (those bytes read by the same rule), the same
  whole and streamed, up to an unfinished character at the end;
- a keep-alive client's connection serves its next request after a streamed
  answer as after a whole one (the server keeps what its Keep-Alive promises);
- /tokenize and /detokenize refuse ids outside the vocabulary, content that is
  neither text nor ids and flags that are not booleans with 400 and a reason
  of the server's own, and answer what is valid (-0 and 5.0 as 0 and 5);
- an integer parameter its field cannot hold (n_predict, max_tokens, top_k,
  n_probs, top_logprobs, n_keep, n_discard, id_slot, top_n ...) is refused
  with 400 naming the value as sent, never wrapped; the values at the ends of
  each range are served, and a fraction by its whole part (-1.5 as -1);
- the integers inside a request's fields, by the same rule, as a table of each
  field and kind of value (in range, at the ends, past int32 and int64,
  2^53+1, a whole and a fractional float, a string, null) beside what the
  release answered: logit_bias's ids (pairs and keys), a prompt's ids on each
  endpoint, chat_format, a JSON schema's counts, grammar triggers, the
  Anthropic thinking budget, lora ids (also POST /lora-adapters) on a server
  with one adapter and on one with none, an embedding's ids, embd_normalize
  and the built-in tools' line numbers; what the release would wrap into
  another token, format, adapter, norm, count or line is refused naming the
  field and the value, what it serves is served as it serves it;
- a seed is any number: the same stream as its value modulo 2^32 (a fraction's
  whole part; -1 and each value that leaves 2^32 - 1 random), so 4294967303
  samples what 7 samples;
- a number past what a double holds (1e400, -1e400), in any member of a body
  on any endpoint, is the client's error: 400 naming it, the server serving;
- a stop word that ends a whole answer takes its tokens' probability entries
  with it, as in a stream: one entry for each token of the text left;
- n_probs past the vocabulary's size asks for the whole vocabulary: each
  token's probabilities are at most the vocabulary's, and the request's
  settings say so;
- a request body is read whole whatever its shape: an object of 100,000 keys
  (in chat_template_kwargs, or as parameters the server does not know, with a
  known one after them and a key given twice) is answered as its few keys
  would be; arrays and objects nested up to the bound (512 levels: in
  chat_template_kwargs, a tool's parameters, a message's content, an unknown
  parameter) are answered, one level more is refused with 400 naming the
  bound, and 100,000 levels too, the server going on serving.

    server_answers_test.py --bin-dir DIR --maker LLM_MODEL_MAKER
"""
import argparse
import codecs
import http.client
import json
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import llm_archs as la  # noqa: E402
import llm_model  # noqa: E402
import llm_mutants as lm  # noqa: E402
import numpy as np  # noqa: E402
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

# The chain model's output: after '\n' (the last token of PROMPT and of a chat's prompt under the tiny
# model's template) it writes these byte tokens in turn (each token's only successor), then its end.
NL = 10
CHAIN = [ord("a"), 0xE2, 0x82, 0xAC,  # a 3-token character
         0xE3, 0x83, ord("A"),  # a cut-off character: one U+FFFD, then 'A'
         0xC0, 0x84,  # an overlong pair
         0xED, 0xA0, 0x85,  # a surrogate
         0xF4, 0x90, 0x86, 0x87, 0xF5, 0x88, 0x89, 0x8A,  # past U+10FFFF
         0xE0, 0x8B, 0x8C, 0xF0, 0x8D, 0x8E, 0x8F,  # overlong triple and quadruple
         0xC2, 0x80, ord("B"),  # U+0080
         0xC5, 0xC6, 0xC7, 0xC8]  # lead bytes to the end, the last one cut off
PROMPT = "x\n"

failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


def replacement_text(text):
    """Text of U+FFFD only, at least one."""
    return isinstance(text, str) and text != "" and set(text) == {"\ufffd"}


def read(data):
    """Bytes as the Unicode Standard reads them: one U+FFFD for each maximal ill-formed subpart."""
    return bytes(data).decode("utf-8", "replace")


def probs_entries(answer):
    """The probability entries of an answer or an event, each as (its text, its bytes, the text and bytes
    of its first top entry)."""
    if "choices" not in answer:
        entries = answer.get("completion_probabilities") or []
    else:
        choice = (answer["choices"] or [{}])[0]
        entries = (choice.get("logprobs") or {}).get("content") or []
    out = []
    for p in entries:
        top = (p.get("top_logprobs") or p.get("top_probs") or [{}])[0]
        out.append((p["token"], bytes(p["bytes"]), top.get("token"), bytes(top.get("bytes") or b"")))
    return out


def event_bytes(event):
    """The bytes of the tokens whose probabilities an event carries."""
    return b"".join(b for _, b, _, _ in probs_entries(event))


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
        for top_n, want in ((None, 2), (1, 1), (0, 0), (-1, None), (4294967297, None)):
            body = {"query": "hello", "documents": ["hello", "world"]}
            status, text = server.post("/rerank", body if top_n is None else dict(body, top_n=top_n))
            message = error_message(text) or ""
            check((status == 200 and len(json.loads(text).get("results", [])) == want) if want is not None
                  else (status == 400 and "'top_n'" in message and f"got {top_n}" in message),
                  f"/rerank after, top_n {top_n}: {want} results or refused naming it: {status} {text[:200]}")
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
                # the bytes of its tokens are its text, and each token's text is its own bytes
                if (read(event_bytes(event)) != text
                        or any(t != read(b) for t, b, _, _ in probs_entries(event))):
                    wrong.append((text, tokens, event_bytes(event)))
            check(status == 200 and not errors and "".join(texts) and not wrong and n_probs == predicted
                  and (endpoint != "/completion" or n_ids == predicted),
                  f"{endpoint}, streamed, seed {seed}: each event's text is that of its tokens' probabilities, "
                  f"each token's once (and its id): {status} {''.join(texts)!r} {wrong[:3]} {n_probs} and {n_ids} "
                  f"of {predicted} {errors[:1]}")


def chain_model():
    """The tiny model on the byte-level vocabulary, made to write CHAIN after '\n': each block adds
    nothing to the token's embedding, a slot of its own, and the output scores only its successor."""
    fields = dict(lm.vocabularies())["bpe"]
    dims = dict(llm_model.DIMS, n_embd=64)
    w = llm_model.build_model(fields, llm_model.CHAT_TEMPLATE, dims=dims)
    n_vocab = len(llm_model.vocab_field(fields, "tokenizer.ggml.tokens"))
    eos = n_vocab - 1
    order = [NL] + CHAIN
    successor = dict(zip(order, CHAIN + [eos]))
    rest = len(order)  # the slot of every other token, whose successor is the end
    embd = np.zeros((n_vocab, dims["n_embd"]), np.float32)
    out = np.zeros((n_vocab, dims["n_embd"]), np.float32)
    for tok in range(n_vocab):
        embd[tok, order.index(tok) if tok in successor else rest] = 1.0
    for slot, tok in enumerate(order):
        out[successor[tok], slot] = 4.0
    out[eos, rest] = 4.0
    tensors = {"token_embd.weight": (embd, "f16"), "output.weight": (out, "f16")}
    for i in range(dims["n_layer"]):
        tensors[f"blk.{i}.attn_output.weight"] = (np.zeros((dims["n_embd"],) * 2, np.float32), "f32")
        tensors[f"blk.{i}.ffn_down.weight"] = (np.zeros((dims["n_embd"], dims["n_ff"]), np.float32), "f32")
    for name, (array, dtype) in tensors.items():
        for i, (n, d, t, _) in enumerate(w.tensors):
            if n == name:
                w.tensors[i] = (n, d, t, np.ascontiguousarray(array, np.float16 if dtype == "f16" else np.float32)
                                .tobytes())
    return w.to_bytes()


CHAIN_ENDPOINTS = (  # endpoint, request for the first n tokens of the chain, with probabilities asked for
    ("/completion", lambda n: {"prompt": PROMPT, "n_predict": n, "n_probs": 2, "temperature": 0}),
    ("/v1/completions", lambda n: {"prompt": PROMPT, "max_tokens": n, "logprobs": 2, "temperature": 0}),
    ("/v1/chat/completions", lambda n: dict(CHAT, max_tokens=n, logprobs=True, top_logprobs=2, temperature=0)),
)


def check_one_rule(server):
    """The chain's bytes, whole and streamed, read as Python reads them, on each endpoint."""
    want = read(CHAIN)
    for endpoint, body in CHAIN_ENDPOINTS:
        status, text = server.post(endpoint, body(len(CHAIN)))
        whole = answer_text(endpoint, json.loads(text)) if status == 200 else None
        status_s, joined, errors = streamed(server, endpoint, body(len(CHAIN)))
        check(whole == want and status_s == 200 and not errors and joined == want,
              f"{endpoint}: bytes that are not UTF-8, one U+FFFD for each maximal ill-formed subpart, whole and "
              f"streamed: {whole!r} {joined!r} want {want!r} {text[:200] if status != 200 else ''} {errors[:1]}")


def check_token_entries(server):
    """One entry for each token of the chain, with its own bytes and their text, whole and streamed; each
    event with text carries the entries of the tokens whose bytes make that text. n tokens end inside the
    3-token character, after the character cut off, at the end (four lead bytes, the last one cut off)."""
    for n in (3, 7, len(CHAIN)):
        want = [(read([t]), bytes([t])) * 2 for t in CHAIN[:n]]
        for endpoint, body in CHAIN_ENDPOINTS:
            status, text = server.post(endpoint, body(n))
            whole = probs_entries(json.loads(text)) if status == 200 else text[:200]
            status, events, errors = stream_events(server, endpoint, body(n))
            entries, wrong = [], []
            for event in events:
                text_e, _, _ = event_parts(event)
                got = probs_entries(event)
                entries += got
                if got and read(event_bytes(event)) != text_e:
                    wrong.append((text_e, got))
            check(whole == want and status == 200 and not errors and entries == want and not wrong,
                  f"{endpoint}, {n} tokens: an entry for each token with its own bytes and text, whole and streamed, "
                  f"each with the event carrying its text: {whole} {entries} {wrong[:2]} want {want} {errors[:1]}")
def check_stop_word_entries(server):
    """A stop word cut from the text takes its tokens' entries with it, whole and streamed: the text and the
    entries are those of the tokens before it. Stop words of three tokens (a character), and of one after a
    cut-off character and after 28 tokens."""
    for stop, n in (("\u20ac", 1), ("A", 6), ("B", 29)):
        want = [(read([t]), bytes([t])) * 2 for t in CHAIN[:n]]
        for endpoint, body in CHAIN_ENDPOINTS:
            request = dict(body(len(CHAIN)), stop=[stop])
            status, text = server.post(endpoint, request)
            answer = json.loads(text) if status == 200 else {}
            whole = (answer_text(endpoint, answer), probs_entries(answer)) if status == 200 else text[:200]
            status, events, errors = stream_events(server, endpoint, request)
            entries = [e for event in events for e in probs_entries(event)]
            check(whole == (read(CHAIN[:n]), want) and status == 200 and not errors and entries == want,
                  f"{endpoint}, stop word {stop!r} after {n} tokens: the text before it and an entry for each of its "
                  f"tokens, whole and streamed: {whole} {entries} want {want} {errors[:1]}")


def keep_alive_requests(server, steps):
    """Requests one after another on one keep-alive connection: (what each answered, the local ports its
    requests went out from). A step is (method, path, body or None, streamed)."""
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=120)
    answers, ports = [], []
    try:
        for method, path, body, stream in steps:
            if body is not None and stream:
                body = dict(body, stream=True)
            try:
                conn.request(method, path, None if body is None else json.dumps(body),
                             {"Content-Type": "application/json", "Connection": "keep-alive"})
                ports.append(conn.sock.getsockname()[1])
                r = conn.getresponse()
                data = r.read().decode("utf-8", "replace")
                answers.append((r.status, r.getheader("Connection"), r.getheader("Transfer-Encoding"),
                                data.rstrip().endswith("[DONE]") or not stream or path == "/completion"))
            except (OSError, http.client.HTTPException) as e:
                answers.append((None, type(e).__name__, None, False))
                conn.close()
    finally:
        conn.close()
    return answers, ports


def check_keep_alive(server):
    """A streamed answer leaves the connection open for the client's next request, as its Keep-Alive says."""
    completion = {"prompt": "x", "n_predict": 3}
    chat = dict(CHAT, max_tokens=3)
    cases = (  # what, the steps on one connection
        ("/completion streamed, then whole, then /health",
         [("POST", "/completion", completion, True), ("POST", "/completion", completion, False),
          ("GET", "/health", None, False)]),
        ("chat streamed twice, then /tokenize",
         [("POST", "/v1/chat/completions", chat, True), ("POST", "/v1/chat/completions", chat, True),
          ("POST", "/tokenize", {"content": "hello"}, False)]),
        ("/v1/completions streamed then /completion streamed, ten times",
         [("POST", "/v1/completions", completion, True), ("POST", "/completion", completion, True)] * 10),
    )
    for what, steps in cases:
        answers, ports = keep_alive_requests(server, steps)
        streamed_ones = [a for a, step in zip(answers, steps) if step[3]]
        check(all(status == 200 and complete and (connection or "").lower() != "close"
                  for status, connection, _, complete in answers)
              and all(te == "chunked" for _, _, te, _ in streamed_ones)
              and len(ports) == len(steps) and len(set(ports)) == 1,
              f"keep-alive, {what}: one connection serves every request: {answers} from ports {sorted(set(ports))}")


def error_message(text):
    """The message of an error answer: {"error": {"message": ...}}, or the built-in tools' {"message": ...}."""
    try:
        answer = json.loads(text)
        return answer["error"]["message"] if "error" in answer else answer["message"]
    except (ValueError, KeyError, TypeError):
        return None


def vocab_tokens():
    """The test model's tokens (byte-level: one for each byte, then merges and <|endoftext|>)."""
    return [t.decode() if isinstance(t, bytes) else t
            for t in llm_model.vocab_field(dict(lm.vocabularies())["bpe"], "tokenizer.ggml.tokens")]


def check_tokenize_refusals(server):
    """/tokenize and /detokenize: what is not a token id, text or flag is a 400 with the server's reason."""
    toks = vocab_tokens()
    n_vocab, last, h, e = len(toks), len(toks) - 1, toks.index("H"), toks.index("e")
    refused = (  # endpoint, body, words the reason holds
        ("/detokenize", {"tokens": [-1, 999999999]}, ["'tokens'", "-1", "index 0", f"0 to {last}"]),
        ("/detokenize", {"tokens": [5, 999999999]}, ["999999999", "index 1"]),
        ("/detokenize", {"tokens": [n_vocab]}, [str(n_vocab)]),
        ("/detokenize", {"tokens": [4294967301]}, ["4294967301"]),  # 2**32 + 5, not token 5
        ("/detokenize", {"tokens": [1.5]}, ["1.5"]),
        ("/detokenize", {"tokens": ["a"]}, ['"a"']),
        ("/detokenize", {"tokens": 7}, ["'tokens' must be an array"]),
        ("/detokenize", {"tokens": None}, ["'tokens' must be an array"]),
        ("/tokenize", {"content": 7}, ["'content' must be a string"]),
        ("/tokenize", {"content": None}, ["'content' must be a string"]),
        ("/tokenize", {"content": {"a": 1}}, ["'content' must be a string"]),
        ("/tokenize", {"content": ["a", 999999999], "with_pieces": True}, ["'content'", "999999999", "index 1"]),
        ("/tokenize", {"content": ["a", -1]}, ["'content'", "-1"]),
        ("/tokenize", {"content": ["a", [1]]}, ["'content'", "[1]"]),
        ("/tokenize", {"content": "a", "with_pieces": "yes"}, ["'with_pieces'", '"yes"']),
        ("/tokenize", {"content": "a", "with_pieces": 1}, ["'with_pieces'"]),
        ("/tokenize", {"content": "a", "add_special": "false"}, ["'add_special'"]),
        ("/tokenize", {"content": "a", "parse_special": 0}, ["'parse_special'"]),
    )
    for endpoint, body, words in refused:
        status, text = server.post(endpoint, body)
        message = error_message(text) or ""
        check(status == 400 and all(w in message for w in words)
              and not any(lib in message for lib in ("json.exception", "vector::", "_M_range_check", "basic_string")),
              f"{endpoint} {json.dumps(body)}: 400 with its reason: {status} {text[:300]}")
    served = (  # endpoint, body, the answer
        ("/detokenize", {"tokens": [h, e, toks.index("llo")]}, {"content": "Hello"}),
        ("/detokenize", {"tokens": []}, {"content": ""}),
        ("/detokenize", {"tokens": [0, last]}, None),
        ("/tokenize", {"content": ["H", e, last], "with_pieces": True, "add_special": False, "parse_special": True},
         {"tokens": [{"id": h, "piece": "H"}, {"id": e, "piece": "e"}, {"id": last, "piece": "<|endoftext|>"}]}),
        ("/tokenize", {"content": "Hello", "with_pieces": None, "add_special": None}, None),
        ("/tokenize", {"content": [0]}, {"tokens": [0]}),
    )
    for endpoint, body, want in served:
        status, text = server.post(endpoint, body)
        check(status == 200 and (want is None or json.loads(text) == want),
              f"{endpoint} {json.dumps(body)}: served: {status} {text[:300]}")
    served_as_written = (  # endpoint, body as the client writes it (Python writes no -0), the answer
        ("/detokenize", '{"tokens":[-0]}', {"content": "\0"}),  # token 0 is the byte 0
        ("/detokenize", '{"tokens":[%d.0,-0.0,%d]}' % (h, e), {"content": "H\0e"}),
        ("/tokenize", '{"content":[-0,"e"]}', {"tokens": [0, e]}),
        ("/tokenize", '{"content":["H",-0,%d.0],"with_pieces":true}' % e,
         {"tokens": [{"id": h, "piece": "H"}, {"id": 0, "piece": "\0"}, {"id": e, "piece": "e"}]}),
    )
    for endpoint, body, want in served_as_written:
        status, text = server.request(endpoint, body.encode())
        check(status == 200 and json.loads(text) == want, f"{endpoint} {body}: served as {want}: {status} {text[:300]}")


def check_integer_ranges(server):
    """An integer its field cannot hold is refused naming the value sent; the ends of each range are served."""
    prompt = {"prompt": "x", "n_predict": 1}
    chat = dict(CHAT, max_tokens=1)
    h = vocab_tokens().index("H")
    refused = (  # endpoint, the request, the field the reason names, the value as sent
        ("/completion", dict(prompt, n_predict=1099511627776), "n_predict", "1099511627776"),
        ("/completion", dict(prompt, n_predict=2147483648), "n_predict", "2147483648"),
        ("/completion", dict(prompt, n_predict=-2), "n_predict", "-2"),
        ("/completion", dict(prompt, n_predict=1e20), "n_predict", "1e+20"),
        ("/v1/completions", {"prompt": "x", "max_tokens": 4294967297}, "max_tokens", "4294967297"),
        ("/v1/chat/completions", dict(CHAT, max_tokens=2147483648), "max_tokens", "2147483648"),
        ("/completion", dict(prompt, top_k=4294967296), "top_k", "4294967296"),
        ("/completion", dict(prompt, n_probs=4294967297), "n_probs", "4294967297"),
        ("/v1/completions", {"prompt": "x", "max_tokens": 1, "logprobs": -4294967295}, "logprobs", "-4294967295"),
        ("/v1/chat/completions", dict(chat, logprobs=True, top_logprobs=4294967297), "top_logprobs", "4294967297"),
        ("/completion", dict(prompt, n_keep=4294967295), "n_keep", "4294967295"),
        ("/completion", dict(prompt, n_discard=-1), "n_discard", "-1"),
        ("/completion", dict(prompt, n_indent=9223372036854775807), "n_indent", "9223372036854775807"),
        ("/completion", dict(prompt, min_keep=18446744073709551615), "min_keep", "18446744073709551615"),
        ("/completion", dict(prompt, id_slot=4294967296), "id_slot", "4294967296"),
        ("/completion", dict(prompt, id_slot=-2147483649), "id_slot", "-2147483649"),
        ("/completion", dict(prompt, n_predict=-2.5), "n_predict", "-2.5"),
        ("/completion", dict(prompt, n_predict=2147483648.5), "n_predict", "2147483648.5"),
        ("/v1/chat/completions", dict(chat, thinking_budget_tokens=4294967295), "thinking_budget_tokens",
         "4294967295"),
    )
    for endpoint, body, field, value in refused:
        status, text = server.post(endpoint, body)
        message = error_message(text) or ""
        check(status == 400 and f"'{field}'" in message and f"got {value}" in message,
              f"{endpoint} {field}={value}: refused naming the value sent: {status} {text[:300]}")
    served = (  # endpoint, the request, the tokens it predicts (None: any)
        ("/completion", dict(prompt, n_predict=2147483647, logit_bias=[[h, 100]], stop=["H"]), 1),
        ("/completion", dict(prompt, n_predict=-1, logit_bias=[[h, 100]], stop=["H"]), 1),
        ("/completion", dict(prompt, n_predict=2, top_k=2147483647, seed=4294967295), 2),
        ("/completion", dict(prompt, seed=-1, n_keep=-1, n_discard=0, id_slot=-1), 1),
        ("/completion", dict(prompt, n_predict=2.0, id_slot=0), 2),
        # a fraction by its whole part, toward zero
        ("/completion", dict(prompt, n_predict=-1.5, n_keep=-1.9, n_indent=-0.5, logit_bias=[[h, 100]], stop=["H"]), 1),
        ("/completion", dict(prompt, n_predict=2.9, top_k=2147483647.5), 2),
        # a slot's id past the slots wraps around to one of them
        ("/completion", dict(prompt, id_slot=-2), 1),
        ("/completion", dict(prompt, id_slot=2147483647), 1),
        ("/completion", dict(prompt, id_slot=-2147483648), 1),
        # the model's template has no reasoning: its budget is not used
        ("/v1/chat/completions", dict(chat, thinking_budget_tokens=-2), 1),
        ("/v1/completions", {"prompt": "x", "max_tokens": 1, "logprobs": 2147483647}, None),
        ("/v1/chat/completions", dict(chat, logprobs=True, top_logprobs=0), None),
    )
    for endpoint, body, predicted in served:
        status, text = server.post(endpoint, body)
        answer = json.loads(text) if status == 200 else {}
        got = answer.get("tokens_predicted", answer.get("usage", {}).get("completion_tokens"))
        check(status == 200 and (predicted is None or got == predicted),
              f"{endpoint} {json.dumps(body)[:120]}: served, {predicted} tokens: {status} {got} {text[:200]}")


TWO53 = 2 ** 53 + 1  # past what a double holds exactly; the release took it as 1 wherever int32 is read
U64 = 2 ** 64 - 1  # past int64: the release read it as -1
VOCAB_LAST = 265  # the byte model's last token (<|endoftext|>)


def settings(answer):
    return answer.get("generation_settings", {}) if isinstance(answer, dict) else {}


def norms(answer):
    """(L2, L1, largest magnitude) of the one embedding of an /embedding or /v1/embeddings answer."""
    item = answer["data"][0] if isinstance(answer, dict) else answer[0]
    v = np.array(item["embedding"], dtype=np.float64).reshape(-1)
    return float(np.sqrt((v * v).sum())), float(np.abs(v).sum()), float(np.abs(v).max())


def observe(field, answer):
    """What a served request of a field's row did, as the table says it."""
    got = settings(answer)
    if field == "logit_bias":
        return sorted((b["token"], b["bias"]) for b in got.get("logit_bias", []))
    if field in ("prompt ids", "completion ids"):
        if isinstance(answer, list):  # one answer for each prompt
            return [a.get("prompt") for a in answer]
        return answer.get("prompt") if "prompt" in answer else answer["choices"][0].get("text")
    if field == "chat_format":
        return got.get("chat_format")
    if field == "lora":
        return [(a["id"], a["scale"]) for a in got.get("lora", [])]
    if field == "json_schema":
        return next((r for r in got.get("grammar", "").splitlines() if r.startswith("root ::=")), None)
    if field == "grammar_triggers":
        return [(t["type"], t.get("token")) for t in got.get("grammar_triggers", [])]
    if field == "tools":
        return answer.get("plain_text_response", answer.get("result", answer.get("error")))
    if field in ("embd_normalize", "embedding ids"):
        l2, l1, top = norms(answer)
        return "zeros" if top == 0 else "L2" if abs(l2 - 1) < 1e-3 else "L1" if abs(l1 - 1) < 1e-3 else \
            "int16" if abs(top - 32760) < 1e-2 else "other"
    return None


def nested_integer_rows(h, e):
    """(field, kind of value, endpoint, body, want, what the release answered) for the integers inside a
    request's fields: want is ("refused", words the reason holds) or ("served", what observe() sees). h and
    e: the byte model's tokens of 'H' and 'e'. The release's answers are those of pristine b9842."""
    one = {"prompt": "x", "n_predict": 1, "temperature": 0}  # '(' then: text the release's parser takes

    def bias(v):
        return dict(one, logit_bias=[[v, 100]])

    def keyed(k):
        return dict(one, logit_bias={k: 100})

    def fmt(v):
        return dict(one, chat_format=v)

    def schema(**kv):
        return dict(one, json_schema=dict({"type": "string"}, **kv))

    def items(**kv):
        return dict(one, json_schema=dict({"type": "array", "items": {"type": "integer"}}, **kv))

    def trigger(t, **kv):
        return dict(one, grammar='root ::= "a"', grammar_lazy=True,
                    grammar_triggers=[dict({"type": t, "value": "x"}, **kv)])

    def thinking(v):
        return {"model": "m", "max_tokens": 1, "temperature": 0, "messages": [{"role": "user", "content": "x"}],
                "thinking": {"type": "enabled", "budget_tokens": v}}

    big = "4294967303"  # 2^32 + 7: the release's token, adapter, format or count 7
    return (
        # logit_bias as [token, bias] pairs: an id no token of this model has biases nothing, as in the release
        ("logit_bias", "in range", "/completion", bias(h), ("served", [(h, 100.0)]), "[(h,100)]"),
        ("logit_bias", "boundary", "/completion", bias(0), ("served", [(0, 100.0)]), "[(0,100)]"),
        ("logit_bias", "boundary", "/completion", bias(VOCAB_LAST), ("served", [(VOCAB_LAST, 100.0)]), "same"),
        ("logit_bias", "boundary", "/completion", bias(VOCAB_LAST + 1), ("served", []), "[]"),
        ("logit_bias", "boundary", "/completion", bias(-1), ("served", []), "[]"),
        ("logit_bias", "boundary", "/completion", bias(2147483647), ("served", []), "[]"),
        ("logit_bias", "boundary", "/completion", bias(-2147483648), ("served", []), "[]"),
        ("logit_bias", "past int32", "/completion", bias(2147483648), ("refused", ["2147483648"]), "[]"),
        ("logit_bias", "past int32", "/completion", bias(int(big)), ("refused", [big, "index 0"]), "[(7,100)]"),
        ("logit_bias", "past int32", "/completion", bias(4294967296), ("refused", ["4294967296"]), "[(0,100)]"),
        ("logit_bias", "past int32", "/completion", bias(-4294967289), ("refused", ["-4294967289"]), "[(7,100)]"),
        ("logit_bias", "past int64", "/completion", bias(U64), ("refused", [str(U64)]), "[]"),
        ("logit_bias", "past int64", "/completion", bias(1e20), ("refused", ["1e+20"]), "[]"),
        ("logit_bias", "2^53+1", "/completion", bias(TWO53), ("refused", [str(TWO53)]), "[(1,100)]"),
        ("logit_bias", "float whole", "/completion", bias(float(h)), ("served", [(h, 100.0)]), "[]"),
        ("logit_bias", "float fraction", "/completion", bias(h + 0.5), ("refused", [str(h + 0.5)]), "[]"),
        ("logit_bias", "string", "/completion", bias("H"), ("served", [(h, 100.0)]), "[(h,100)]"),
        ("logit_bias", "null", "/completion", bias(None), ("served", []), "[]"),
        ("logit_bias", "past int32", "/v1/chat/completions", dict(CHAT, max_tokens=1, temperature=0, logit_bias=[[int(big), 1]]),
         ("refused", [big]), "200"),
        # logit_bias as an object: a key all digits is a token id, any other is text
        ("logit_bias", "in range", "/completion", keyed(str(h)), ("served", [(h, 100.0)]), "[(h,100)]"),
        ("logit_bias", "boundary", "/completion", keyed("-1"), ("served", []), "[]"),
        ("logit_bias", "past int32", "/completion", keyed(big), ("refused", [big]), "[(7,100)]"),
        ("logit_bias", "2^53+1", "/completion", keyed(str(TWO53)), ("refused", [str(TWO53)]), "[(1,100)]"),
        ("logit_bias", "past int64", "/completion", keyed("99999999999999999999"),
         ("refused", ["99999999999999999999"]), "[]"),
        ("logit_bias", "string", "/completion", keyed("H"), ("served", [(h, 100.0)]), "[(h,100)]"),
        # a prompt's token ids: one rule with /tokenize and /detokenize
        ("prompt ids", "in range", "/completion", dict(one, prompt=[h, e]), ("served", "He"), "He"),
        ("prompt ids", "boundary", "/completion", dict(one, prompt=[h, VOCAB_LAST]), ("served", "H<|endoftext|>"),
         "same"),
        ("prompt ids", "boundary", "/completion", dict(one, prompt=[h, VOCAB_LAST + 1]),
         ("refused", ["'prompt'", str(VOCAB_LAST + 1), "index 1", f"0 to {VOCAB_LAST}"]), "400 invalid tokens"),
        ("prompt ids", "boundary", "/completion", dict(one, prompt=[h, -1]), ("refused", ["'prompt'", "-1"]),
         "400 invalid tokens"),
        ("prompt ids", "past int32", "/completion", dict(one, prompt=[h, int(big)]), ("refused", ["'prompt'", big]),
         "200, token 7"),
        ("prompt ids", "past int64", "/completion", dict(one, prompt=[h, U64]), ("refused", [str(U64)]),
         "400 invalid tokens"),
        ("prompt ids", "past int64", "/completion", dict(one, prompt=[h, 1e20]), ("refused", ["1e+20"]),
         "400 not a prompt"),
        ("prompt ids", "2^53+1", "/completion", dict(one, prompt=[h, TWO53]), ("refused", [str(TWO53)]),
         "200, token 1"),
        ("prompt ids", "float whole", "/completion", dict(one, prompt=[h, float(e)]), ("served", "He"),
         "400 not a prompt"),
        ("prompt ids", "float fraction", "/completion", dict(one, prompt=[h, e + 0.5]),
         ("refused", ["'prompt'", str(e + 0.5)]), "400 not a prompt"),
        ("prompt ids", "string", "/completion", dict(one, prompt=[h, "e"]), ("served", "He"), "He"),
        ("prompt ids", "null", "/completion", dict(one, prompt=[h, None]), ("refused", ["prompt"]),
         "400 not a prompt"),
        ("prompt ids", "mixed, past int32", "/completion", dict(one, prompt=["H", int(big)]),
         ("refused", ["'prompt'", big]), "200, token 7"),
        ("prompt ids", "mixed, float whole", "/completion", dict(one, prompt=["H", float(e)]),
         ("served", "<|endoftext|>He"),
         "400 not a prompt"),
        ("prompt ids", "mixed, float fraction", "/completion", dict(one, prompt=["H", 1, e + 0.5]),
         ("refused", [str(e + 0.5)]), "200, token e"),
        ("prompt ids", "second prompt, past int32", "/completion", dict(one, prompt=[[h], [h, int(big)]]),
         ("refused", ["'prompt[1]'", big]), "200, token 7"),
        ("prompt ids", "object, past int32", "/completion", dict(one, prompt={"prompt_string": ["H", int(big)]}),
         ("refused", ["'prompt.prompt_string'", big]), "200, token 7"),
        ("completion ids", "past int32", "/v1/completions", dict(one, prompt=[h, int(big)]),
         ("refused", ["'prompt'", big]), "200, token 7"),
        ("completion ids", "float whole", "/v1/completions", dict(one, prompt=[h, float(e)]), ("served", None),
         "400 not a prompt"),
        ("detokenize ids", "float whole", "/detokenize", {"tokens": [h, float(e)]}, ("served", None), "He"),
        ("detokenize ids", "past int32", "/detokenize", {"tokens": [h, int(big)]}, ("refused", [big]),
         "200, token 7 (refused since 0045)"),
        # chat_format: one of the formats, refused before anything is generated
        ("chat_format", "in range", "/completion", fmt(0), ("served", "Content-only"), "Content-only"),
        ("chat_format", "boundary", "/completion", fmt(3), ("served", "peg-gemma4"), "peg-gemma4"),
        ("chat_format", "boundary", "/completion", fmt(4), ("refused", ["'chat_format'", "got 4"]),
         "500 Unknown chat format"),
        ("chat_format", "boundary", "/completion", fmt(-1), ("refused", ["'chat_format'", "got -1"]),
         "500 Unknown chat format"),
        ("chat_format", "past int32", "/completion", fmt(2147483648), ("refused", ["2147483648"]),
         "500 Unknown chat format"),
        ("chat_format", "past int32", "/completion", fmt(4294967296), ("refused", ["4294967296"]), "Content-only"),
        ("chat_format", "past int64", "/completion", fmt(U64), ("refused", [str(U64)]), "500 Unknown chat format"),
        ("chat_format", "2^53+1", "/completion", fmt(TWO53), ("refused", [str(TWO53)]), "peg-simple"),
        ("chat_format", "float whole", "/completion", fmt(0.0), ("served", "Content-only"), "Content-only"),
        ("chat_format", "float fraction", "/completion", fmt(0.5), ("refused", ["0.5"]), "Content-only"),
        ("chat_format", "string", "/completion", fmt("0"), ("refused", ["'chat_format'"]), "400"),
        ("chat_format", "null", "/completion", fmt(None), ("refused", ["'chat_format'"]), "400"),
        # a JSON schema's counts: a largest one past int bounds nothing, a least one past it is an error
        ("json_schema", "in range", "/completion", schema(maxLength=5), ("served", 'root ::= "\\"" char{0,5} "\\""'),
         "char{0,5}"),
        ("json_schema", "boundary", "/completion", schema(maxLength=2147483647),
         ("served", 'root ::= "\\"" char* "\\""'), "char*"),
        ("json_schema", "past int32", "/completion", schema(maxLength=int(big)),
         ("served", 'root ::= "\\"" char* "\\""'), "char{0,7}"),
        ("json_schema", "past int64", "/completion", schema(maxLength=1e20),
         ("served", 'root ::= "\\"" char* "\\""'), "400 failed to parse grammar"),
        ("json_schema", "2^53+1", "/completion", schema(maxLength=TWO53),
         ("served", 'root ::= "\\"" char* "\\""'), "char?"),
        ("json_schema", "float whole", "/completion", schema(maxLength=5.0),
         ("served", 'root ::= "\\"" char{0,5} "\\""'), "char{0,5}"),
        ("json_schema", "float fraction", "/completion", schema(maxLength=5.5),
         ("served", 'root ::= "\\"" char{0,5} "\\""'), "char{0,5}"),
        ("json_schema", "string", "/completion", schema(maxLength="5"), ("refused", ["json_schema"]), "400"),
        ("json_schema", "null", "/completion", schema(maxLength=None), ("refused", ["json_schema"]), "400"),
        ("json_schema", "in range", "/completion", schema(minLength=3),
         ("served", 'root ::= "\\"" char{3,} "\\""'), "char{3,}"),
        ("json_schema", "past int32", "/completion", schema(minLength=int(big)), ("refused", ["minLength", big]),
         "char{7,}"),
        ("json_schema", "past int32", "/completion", items(maxItems=int(big)),
         ("served", 'root ::= "[" space (integer ("," space integer)*)? space "]"'), "at most 7 items"),
        ("json_schema", "past int32", "/completion", items(minItems=int(big)), ("refused", ["minItems", big]),
         "at least 7 items"),
        ("json_schema", "past int32", "/v1/chat/completions",
         dict(CHAT, max_tokens=1, response_format={"type": "json_schema", "json_schema": {
             "schema": {"type": "string", "minLength": int(big)}}}), ("refused", ["minLength", big]), "200"),
        # grammar_triggers: a kind of trigger, and a token read as every token id is
        ("grammar_triggers", "in range", "/completion", trigger(2), ("served", [(2, None)]), "[(2,None)]"),
        ("grammar_triggers", "in range", "/completion", trigger(0, token=h), ("served", [(0, h)]), "[(0,h)]"),
        ("grammar_triggers", "boundary", "/completion", trigger(3), ("served", [(3, None)]), "[(3,None)]"),
        ("grammar_triggers", "boundary", "/completion", trigger(4), ("refused", ["'type'", "got 4"]),
         "the server aborts: a sampler's assertion"),
        ("grammar_triggers", "past int32", "/completion", trigger(4294967298), ("refused", ["4294967298"]),
         "[(2,None)]"),
        ("grammar_triggers", "past int32", "/completion", trigger(0, token=int(big)), ("refused", ["'token'", big]),
         "[(0,7)]"),
        ("grammar_triggers", "2^53+1", "/completion", trigger(0, token=TWO53), ("refused", [str(TWO53)]),
         "[(0,1)]"),
        ("grammar_triggers", "float whole", "/completion", trigger(0, token=float(h)), ("served", [(0, h)]),
         "[(0,h)]"),
        ("grammar_triggers", "float fraction", "/completion", trigger(0, token=h + 0.5),
         ("refused", [str(h + 0.5)]), "[(0,h)]"),
        ("grammar_triggers", "string", "/completion", trigger("2"), ("refused", ["grammar_triggers"]), "400"),
        ("grammar_triggers", "null", "/completion", trigger(None), ("refused", ["grammar_triggers"]), "400"),
        # Anthropic's thinking budget, a quantity: a fraction by its whole part, what is no number the default
        ("thinking.budget_tokens", "in range", "/v1/messages", thinking(5), ("served", None), "200"),
        ("thinking.budget_tokens", "boundary", "/v1/messages", thinking(2147483647), ("served", None), "200"),
        ("thinking.budget_tokens", "past int32", "/v1/messages", thinking(int(big)),
         ("refused", ["'budget_tokens'", big]), "200, budget 7"),
        ("thinking.budget_tokens", "2^53+1", "/v1/messages", thinking(TWO53), ("refused", [str(TWO53)]),
         "200, budget 1"),
        ("thinking.budget_tokens", "float fraction", "/v1/messages", thinking(5.5), ("served", None), "200"),
        ("thinking.budget_tokens", "string", "/v1/messages", thinking("5"), ("served", None), "200"),
        ("thinking.budget_tokens", "null", "/v1/messages", thinking(None), ("served", None), "200"),
        # lora on a server without adapters: one at scale 0 asks for nothing
        ("lora", "unknown", "/completion", dict(one, lora=[{"id": 0, "scale": 1}]),
         ("refused", ["'lora'", "index 0", "none loaded"]), "[(0,1.0)], nothing applied"),
        ("lora", "unknown, scale 0", "/completion", dict(one, lora=[{"id": 0, "scale": 0}]), ("served", [(0, 0.0)]),
         "[(0,0.0)]"),
        ("lora", "past int32", "/completion", dict(one, lora=[{"id": 4294967296, "scale": 0}]),
         ("refused", ["'lora'", "4294967296"]), "[(0,0.0)]"),
    )


def adapter_rows(h):
    """The same table's rows for lora ids, /embedding and embd_normalize, on a server with one adapter
    and embeddings (mean pooling)."""
    one = {"prompt": "x", "n_predict": 1, "temperature": 0}  # '(' then: text the release's parser takes

    def lora(v, scale=1.0):
        return dict(one, lora=[{"id": v, "scale": scale}])

    def norm(v):
        return {"content": "hello", "embd_normalize": v}

    big = "4294967303"
    return (
        ("lora", "in range", "/completion", lora(0), ("served", [(0, 1.0)]), "[(0,1.0)]"),
        ("lora", "boundary", "/completion", lora(1), ("refused", ["'lora'", "index 0", "id 1", "0 to 0"]),
         "[(1,1.0)], nothing applied"),
        ("lora", "boundary", "/completion", lora(1, 0.0), ("served", [(1, 0.0)]), "[(1,0.0)]"),
        ("lora", "boundary", "/completion", lora(-1), ("refused", ["id -1"]), "[(-1,1.0)], nothing applied"),
        ("lora", "past int32", "/completion", lora(4294967296), ("refused", ["'id'", "4294967296"]),
         "[(0,1.0)], adapter 0 applied"),
        ("lora", "past int64", "/completion", lora(1e20), ("refused", ["1e+20"]), "[(-2147483648,1.0)]"),
        ("lora", "past int64", "/completion", lora(U64), ("refused", [str(U64)]), "[(-1,1.0)]"),
        ("lora", "2^53+1", "/completion", lora(TWO53), ("refused", [str(TWO53)]), "[(1,1.0)]"),
        ("lora", "float whole", "/completion", lora(0.0), ("served", [(0, 1.0)]), "[(0,1.0)]"),
        ("lora", "float fraction", "/completion", lora(0.5), ("refused", ["0.5"]), "[(0,1.0)]"),
        ("lora", "string", "/completion", lora("0"), ("refused", ["'id'", '"0"']), "[(-1,1.0)], nothing applied"),
        ("lora", "null", "/completion", lora(None), ("refused", ["'id'", "null"]), "[(-1,1.0)], nothing applied"),
        ("lora", "no id", "/completion", dict(one, lora=[{"scale": 1.0}]), ("refused", ["'lora'", "'id'"]),
         "[(-1,1.0)], nothing applied"),
        ("lora", "past int32", "/lora-adapters", [{"id": 4294967296, "scale": 0.5}],
         ("refused", ["adapters", "4294967296"]), "200, adapter 0 at 0.5"),
        ("lora", "boundary", "/lora-adapters", [{"id": 1, "scale": 0.5}], ("refused", ["adapters", "id 1"]), "200"),
        ("lora", "in range", "/lora-adapters", [{"id": 0, "scale": 1.0}], ("served", None), "200"),
        # token ids of an embedding's input, by the rule of every token id
        ("embedding ids", "in range", "/embedding", {"content": [h, h]}, ("served", "L2"), "L2"),
        ("embedding ids", "past int32", "/embedding", {"content": [h, int(big)]}, ("refused", ["'content'", big]),
         "L2, token 7"),
        ("embedding ids", "2^53+1", "/embedding", {"content": [h, TWO53]}, ("refused", [str(TWO53)]), "L2, token 1"),
        ("embedding ids", "float whole", "/embedding", {"content": [h, float(h)]}, ("served", "L2"), "500"),
        ("embedding ids", "float fraction", "/embedding", {"content": [h, h + 0.5]}, ("refused", [str(h + 0.5)]),
         "500"),
        ("embedding ids", "boundary", "/embedding", {"content": [h, VOCAB_LAST + 1]},
         ("refused", [str(VOCAB_LAST + 1)]), "400 invalid tokens"),
        ("embedding ids", "past int32", "/v1/embeddings", {"input": [h, int(big)]}, ("refused", ["'input'", big]),
         "L2, token 7"),
        ("embedding ids", "float whole", "/v1/embeddings", {"input": [h, float(h)]}, ("served", "L2"), "500"),
        # embd_normalize: any int names a norm (-1 none), null the server's own
        ("embd_normalize", "in range", "/embedding", norm(1), ("served", "L1"), "L1"),
        ("embd_normalize", "in range", "/embedding", norm(0), ("served", "int16"), "int16"),
        ("embd_normalize", "in range", "/embedding", norm(-1), ("served", "other"), "other"),
        ("embd_normalize", "boundary", "/embedding", norm(-2147483648), ("served", "zeros"), "zeros"),
        ("embd_normalize", "boundary", "/embedding", norm(2147483647), ("served", None), "200"),
        ("embd_normalize", "past int32", "/embedding", norm(2147483648), ("refused", ["'embd_normalize'", "2147483648"]),
         "zeros"),
        ("embd_normalize", "past int32", "/embedding", norm(4294967298), ("refused", ["4294967298"]), "L2"),
        ("embd_normalize", "past int64", "/embedding", norm(9223372036854775807),
         ("refused", ["9223372036854775807"]), "other (-1)"),
        ("embd_normalize", "past int64", "/embedding", norm(U64), ("refused", [str(U64)]), "other (-1)"),
        ("embd_normalize", "2^53+1", "/embedding", norm(TWO53), ("refused", [str(TWO53)]), "L1"),
        ("embd_normalize", "float whole", "/embedding", norm(1.0), ("served", "L1"), "L1"),
        ("embd_normalize", "float fraction", "/embedding", norm(1.5), ("served", "L1"), "L1"),
        ("embd_normalize", "string", "/embedding", norm("5"), ("refused", ["'embd_normalize'", '"5"']), "500"),
        ("embd_normalize", "null", "/embedding", norm(None), ("served", "L2"), "500"),
        ("embd_normalize", "past int32", "/v1/embeddings", {"input": "hello", "embd_normalize": 4294967298},
         ("refused", ["4294967298"]), "L2"),
    )


def tools_rows(read, edit):
    """The same table's rows for the built-in tools' line numbers (the server runs with --tools read_file,
    edit_file): read and edit hold the lines a, b and c."""
    def lines(start, **kv):
        return {"tool": "read_file", "params": dict({"path": read, "start_line": start}, **kv)}

    def change(start, end):
        return {"tool": "edit_file", "params": {"path": edit, "changes": [
            {"mode": "replace", "line_start": start, "line_end": end, "content": "X"}]}}

    return (
        ("tools", "in range", "/tools", lines(2), ("served", "b\nc\n"), "b, c"),
        ("tools", "float fraction", "/tools", lines(2.5), ("served", "b\nc\n"), "b, c"),
        ("tools", "past int32", "/tools", lines(4294967298), ("refused", ["'start_line'", "4294967298"]), "b, c"),
        ("tools", "past int32", "/tools", lines(1, end_line=4294967297), ("refused", ["'end_line'", "4294967297"]),
         "a"),
        ("tools", "past int32", "/tools", change(4294967297, 1), ("refused", ["'line_start'", "4294967297"]),
         "line a replaced"),
        ("tools", "2^53+1", "/tools", change(1, TWO53), ("refused", ["'line_end'", str(TWO53)]), "line a replaced"),
    )


def ask(server, endpoint, body):
    """(status, text, answer or None) of one row's request."""
    status, text = server.post(endpoint, body)
    try:
        answer = json.loads(text)
    except ValueError:
        answer = None
    return status, text, answer


def check_rows(server, rows):
    for field, kind, endpoint, body, (verdict, want), release in rows:
        status, text, answer = ask(server, endpoint, body)
        message = error_message(text) or ""
        what = f"{endpoint} {field}, {kind}: {json.dumps(body)[:150]}"
        if verdict == "refused":
            check(status == 400 and all(w in message for w in want) and server.get("/health")[0] == 200,
                  f"{what}: refused naming it (release: {release}): {status} {text[:300]}")
        else:
            seen = observe(field, answer) if status == 200 else None
            check(status == 200 and (want is None or seen == want),
                  f"{what}: served as {want} (release: {release}): {status} {seen} {text[:200] if status != 200 else ''}")


def check_nested_integers(server):
    """The integers inside a request's fields, by one rule: what the release serves is served, what it
    would wrap into another token, format, adapter or count is refused naming the field and the value."""
    toks = vocab_tokens()
    check(len(toks) == VOCAB_LAST + 1, f"the byte model has {VOCAB_LAST + 1} tokens: {len(toks)}")
    check_rows(server, nested_integer_rows(toks.index("H"), toks.index("e")))


def lora_adapter():
    """A LoRA adapter of the byte model's output (rank 2): the file llama-server loads with --lora."""
    n_vocab, n_embd, rank = VOCAB_LAST + 1, llm_model.DIMS["n_embd"], 2
    rng = np.random.default_rng(7)
    w = W()
    w.add_string("general.architecture", "llama")
    w.add_string("general.type", "adapter")
    w.add_string("adapter.type", "lora")
    w.add_f32("adapter.lora.alpha", float(rank))
    w.add_tensor("output.weight.lora_a", (rng.standard_normal((rank, n_embd)) * 0.5).astype(np.float32))
    w.add_tensor("output.weight.lora_b", (rng.standard_normal((n_vocab, rank)) * 0.5).astype(np.float32))
    return w.to_bytes()


def check_adapters_and_embeddings(bin_dir, model, tmp):
    """The rows of lora ids (the server holds one adapter), of an embedding's token ids, of embd_normalize and
    of the built-in tools."""
    path = os.path.join(tmp, "adapter.gguf")
    with open(path, "wb") as f:
        f.write(lora_adapter())
    read, edit = os.path.join(tmp, "read.txt"), os.path.join(tmp, "edit.txt")
    for name in (read, edit):
        with open(name, "w") as f:
            f.write("a\nb\nc\n")
    server = Server(os.path.join(bin_dir, "llama-server"), model, ["--lora", path, "--embeddings", "--pooling", "mean",
                                                                   "--tools", "read_file,edit_file"])
    try:
        check_rows(server, tools_rows(read, edit))
        with open(edit) as f:
            kept = f.read()
        check(kept == "a\nb\nc\n", f"the edits refused changed no line: {kept!r}")
        status, text = server.get("/lora-adapters")
        check(status == 200 and len(json.loads(text)) == 1, f"the server holds one adapter: {status} {text[:200]}")
        check_rows(server, adapter_rows(vocab_tokens().index("H")))
        status, text = server.get("/lora-adapters")
        check(status == 200 and [a.get("scale") for a in json.loads(text)] == [1.0],
              f"refused scales changed nothing: the adapter's scale is the last one set: {status} {text[:200]}")
    finally:
        server.stop()


def check_seeds(server):
    """Any number is a seed: its value modulo 2^32 (a fraction's whole part first), the same stream as that
    value sent as it is; -1 and every value that leaves 2^32 - 1 ask for a random one."""
    def sampled(seed):  # (status, text, the seed the settings show, the answer)
        status, text = server.request("/completion", ('{"prompt":"hi","n_predict":16,"temperature":1,"seed":%s}'
                                                      % seed).encode())
        answer = json.loads(text) if status == 200 else {}
        return status, answer.get("content"), answer.get("generation_settings", {}).get("seed"), text[:200]
    texts = {seed: sampled(seed)[1] for seed in ("7", "8", "3518179712", "4294967294", "0")}
    check(len(set(texts.values())) == len(texts) and None not in texts.values(),
          f"seeds {', '.join(texts)} sample different texts: {texts}")
    for seed, same in (("4294967303", "7"), ("-4294967289", "7"), ("7.9", "7"), ("1734390000000", "3518179712"),
                       ("-2", "4294967294"), ("-2.0", "4294967294"), ("18446744073709551614", "4294967294"),
                       ("4294967296", "0"), ("-4294967296", "0"), ("0.5", "0"), ("1e20", "0"),
                       ("9223372036854775807", None), ("4294967295", None), ("-1.5", None)):
        status, text, shown, raw = sampled(seed)
        want = (4294967295, text) if same is None else (int(same), texts[same])
        check(status == 200 and (shown, text) == want,
              f"seed {seed}: served as {same or 'random'}: {status} {shown} {text!r} want {want} {raw}")


def check_number_overflow(server):
    """A number past what a double holds, anywhere in a body, is answered 400 naming it (the reader's
    reason), and the server goes on serving."""
    cases = (  # endpoint, body, the number as written
        ("/completion", '{"prompt":"x","n_predict":1,"temperature":1e400}', "1e400"),
        ("/completion", '{"prompt":"x","n_predict":1,"temperature":-1e400}', "-1e400"),
        ("/v1/completions", '{"prompt":"x","max_tokens":1,"extra":{"a":[1,2E+999]}}', "2E+999"),
        ("/v1/chat/completions", '{"messages":[{"role":"user","content":"x"}],"max_tokens":1,'
         '"logit_bias":[[5,-1e400]]}', "-1e400"),
        ("/tokenize", '{"content":"x","n":1e400}', "1e400"),
        ("/apply-template", '{"messages":[{"role":"user","content":"x"}],"chat_template_kwargs":{"t":-1e400}}',
         "-1e400"),
    )
    for endpoint, body, number in cases:
        status, text = server.request(endpoint, body.encode())
        try:
            error = json.loads(text)["error"]
        except (ValueError, KeyError, TypeError):
            error = {}
        alive = server.get("/health")[0] == 200
        check(status == 400 and error.get("type") == "invalid_request_error"
              and f"number overflow parsing '{number}'" in error.get("message", "") and alive,
              f"{endpoint} with {number}: 400 naming it, the server serving: {status} {text[:200]} alive {alive}")


def check_n_probs_past_vocabulary(server):
    """n_probs past the vocabulary's size is the whole vocabulary: no more entries, and the settings say so."""
    n_vocab, h = len(vocab_tokens()), vocab_tokens().index("H")  # 'H' made likely: a whole character a token
    for n_probs in (1000000, 2147483647, n_vocab + 1):
        for post in (False, True):
            status, text = server.post("/completion", {"prompt": "x", "n_predict": 2, "n_probs": n_probs,
                                                       "post_sampling_probs": post, "logit_bias": [[h, 100]]})
            answer = json.loads(text) if status == 200 else {}
            entries = answer.get("completion_probabilities") or []
            sizes = [len(e.get("top_probs" if post else "top_logprobs", [])) for e in entries]
            check(status == 200 and len(entries) == 2 and all(0 < n <= n_vocab for n in sizes)
                  and (post or sizes == [n_vocab] * 2)
                  and answer.get("generation_settings", {}).get("n_probs") == n_vocab,
                  f"/completion n_probs {n_probs} (post-sampling {post}): at most the vocabulary's {n_vocab} "
                  f"entries a token, settings {answer.get('generation_settings', {}).get('n_probs')}: {status} "
                  f"{sizes} {text[:200] if status != 200 else ''}")


DEPTH_BOUND = 512  # the most levels of arrays and objects a request body may nest


def nested(levels):
    """JSON text of levels objects, one inside another."""
    return '{"k":' * levels + '"x"' + "}" * levels


def schema_chain(levels):
    """A JSON schema levels deep: objects whose one property is the next."""
    steps = (levels - 1) // 2
    inner = '{"type":"object","properties":{"a":' * steps + '{"type":"string"}' + "}}" * steps
    return inner if levels % 2 else '{"type":"array","items":%s}' % inner


def depth(text):
    """How many arrays and objects of a JSON text (with no brackets in its strings) hold one another."""
    most = level = 0
    for c in text:
        level += (c in "[{") - (c in "]}")
        most = max(most, level)
    return most


def check_request_bodies(server):
    """Bodies with an object of 100,000 keys, and nested to the bound and past it."""
    many = ",".join(f'"k{i:06d}":"v"' for i in range(100000))
    likely = '"temperature":0,"logit_bias":[[%d,100]]' % vocab_tokens().index("H")  # no early end
    chat = '"messages":[{"role":"user","content":"x"}],' + likely
    status, text = server.request("/apply-template", ('{"messages":[{"role":"user","content":"x"}]}').encode())
    prompt = json.loads(text).get("prompt") if status == 200 else None
    check(prompt is not None, f"/apply-template: the prompt of a short chat: {status} {text[:200]}")
    for what, path, body, want in (
            ("chat_template_kwargs of 100,000 keys", "/apply-template",
             '{"messages":[{"role":"user","content":"x"}],"chat_template_kwargs":{"o":{%s}}}' % many,
             lambda a: a.get("prompt") == prompt),
            ("100,000 keys as chat_template_kwargs", "/apply-template",
             '{"messages":[{"role":"user","content":"x"}],"chat_template_kwargs":{%s}}' % many,
             lambda a: a.get("prompt") == prompt),
            # the server's own parameters after 100,000 it does not know; n_predict over max_tokens, a key
            # given twice keeps its last value
            ("100,000 unknown parameters", "/v1/chat/completions",
             '{%s,"max_tokens":9,%s,"n_predict":1,"chat_template_kwargs":{%s},"n_predict":3}' % (chat, many, many),
             lambda a: a.get("usage", {}).get("completion_tokens") == 3),
            ("100,000 unknown parameters", "/v1/completions",
             '{"prompt":"x","max_tokens":1,%s,%s,"max_tokens":2}' % (many, likely),
             lambda a: a.get("usage", {}).get("completion_tokens") == 2)):
        status, text = server.request(path, body.encode(), timeout=300)
        answer = json.loads(text) if status == 200 else {}
        check(status == 200 and want(answer), f"{path} {what}: answered as its few keys: {status} {text[:200]}")
    # (where, body around a value, a value of some levels)
    under = (
        ("chat_template_kwargs", '{"messages":[{"role":"user","content":"x"}],"chat_template_kwargs":{"d":%s}}', nested),
        ("a tool's parameters", '{"messages":[{"role":"user","content":"x"}],"max_tokens":1,"tools":[{"type":'
         '"function","function":{"name":"f","parameters":{"type":"object","properties":{"a":%s}}}}]}', schema_chain),
        ("a message's content", '{"messages":[{"role":"user","content":[{"type":"text","text":"x","d":%s}]}],'
         '"max_tokens":1}', nested),
        ("an unknown parameter", '{"messages":[{"role":"user","content":"x"}],"max_tokens":1,"d":%s}', nested),
    )
    for where, around, value in under:
        before = around.split("%s")[0]
        outer = sum(c in "[{" for c in before) - sum(c in "]}" for c in before)  # levels open around the value
        for path in ("/apply-template", "/v1/chat/completions"):
            for levels, served in ((DEPTH_BOUND, True), (DEPTH_BOUND + 1, False), (100000, False)):
                body = around % value(levels - outer)
                status, text = server.request(path, body.encode(), timeout=300)
                message = error_message(text) or ""
                alive = server.get("/health")[0] == 200
                check(depth(body) == levels and alive
                      and (status == 200 if served else status == 400 and f"deeper than {DEPTH_BOUND}" in message),
                      f"{path}, {levels} levels through {where}: {'answered' if served else 'refused naming the bound'}"
                      f", the server serving: {status} {text[:200]}, alive {alive}")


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
            for check_answers in (check_not_utf8, check_held_back, check_sampled_bytes, check_keep_alive,
                                  check_tokenize_refusals, check_integer_ranges, check_nested_integers, check_seeds,
                                  check_number_overflow, check_n_probs_past_vocabulary, check_request_bodies):
                check_answers(server)
        finally:
            server.stop()
        check_adapters_and_embeddings(a.bin_dir, path, tmp)
        path = os.path.join(tmp, "chain.gguf")
        with open(path, "wb") as f:
            f.write(chain_model())
        server = Server(os.path.join(a.bin_dir, "llama-server"), path)
        try:
            for check_answers in (check_one_rule, check_token_entries, check_stop_word_entries):
                check_answers(server)
        finally:
            server.stop()
    return llm_model.verdict(failures)


if __name__ == "__main__":
    sys.exit(main())

"""Time and peak memory of llama-server on grammars of each shape, for one or more builds of it (ours,
main's, the release's own), each shape on a server of its own with an ordinary request sent 0.5 s
after it (how long that one waited):

- JSON schemas of 350 strings of maxLength 1000 and of 180 of maxLength 1999, chats whose tools are 50
  functions of 8 such parameters or 20 of 10 of maxLength 1999, a grammar of 8 times the old bound of
  4,194,304 written-out elements: what the release serves;
- a grammar of a billion elements, a repetition of 100,000, a schema integer bounded at 1e23, 16 rules
  that each begin with the next in two ways: what the bounds are for.

    grammar_bench.py --server NAME=LLAMA_SERVER [--server ...] --model chat.gguf --templates DIR [--only N,...]

Prints one table row per shape and build: status, seconds, the server's peak resident memory, the
ordinary request's status and wait, and the start of the answer.
"""
import argparse
import json
import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "llm"))
from tokenize_ends_test import Server  # noqa: E402


def strings_schema(n, max_length):
    return {"type": "object",
            "properties": {f"p{i}": {"type": "string", "maxLength": max_length} for i in range(n)}}


def tools(n_tools, n_params, max_length):
    return [{"type": "function", "function": {
        "name": f"f{j}", "description": "a function", "parameters": strings_schema(n_params, max_length)}}
        for j in range(n_tools)]


def chat(**kw):
    return dict({"messages": [{"role": "user", "content": "hi"}], "max_tokens": 8}, **kw)


RUNS = ("root ::= " + " ".join(f"r{i}" for i in range(1400)) + "\n"
        + "".join(f'r{i} ::= "k" "a"{{0,1999}}\n' for i in range(1400)))
def chain(n):
    return ("root ::= r0\n" + "".join(f'r{i} ::= r{i + 1} "a" | r{i + 1} "b"\n' for i in range(n))
            + f'r{n} ::= "c"\n')


CHAIN = chain(16)
SHAPES = [
    ("schema of 350 strings of maxLength 1000", "/completion",
     {"prompt": "x", "n_predict": 8, "json_schema": strings_schema(350, 1000)}),
    ("schema of 180 strings of maxLength 1999", "/completion",
     {"prompt": "x", "n_predict": 8, "json_schema": strings_schema(180, 1999)}),
    ("tools: 50 functions of 8 strings of maxLength 1000", "/v1/chat/completions",
     chat(tools=tools(50, 8, 1000), tool_choice="required")),
    ("tools: 20 functions of 10 strings of maxLength 1999", "/v1/chat/completions",
     chat(tools=tools(20, 10, 1999), tool_choice="required")),
    ("8 x the old bound: 1,400 rules of \"k\" \"a\"{0,1999}", "/completion",
     {"prompt": "x", "n_predict": 8, "grammar": RUNS}),
    ("a billion elements: a 500,000-byte literal {1999}", "/completion",
     {"prompt": "x", "n_predict": 8, "grammar": 'root ::= "' + "a" * 500000 + '"{1999}'}),
    ("x ::= \"a\"{100000}, root ::= x{10000}", "/completion",
     {"prompt": "x", "n_predict": 8, "grammar": 'x ::= "a"{100000}\nroot ::= x{10000}'}),
    ("schema integer minimum 1e23", "/completion",
     {"prompt": "x", "n_predict": 32, "json_schema": {"type": "integer", "minimum": 1e23}}),
    ("16 rules r_i ::= r_i+1 \"a\" | r_i+1 \"b\" (412 bytes)", "/completion",
     {"prompt": "x", "n_predict": 8, "grammar": CHAIN}),
    ("15 rules r_i ::= r_i+1 \"a\" | r_i+1 \"b\"", "/completion",
     {"prompt": "x", "n_predict": 8, "grammar": chain(15)}),
    ("schema enum of 3,000 strings", "/completion",
     {"prompt": "x", "n_predict": 16, "json_schema": {"enum": [f"value {i}" for i in range(3000)]}}),
    ("schema enum of 20,000 strings", "/completion",
     {"prompt": "x", "n_predict": 16, "json_schema": {"enum": [f"value {i}" for i in range(20000)]}}),
]


def answer_start(status, text):
    try:
        body = json.loads(text)
    except ValueError:
        return text[:100]
    if status != 200:
        return body.get("error", {}).get("message", text[:100])
    if "content" in body:
        return body["content"]
    return body["choices"][0]["message"].get("content")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", action="append", required=True, help="NAME=path of a llama-server")
    ap.add_argument("--model", required=True)
    ap.add_argument("--templates", required=True)
    ap.add_argument("--only", default="", help="the shapes' numbers, from 0")
    a = ap.parse_args()
    only = {int(i) for i in a.only.split(",") if i}
    template = os.path.join(a.templates, "Qwen-Qwen2.5-7B-Instruct.jinja")
    print("| build | shape | status | time | peak memory | ordinary request 0.5 s later | answer |")
    print("|---|---|---|---|---|---|---|")
    for number, (name, path, body) in enumerate(SHAPES):
        if only and number not in only:
            continue
        for server_arg in a.server:
            build, program = server_arg.split("=", 1)
            server = Server(program, a.model, extra=(
                "-t", "2", "-np", "2", "-c", "32768", "--override-kv", "llama.context_length=int:16384",
                "--jinja", "--chat-template-file", template))
            try:
                other = {}

                def ordinary():
                    time.sleep(0.5)
                    start = time.monotonic()
                    status, _ = server.post("/completion", {"prompt": "x", "n_predict": 2})
                    other["answer"] = (status, time.monotonic() - start)

                thread = threading.Thread(target=ordinary)
                thread.start()
                start = time.monotonic()
                status, text = server.request(path, json.dumps(body).encode(), timeout=600)
                seconds = time.monotonic() - start
                thread.join()
                with open(f"/proc/{server.p.pid}/status") as f:
                    peak = next(int(line.split()[1]) for line in f if line.startswith("VmHWM")) // 1024
                o_status, o_seconds = other["answer"]
                print(f"| {build} | {name} | {status} | {seconds:.2f} s | {peak} MB | {o_status} after "
                      f"{o_seconds:.2f} s | {str(answer_start(status, text))[:120]!r} |", flush=True)
            finally:
                server.stop()


if __name__ == "__main__":
    sys.exit(main())

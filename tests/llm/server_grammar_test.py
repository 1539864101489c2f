"""llama-server and the grammars a request carries:

- a repetition whose bounds are reversed ('root ::= "a"{2,1}', three bytes
  of grammar) is refused at once with 400 and its reason, through /completion
  and /v1/chat/completions, and so are a grammar that takes more than its
  bound to build (a billion elements) and one whose first stacks do (16 rules
  that each begin with the next in two ways); an ordinary request sent after
  each is answered;
- what the release serves is served, with output its schema or grammar
  takes: JSON schemas of 350 strings of maxLength 1000 and of 180 of
  maxLength 1999, an enum of 1,000 strings, a grammar of 8 times what the
  old bound let through, and
  chats whose tools are 50 functions of 8 such parameters or 20 of 10 of
  maxLength 1999;
- an integer of a JSON schema bounded past what int64_t or a double's digits
  hold (minimum 9007199254740993 = 2^53 + 1, 18446744073709551615, 1e19) is
  generated within its bounds, through /completion's json_schema and a chat's
  response_format, on a model that writes what the grammar lets it;
- bounds that allow no integer, or past 64 bits (1e23), are the client's
  error (400), named.

    server_grammar_test.py --bin-dir DIR --models DIR --templates DIR
"""
import argparse
import json
import os
import re
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import llm_model  # noqa: E402
from tokenize_ends_test import Server  # noqa: E402

failures = []
REVERSED = "failed to parse grammar: the repetition {2,1} has its maximum below its minimum"
PAST_BYTES = "failed to parse grammar: the grammar takes more than 1024 MiB to build"
PAST_STACKS = "failed to parse grammar: the grammar's first stacks are more than 32768"


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


def error_message(text):
    try:
        return json.loads(text)["error"]["message"]
    except (ValueError, KeyError, TypeError):
        return None


def content(path, text):
    answer = json.loads(text)
    if path == "/completion":
        return answer["content"]
    return answer["choices"][0]["message"]["content"]


def chat(body, **kw):
    return dict({"messages": [{"role": "user", "content": "a number"}]}, **body, **kw)


def check_refused_grammars(server):
    billion = 'root ::= "' + "a" * 500000 + '"{1999}'
    chain = ("root ::= r0\n" + "".join(f'r{i} ::= r{i + 1} "a" | r{i + 1} "b"\n' for i in range(16))
             + 'r16 ::= "c"\n')
    rows = [
        ("/completion", {"prompt": "x", "n_predict": 2, "grammar": 'root ::= "a"{2,1}'}, REVERSED),
        ("/completion", {"prompt": "x", "n_predict": 2, "grammar": 'root ::= [0-9]{16,15}'},
         "failed to parse grammar: the repetition {16,15} has its maximum below its minimum"),
        ("/v1/chat/completions", chat({"max_tokens": 2, "grammar": 'root ::= "a"{2,1}'}), REVERSED),
        ("/completion", {"prompt": "x", "n_predict": 2, "grammar": billion}, PAST_BYTES),
        ("/v1/chat/completions", chat({"max_tokens": 2, "grammar": billion}), PAST_BYTES),
        ("/completion", {"prompt": "x", "n_predict": 2, "grammar": chain}, PAST_STACKS),
    ]
    for path, body, reason in rows:
        start = time.monotonic()
        status, text = server.post(path, body)
        refused = time.monotonic() - start
        message = error_message(text) or ""
        check(status == 400 and reason in message, f"{path} grammar {body['grammar'][:40]!r}: 400 with "
              f"'{reason}' in {refused:.2f} s (got {status}: {text[:300]})")
        start = time.monotonic()
        status, text = server.post("/completion", {"prompt": "x", "n_predict": 2})
        check(status == 200, f"after it, an ordinary completion is answered in {time.monotonic() - start:.2f} s "
              f"(got {status}: {text[:200]})")


def strings_schema(n, max_length):
    """an object of n optional string properties of at most max_length characters (named to sort before
    "root", as the release's converter needs for 1,000 and more)"""
    return {"type": "object",
            "properties": {f"p{i}": {"type": "string", "maxLength": max_length} for i in range(n)}}


def takes(schema, value):
    """whether value is what a strings_schema takes"""
    return (isinstance(value, dict) and set(value) <= set(schema["properties"])
            and all(isinstance(v, str) and len(v) <= schema["properties"][k]["maxLength"] for k, v in value.items()))


def check_served_shapes(server):
    # the shapes the old bound of 4,194,304 written-out elements refused, which the release serves
    for n, max_length in ((350, 1000), (180, 1999)):
        schema = strings_schema(n, max_length)
        for path, body in (("/completion", {"prompt": "x", "n_predict": 256, "json_schema": schema}),
                           ("/v1/chat/completions", chat({"max_tokens": 256, "response_format": {
                               "type": "json_schema", "json_schema": {"name": "s", "schema": schema}}}))):
            start = time.monotonic()
            status, text = server.post(path, body)
            what = f"{path} a schema of {n} strings of maxLength {max_length}"
            if status != 200:
                check(False, f"{what}: answered (got {status}: {text[:300]})")
                continue
            answer = json.loads(text)
            out = content(path, text)
            ended = (answer.get("stop_type") == "eos" if path == "/completion"
                     else answer["choices"][0]["finish_reason"] == "stop")
            try:
                value = json.loads(out)
            except ValueError:
                value = None
            check(ended and takes(schema, value),
                  f"{what}: output the schema takes in {time.monotonic() - start:.2f} s (got {out[:200]!r})")
    # 8 times what the old bound let through: 1,400 rules of "k" "a"{0,1999} (~630 MB), its output what it takes
    runs = ("root ::= " + " ".join(f"r{i}" for i in range(1400)) + "\n"
            + "".join(f'r{i} ::= "k" "a"{{0,1999}}\n' for i in range(1400)))
    start = time.monotonic()
    status, text = server.post("/completion", {"prompt": "x", "n_predict": 8, "grammar": runs})
    out = content("/completion", text) if status == 200 else ""
    check(status == 200 and re.fullmatch(r"(ka*)+", out) is not None,
          f"/completion 1,400 rules of \"k\" \"a\"{{0,1999}}: output the grammar takes in {time.monotonic() - start:.2f} s "
          f"(got {status}: {text[:200]})")
    # an enum of 1,000 strings (1,000 first stacks), its output one of them
    values = [f"value {i}" for i in range(1000)]
    start = time.monotonic()
    status, text = server.post("/completion", {"prompt": "x", "n_predict": 16, "json_schema": {"enum": values}})
    out = content("/completion", text) if status == 200 else ""
    try:
        value = json.loads(out)
    except ValueError:
        value = None
    check(status == 200 and value in values,
          f"/completion a schema of an enum of 1,000 strings: one of them in {time.monotonic() - start:.2f} s "
          f"(got {status}: {text[:200]})")
    # tools of many such parameters: the chat's grammar of their calls is made and the chat answered
    for n_tools, n_params, max_length in ((50, 8, 1000), (20, 10, 1999)):
        tools = [{"type": "function", "function": {
            "name": f"f{j}", "description": "a function",
            "parameters": {"type": "object", "properties": {
                f"a{i}": {"type": "string", "maxLength": max_length} for i in range(n_params)}}}}
            for j in range(n_tools)]
        start = time.monotonic()
        status, text = server.post("/v1/chat/completions", chat({"max_tokens": 8, "tools": tools,
                                                                 "tool_choice": "required"}))
        check(status == 200, f"a chat whose tools are {n_tools} functions of {n_params} strings of maxLength "
              f"{max_length}: answered in {time.monotonic() - start:.2f} s (got {status}: {text[:300]})")


def check_schema_integers(server):
    rows = [
        ({"type": "integer", "minimum": 9007199254740993}, 9007199254740993, 16),
        ({"type": "integer", "minimum": 18446744073709551615}, 18446744073709551615, 20),
        ({"type": "integer", "minimum": 1e19}, 10 ** 19, 20),
        ({"type": "integer", "maximum": -9007199254740993}, None, 16),
    ]
    for schema, least, digits in rows:
        for path, body in (("/completion", {"prompt": "x", "n_predict": 32, "json_schema": schema}),
                           ("/v1/chat/completions", chat({"max_tokens": 32, "response_format": {
                               "type": "json_object", "schema": schema}}))):
            status, text = server.post(path, body)
            what = f"{path} {json.dumps(schema)}"
            if status != 200:
                check(False, f"{what}: answered (got {status}: {text[:300]})")
                continue
            number = content(path, text).strip()
            try:
                value = int(number)
            except ValueError:
                value = None
            magnitude = number.lstrip("-")
            within = value is not None and (value >= least if least is not None else value <= -9007199254740993)
            check(within and len(magnitude) == digits and magnitude[0] != "0",
                  f"{what}: an integer of {digits} digits within the bound (got {number!r})")


def check_bounds_that_allow_nothing(server):
    rows = [
        ({"type": "integer", "minimum": 5, "maximum": 3}, "its minimum 5 is above its maximum 3"),
        ({"type": "integer", "minimum": 18446744073709551615, "maximum": 9223372036854775807},
         "its minimum 18446744073709551615 is above its maximum 9223372036854775807"),
        ({"type": "integer", "minimum": "5"}, '"minimum" of an integer is not a number: "5"'),
        ({"type": "integer", "minimum": 1e23}, '"minimum" of an integer is past 64 bits'),
        ({"type": "integer", "exclusiveMaximum": -99999999999999999504004},
         '"exclusiveMaximum" of an integer is past 64 bits'),
    ]
    for schema, reason in rows:
        for path, body in (("/completion", {"prompt": "x", "n_predict": 2, "json_schema": schema}),
                           ("/v1/chat/completions", chat({"max_tokens": 2, "response_format": {
                               "type": "json_object", "schema": schema}}))):
            status, text = server.post(path, body)
            check(status == 400 and reason in (error_message(text) or ""),
                  f"{path} {json.dumps(schema)}: 400 with '{reason}' (got {status}: {text[:300]})")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin-dir", required=True)
    ap.add_argument("--models", required=True)
    ap.add_argument("--templates", required=True)
    a = ap.parse_args()
    # a context long enough for the tool lists' prompts, a chat template that calls tools
    server = Server(os.path.join(a.bin_dir, "llama-server"), os.path.join(a.models, "chat.gguf"), extra=(
        "-t", "2", "-c", "16384", "--override-kv", "llama.context_length=int:16384", "--jinja",
        "--chat-template-file", os.path.join(a.templates, "Qwen-Qwen2.5-7B-Instruct.jinja")))
    try:
        for check_answers in (check_refused_grammars, check_served_shapes, check_schema_integers,
                              check_bounds_that_allow_nothing):
            check_answers(server)
        check(server.get("/health")[0] == 200, "the server is serving at the end")
    finally:
        status = server.stop()
    check(status == 0, f"the server ends with status 0 on SIGTERM (got {status})")
    return llm_model.verdict(failures)


if __name__ == "__main__":
    sys.exit(main())

"""llama-server and the grammars a request carries:

- a repetition whose bounds are reversed ('root ::= "a"{2,1}', three bytes
  of grammar) is refused at once with 400 and its reason, through /completion
  and /v1/chat/completions, and so is a grammar whose repetitions write out
  more than their bound; the server goes on serving;
- an integer of a JSON schema bounded past what int64_t or a double's digits
  hold (minimum 9007199254740993 = 2^53 + 1, 18446744073709551615, 1e20) is
  generated within its bounds, through /completion's json_schema and a chat's
  response_format, on a model that writes what the grammar lets it;
- bounds that allow no integer are the client's error (400), named.

    server_grammar_test.py --bin-dir DIR --models DIR
"""
import argparse
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import llm_model  # noqa: E402
from tokenize_ends_test import Server  # noqa: E402

failures = []
REVERSED = "failed to parse grammar: the repetition {2,1} has its maximum below its minimum"
PAST_BOUND = "the grammar's repetitions write out more than 4194304 elements"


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
    # four rules that each write a 1,024-byte literal 1,025 times, and one more element
    literal = '"' + "a" * 1024 + '"{1025}'
    past_bound = "root ::= x0 x1 x2 x3\n" + "".join(f"x{i} ::= {literal}\n" for i in range(4)) + 'y ::= "b"{2}\n'
    rows = [
        ("/completion", {"prompt": "x", "n_predict": 2, "grammar": 'root ::= "a"{2,1}'}, REVERSED),
        ("/completion", {"prompt": "x", "n_predict": 2, "grammar": 'root ::= [0-9]{16,15}'},
         "failed to parse grammar: the repetition {16,15} has its maximum below its minimum"),
        ("/v1/chat/completions", chat({"max_tokens": 2, "grammar": 'root ::= "a"{2,1}'}), REVERSED),
        ("/completion", {"prompt": "x", "n_predict": 2, "grammar": past_bound}, PAST_BOUND),
    ]
    for path, body, reason in rows:
        status, text = server.post(path, body)
        message = error_message(text) or ""
        check(status == 400 and reason in message, f"{path} grammar {body['grammar'][:40]!r}: 400 with "
              f"'{reason}' (got {status}: {text[:300]})")
        status, text = server.post("/completion", {"prompt": "x", "n_predict": 2})
        check(status == 200, f"after it, an ordinary completion is answered (got {status}: {text[:200]})")


def check_schema_integers(server):
    rows = [
        ({"type": "integer", "minimum": 9007199254740993}, 9007199254740993, 16),
        ({"type": "integer", "minimum": 18446744073709551615}, 18446744073709551615, 20),
        ({"type": "integer", "minimum": 1e20}, 10 ** 20, 21),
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
    a = ap.parse_args()
    server = Server(os.path.join(a.bin_dir, "llama-server"), os.path.join(a.models, "chat.gguf"))
    try:
        for check_answers in (check_refused_grammars, check_schema_integers, check_bounds_that_allow_nothing):
            check_answers(server)
        check(server.get("/health")[0] == 200, "the server is serving at the end")
    finally:
        status = server.stop()
    check(status == 0, f"the server ends with status 0 on SIGTERM (got {status})")
    return llm_model.verdict(failures)


if __name__ == "__main__":
    sys.exit(main())

"""Grammars of each shape made through our core library and through the release's own (the pristine
build over the same ggml), each in a process of its own with its time and peak memory:

- what the release makes in bounded time and memory is made by ours: JSON schemas of hundreds of
  long strings (their properties named to sort before "root", as the release's own refusal of
  1,000 optional properties named after it asks), 8 times what the old bound of 4,194,304
  written-out elements let through, the grammars the release ships, a chain of rules that begin
  in 2^15 ways, enums of tens of thousands of values;
- what the bounds are for is refused by ours with its reason: a billion elements (16 GB in the
  release), a chain of 16 rules that begin in 2^16 ways (minutes in the release).

    grammar_shapes_test.py --driver grammar_make --schema-grammar schema_grammar --ours LIB
                           [--pristine LIB] --grammars DIR
"""
import argparse
import glob
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import llm_model  # noqa: E402

failures = []
MEMORY_CAP = 3 << 30
TIME_CAP = 120
PAST_BYTES = "the grammar takes more than 1024 MiB to build"
PAST_STACKS = "the grammar's first stacks are more than 32768"


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


def strings_schema(n, max_length):
    return {"type": "object",
            "properties": {f"p{i}": {"type": "string", "maxLength": max_length} for i in range(n)}}


def chain(n):
    """n rules that each begin with the next in two ways that continue differently (412 bytes for 16)"""
    return ("root ::= r0\n" + "".join(f'r{i} ::= r{i + 1} "a" | r{i + 1} "b"\n' for i in range(n))
            + f'r{n} ::= "c"\n')


def enum(n):
    """a start rule of n alternatives, as a JSON schema's enum of n strings writes (n first stacks)"""
    return "root ::= " + " | ".join(f'"\\"w{i}\\""' for i in range(n)) + "\n"


def optional_runs(n):
    """n rules of "a"{0,1999}: the old bound's edge (174 made, 175 refused)"""
    return ("root ::= " + " ".join(f"r{i}" for i in range(n)) + "\n"
            + "".join(f'r{i} ::= "a"{{0,1999}}\n' for i in range(n)))


def make(driver, lib, path):
    """(answer line, seconds, peak MB) of making the grammar at path in a process of its own"""
    out_path = path + ".out"
    start = time.monotonic()
    with open(out_path, "w") as out:
        p = subprocess.Popen(["prlimit", f"--as={MEMORY_CAP}", "--", driver, lib, path],
                             stdout=out, stderr=subprocess.DEVNULL)
    while True:
        pid, status, usage = os.wait4(p.pid, os.WNOHANG)
        if pid:
            break
        if time.monotonic() - start > TIME_CAP:
            p.kill()
            pid, status, usage = os.wait4(p.pid, 0)
            p.returncode = -9
            return f"not made within {TIME_CAP} s", time.monotonic() - start, usage.ru_maxrss // 1024
        time.sleep(0.01)
    seconds = time.monotonic() - start
    p.returncode = os.waitstatus_to_exitcode(status)
    with open(out_path) as f:
        answer = f.read().strip()
    if p.returncode != 0:
        answer = f"ended with status {p.returncode}"
    return answer, seconds, usage.ru_maxrss // 1024


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--driver", required=True)
    ap.add_argument("--schema-grammar", required=True)
    ap.add_argument("--ours", required=True)
    ap.add_argument("--pristine")
    ap.add_argument("--grammars", required=True)
    a = ap.parse_args()

    with tempfile.TemporaryDirectory(prefix="kyo-grammar-shapes-") as tmp:
        def schema_grammar(schema):
            path = os.path.join(tmp, "schema.json")
            with open(path, "w") as f:
                json.dump(schema, f)
            return subprocess.run([a.schema_grammar, path], check=True, capture_output=True, text=True).stdout

        # (name, grammar, what ours answers: None made, else a part of its reason)
        rows = [
            ("schema of 350 strings of maxLength 1000", schema_grammar(strings_schema(350, 1000)), None),
            ("schema of 180 strings of maxLength 1999", schema_grammar(strings_schema(180, 1999)), None),
            ("175 rules of \"a\"{0,1999} (the old bound's edge)", optional_runs(175), None),
            ("1,400 rules of \"a\"{0,1999} (8 x the old bound)", optional_runs(1400), None),
            ("15 rules that begin in 2 ways", chain(15), None),
            ("an enum of 20,000 values", enum(20000), None),
            ("an enum of 32,768 values", enum(32768), None),
            ("schema of an enum of 20,000 strings",
             schema_grammar({"enum": [f"value {i}" for i in range(20000)]}), None),
            ("a billion elements", 'root ::= "' + "a" * 500000 + '"{1999}\n', PAST_BYTES),
            ("16 rules that begin in 2 ways", chain(16), PAST_STACKS),
        ]
        for path in sorted(glob.glob(os.path.join(a.grammars, "*.gbnf"))):
            with open(path) as f:
                rows.append((os.path.basename(path), f.read(), None))

        print(f"{'grammar':<64} {'ours':<40} {'release':<24}")
        for name, grammar, refused in rows:
            path = os.path.join(tmp, "grammar.gbnf")
            with open(path, "w") as f:
                f.write(grammar)
            ours, t, peak = make(a.driver, a.ours, path)
            release = "not run"
            if a.pristine and refused is None:
                answer, rt, rpeak = make(a.driver, a.pristine, path)
                release = f"{answer[:10]} {rt:.2f} s {rpeak} MB"
                # a shape of ours to serve is one the release serves
                check(answer == "made", f"{name}: the release makes it (got {answer[:200]})")
            print(f"{name[:64]:<64} {ours[:10] + f' {t:.2f} s {peak} MB':<40} {release}", flush=True)
            if refused is None:
                check(ours == "made", f"{name}: made (got {ours[:300]})")
            else:
                check(ours.startswith("refused: ") and refused in ours, f"{name}: refused with '{refused}' (got {ours[:300]})")
    return llm_model.verdict(failures)


if __name__ == "__main__":
    sys.exit(main())

"""Chat templates stored in a model file, and a run of each language-model
tool on such a file that tells how it ended.

    import template_mutants as tm
    for label, template, reason in tm.TEMPLATES: ...
    data = tm.model_with(template)
    outcome, line = tm.run_tool("llama-cli", PROGRAM, PATH)

The model is llm_mutants' tiny llama model; only its tokenizer.chat_template
changes. Each row's reason is a text that the tools' error line holds (None:
the template renders, and every tool answers).
"""
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import llm_mutants as lm  # noqa: E402
from cpu_only import cpu_only  # noqa: E402  (tests/tools, put on the path by llm_mutants)

TURNS = "{% for m in messages %}<{{ m['role'] }}>{{ m['content'] }}{% endfor %}"
VALID = TURNS + "{% if add_generation_prompt %}<assistant>{% endif %}"
NESTS = "the template nests deeper than"
STEPS = "the rendering takes more than"

CHAT_ONLY_LABEL = "fails on the user's chat only"


def nested_200000(level):
    """A value made 20 levels deeper (each level: level % the one below) in each of 10,000 rounds, and let go."""
    value = "ns.x"
    for _ in range(20):
        value = level % value
    return "{% set ns = namespace(x=[]) %}{% for i in range(10000) %}{% set ns.x = " + value + " %}{% endfor %}" + VALID


# (label, template, a text of the reason line; None: the template is used)
TEMPLATES = [
    ("valid", VALID, None),
    ("syntax error", "{% for m in messages %}{{ m['content'] }}", "Unexpected token type"),
    ("raises", "{{ raise_exception('no chat here') }}", "no chat here"),
    ("unknown filter", "{% for m in messages %}{{ m['content'] | no_such_filter }}{% endfor %}",
     "Unknown (built-in) filter 'no_such_filter'"),
    ("slice step 0", "{% for m in messages %}{{ m['content'][::0] }}{% endfor %}", "slice step cannot be zero"),
    ("recursive macro", "{% macro f(n) %}{{ f(n + 1) }}{% endmacro %}{{ f(0) }}", "evaluations nested deeper than"),
    ("100,000 nested ifs", "{% if true %}" * 100000 + "x" + "{% endif %}" * 100000, NESTS),
    ("100,000 nested parentheses", "{{ " + "(" * 100000 + "1" + ")" * 100000 + " }}", NESTS),
    ("100,000 nots", "{{ " + "not " * 100000 + "true }}", NESTS),
    ("a sum of 100,000 terms", "{{ " + "+".join(["1"] * 100000) + " }}", NESTS),
    ("100,000 members", "{{ x" + ".a" * 100000 + " }}", NESTS),
    ("100,000 calls", "{{ f" + "()" * 100000 + " }}", NESTS),
    ("'x' * 1000000000", "{{ 'x' * 1000000000 }}" + TURNS, "repeated 1000000000 times"),
    ("a set in a loop of 10^6", "{% for i in range(1000000) %}{% set x = i %}{% endfor %}" + TURNS, STEPS),
    ("a loop over 10^7 characters", "{% set s = ('x' * 1000) * 10000 %}{% for i in range(s | length) %}"
     "{% set c = s[i] %}{% endfor %}" + TURNS, STEPS),
    ("range(10^11)", "{% for i in range(100000000000) %}{% endfor %}" + TURNS, STEPS),
    ("a list doubled 40 times",
     "{% set ns = namespace(l=[1]) %}{% for i in range(40) %}{% set ns.l = ns.l + ns.l %}{% endfor %}" + TURNS, STEPS),
    ("a replace that grows the text", "{{ ('x' * 1000) | replace('x', 'y' * 100000) }}" + TURNS, "bytes allowed"),
    ("indent(10^11)", "{{ 'a\nb' | indent(100000000000) }}" + TURNS, "bytes allowed"),
    # work and memory charged by size: a 57 MB text made, then appended, scanned or written out again and again
    ("a 57 MB text appended 100,000 times", "{% set big = ('x' * 57000) * 1000 %}{% set ns = namespace(s='') %}"
     "{% for i in range(100000) %}{% set ns.s = ns.s ~ big %}{% endfor %}" + TURNS, "bytes allowed"),
    ("a text that doubles itself 40 times", "{% set ns = namespace(s='x' * 1000) %}{% for i in range(40) %}"
     "{% set ns.s = ns.s ~ ns.s %}{% endfor %}" + TURNS, "bytes allowed"),
    ("'ab' in a 57 MB text 1,000 times", "{% set big = ('x' * 57000) * 1000 %}{% for i in range(1000) %}"
     "{% if 'ab' in big %}{% endif %}{% endfor %}" + TURNS, STEPS),
    ("a 57 MB text written 100,000 times", "{% set big = ('x' * 57000) * 1000 %}{% for i in range(100000) %}"
     "{{ big }}{% endfor %}" + TURNS, STEPS),
    ("an array that holds itself", "{% set a = [] %}{% set _ = a.append(a) %}{{ a }}" + TURNS,
     "values nested deeper than"),
    ("an array that holds itself, as JSON", "{% set a = [] %}{% set _ = a.append(a) %}{{ a | tojson }}" + TURNS,
     "values nested deeper than"),
    # renders the example chat the tools show at start, and every probe, but not the user's chat
    (CHAT_ONLY_LABEL, "{% if messages[-1]['content'] == 'Hello' %}{{ raise_exception('the user said Hello') }}"
     "{% endif %}" + VALID, "the user said Hello"),
    # used: a value 200,000 levels deep, made and let go (nothing reads it), each level in a list or kept
    # by a method bound to the level below
    ("a list nested 200,000 deep", nested_200000("[%s]"), None),
    ("a bound pop nested 200,000 deep", nested_200000("[%s].pop"), None),
    ("a bound append nested 200,000 deep", nested_200000("[%s.append]"), None),
    ("a bound get nested 200,000 deep", nested_200000("{'k': %s}.get"), None),
]
# A template that the legacy formatter (--no-jinja) does not know.
UNKNOWN_TO_LEGACY = "this custom template is not supported"


def model_with(template):
    """The tiny model's bytes with that chat template."""
    return lm.with_kv(lm.writer(), "tokenizer.chat_template", lm.GGUFWriter.STRING, template).to_bytes()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


LOG_LINE = re.compile(r"^\d+\.\d+\.\d+\.\d+ ([A-Z]) (.*)$")
MEMORY = ("bad_alloc", "failed to allocate", "out of memory", "Cannot allocate memory")
GEN = ["-n", "4", "-c", "256", "-t", "1", "--temp", "0", "--no-warmup"]


def _outcome(rc, err, used):
    """(outcome, line) of a run that ended with status rc (None: hung)."""
    lines = [l for l in err.decode("utf-8", "replace").splitlines() if l.strip()]
    errors = []  # each error line with the lines that go on from it (a template's source, the reason)
    follows = False
    for line in lines:
        m = LOG_LINE.match(line)
        if m:
            follows = m.group(1) == "E"
            if follows:
                errors.append(m.group(2))
        elif follows:
            errors[-1] += " " + line.strip()
    last = lines[-1] if lines else ""
    if rc is None:
        return "hang", last
    if rc < 0:
        return f"signal {signal.Signals(-rc).name}", last
    if any(any(t in l for t in MEMORY) for l in lines[-5:]):
        return "memory cap", last
    if rc == 0:
        return ("used", "") if used else ("status 0 without an answer", last)
    reason = " | ".join(errors)
    return ("refused", reason) if errors else ("refused without a reason", last)


def _run(cmd, env, timeout, stdin_data):
    p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env,
                         start_new_session=True)
    try:
        _, err = p.communicate(stdin_data, timeout=timeout)
        return p.returncode, err
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        _, err = p.communicate()
        return None, err


def _server(cmd, env, timeout):
    """Starts the server; when it is ready, asks for one chat answer, then ends it with SIGTERM."""
    with tempfile.TemporaryFile() as log:
        port = free_port()
        p = subprocess.Popen(cmd + ["--host", "127.0.0.1", "--port", str(port)], stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=log, env=env, start_new_session=True)
        http = urllib.request.build_opener(urllib.request.ProxyHandler({}))  # loopback, never a proxy
        deadline = time.monotonic() + timeout
        answered = False
        refusal = ""  # the error of a chat request that the server answered with one
        try:
            while p.poll() is None and time.monotonic() < deadline:
                try:
                    with http.open(f"http://127.0.0.1:{port}/health", timeout=5) as r:
                        ready = r.status == 200
                except (urllib.error.URLError, OSError):
                    ready = False
                if not ready:
                    time.sleep(0.1)
                    continue
                body = json.dumps({"messages": [{"role": "user", "content": "Hello"}], "max_tokens": 4}).encode()
                req = urllib.request.Request(f"http://127.0.0.1:{port}/v1/chat/completions", data=body,
                                             headers={"Content-Type": "application/json"})
                try:
                    with http.open(req, timeout=max(1.0, deadline - time.monotonic())) as r:
                        answered = r.status == 200 and "choices" in json.loads(r.read())
                except urllib.error.HTTPError as e:
                    try:
                        refusal = f"HTTP {e.code}: " + json.loads(e.read())["error"]["message"]
                    except (ValueError, KeyError, TypeError, OSError):
                        refusal = ""
                except (urllib.error.URLError, OSError, ValueError):
                    pass
                p.send_signal(signal.SIGTERM)
                break
            rc = p.wait(timeout=max(1.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            rc = None
        finally:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
        log.seek(0)
        err = log.read()
    return rc, err, answered, refusal


TOOLS = ("llama-completion", "llama-completion --no-jinja", "llama-server", "llama-cli")
# the user's chat typed on llama-completion's standard input rather than given with -p
TYPED = "llama-completion typed"


def run_tool(tool, program, path, timeout=120, memory=3 << 30):
    """(outcome, line) of one tool on the model at path, under an address-space
    cap and a time limit: "used" (an answer and status 0), "refused" (a failure
    status; line: its error lines), "refused without a reason", "signal NAME",
    "hang" or "memory cap". tool is one of TOOLS: llama-completion answers one
    chat turn (-cnv -st), with the template engine or the legacy formatter
    (TYPED: the turn read from standard input);
    llama-server one chat request (an error answer with its message counts as
    a refusal); llama-cli one line of input."""
    env = cpu_only(OMP_NUM_THREADS="1")
    env.pop("GGML_BACKEND_PATH", None)
    cap = ["prlimit", f"--as={memory}", "--", program, "-m", path] + GEN
    if tool == TYPED:
        rc, err = _run(cap + ["-cnv", "-st", "--jinja"], env, timeout, b"Hello\n")
        return _outcome(rc, err, True)
    if tool.startswith("llama-completion"):
        jinja = "--no-jinja" if tool.endswith("--no-jinja") else "--jinja"
        rc, err = _run(cap + ["-cnv", "-st", "-p", "Hello", jinja], env, timeout, b"")
        return _outcome(rc, err, True)
    if tool == "llama-server":
        rc, err, answered, refusal = _server(cap, env, timeout)
        if refusal and rc is not None and rc >= 0:
            return "refused", refusal  # the request's error answer, and the server ended well
        return _outcome(rc, err, answered)
    rc, err = _run(cap, env, timeout, b"Hello\n")
    return _outcome(rc, err, True)

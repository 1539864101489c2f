"""How long a hostile chat template holds its thread before the work bound
refuses it, for a large request: each template below makes as much work as
it can of one long user message (4 MiB by default), its loops following the
message's length (a template that takes too much work for any conversation
is refused by the parser's analysis, on short conversations of its own,
before the request's rendering; these are not), and the renderer
(tests/llm/template_render.cpp: common_chat_templates_apply as llama-server
renders a chat request) reports the steps it took and the seconds. Printed
per template and size: seconds (wall and CPU), steps, steps per CPU second,
and how it ended (a refusal is the client's error, HTTP 400 in llama-server).

    hostile_template_bench.py --render TEMPLATE_RENDER [--sizes 1,4] [--only NAME,...]
"""
import argparse
import json
import os
import resource
import subprocess
import tempfile

# each message's loops and depths follow its length (64 bytes a round), so that the parser's analysis,
# which renders short conversations of its own, passes them and the request's own rendering meets its bound
EACH = "{% for m in messages %}{% set k = ((m['content'] | length) / 64) | int %}"
LOOPS = "{% for i in range(k) %}{% for j in range(k) %}"
ENDS = "{% endfor %}{% endfor %}"
VARS = "".join("{%% set v%d = %d %%}" % (i, i) for i in range(400))
MACRO = "{% macro f(s, n) %}{% if n > 0 %}{{ f(s, n - 1) }}{{ f(s, n - 1) }}{% endif %}{% endmacro %}"
# (name, template[, conversation for a size]): each reads the user's message (one of message(size) where no
# conversation is given), and would run for hours unbounded
TEMPLATES = [
    ("macro recursion", MACRO + EACH + "{{ f(m['content'], [60, k] | min) }}{% endfor %}"),
    ("macro recursion, 400 variables", VARS + MACRO + EACH + "{{ f(m['content'], [60, k] | min) }}{% endfor %}"),
    ("a macro calling itself through caller()", "{% macro f(n) %}{% if n > 0 %}{% call f(n - 1) %}{{ caller() }}"
     "{% endcall %}{% endif %}{% endmacro %}" + EACH + LOOPS + "{{ f(100) }}" + ENDS + "{% endfor %}"),
    ("`in` scans of the message", "{% set n = 'a' * 5000 ~ 'b' %}" + EACH + LOOPS
     + "{% if n in m['content'] %}{% endif %}" + ENDS + "{% endfor %}"),
    ("`in` over a list", "{% set l = range(3000) %}" + EACH + LOOPS + "{% if 5000 in l %}{% endif %}" + ENDS
     + "{% endfor %}"),
    ("replace chain", "{% set n = 'a' * 5000 ~ 'b' %}" + EACH + LOOPS
     + "{% set x = m['content'].replace(n, 'c').replace('a', 'b').replace('b', 'a') %}" + ENDS + "{% endfor %}"),
    ("split", "{% set n = 'a' * 5000 ~ 'b' %}" + EACH + LOOPS
     + "{% set x = m['content'].split(n) %}{% set y = m['content'].rsplit(n) %}" + ENDS + "{% endfor %}"),
    ("split into a piece for each byte", EACH + "{% for i in range(k) %}{% set y = m['content'].split('a') %}"
     "{% endfor %}{% endfor %}"),
    ("upper/lower/title chain", EACH + LOOPS
     + "{% set x = m['content'] | upper | lower | title | capitalize %}" + ENDS + "{% endfor %}"),
    ("namespace growth", "{% set ns = namespace(s='') %}" + EACH + LOOPS
     + "{% set ns.s = ns.s ~ m['content'][:100] %}" + ENDS + "{% endfor %}"),
    ("a set in a scope of 400 variables", VARS + "{% set ns = namespace(x=0) %}" + EACH + LOOPS
     + "{% set ns.x = j %}{% set v399 = i %}" + ENDS + "{% endfor %}"),
    ("empty loops", EACH + LOOPS + ENDS + "{% endfor %}"),
    # a split from the right that finds its separator at the message's end, as often as the message is long
    ("rsplit at the end of the message", EACH + "{% for i in range(k) %}{% set x = m['content'].rsplit('b', 1) %}"
     "{% endfor %}{% endfor %}", lambda size: {"messages": [{"role": "user", "content": "a" * (size - 1) + "b"}]}),
    # template arguments of 100,000 keys that the template never reads: their reading must follow their size
    ("chat_template_kwargs of 100,000 keys, unread", EACH + "{{ m['content'] | length }}{% endfor %}",
     lambda size: {"messages": [{"role": "user", "content": "hello"}],
                   "chat_template_kwargs": {"o": {"k%06d" % i: "v" * max(1, size // 100000 - 12) for i in range(100000)}}}),
]


def message(size):
    """A message that makes the worst of the scans: the first byte of the needle everywhere."""
    return "a" * size


def conversation(row, size):
    return row[2](size) if len(row) > 2 else {"messages": [{"role": "user", "content": message(size)}]}


def run(render, template, chat):
    r0 = resource.getrusage(resource.RUSAGE_CHILDREN)
    p = subprocess.run([render, template, chat], capture_output=True, text=True)
    r1 = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (r1.ru_utime - r0.ru_utime) + (r1.ru_stime - r0.ru_stime)
    try:
        return json.loads(p.stdout.splitlines()[0]), cpu
    except (IndexError, ValueError):
        return {"ok": False, "error": f"status {p.returncode}: {p.stderr[-200:]}", "seconds": 0, "work": 0}, cpu


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--render", required=True)
    ap.add_argument("--sizes", default="4", help="message sizes in MiB")
    ap.add_argument("--only", default="")
    a = ap.parse_args()
    rows = [t for t in TEMPLATES if not a.only or any(o in t[0] for o in a.only.split(","))]
    with open("/proc/loadavg") as f:
        print("load average:", " ".join(f.read().split()[:3]))
    with tempfile.TemporaryDirectory() as tmp:
        for mib in a.sizes.split(","):
            print(f"a message (or template arguments) of {mib} MiB:")
            for row in rows:
                name, src = row[0], row[1]
                chat = os.path.join(tmp, "chat.json")
                with open(chat, "w") as f:
                    json.dump(conversation(row, int(float(mib) * (1 << 20))), f)
                template = os.path.join(tmp, "t.jinja")
                with open(template, "w") as f:
                    f.write(src)
                res, cpu = run(a.render, template, chat)
                how = "rendered" if res.get("ok") else ("refused (400): " if res.get("client_error") else "failed: ") \
                    + " ".join(res.get("error", "").split())[:60]
                work = res.get("work", 0)
                print(f"  {name:40} {res['seconds']:6.1f} s, {cpu:6.1f} s CPU, {work:>12,} steps, "
                      f"{work / max(cpu, 1e-9) / 1e6:5.1f} M steps/s; {how}", flush=True)


if __name__ == "__main__":
    main()

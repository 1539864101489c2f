"""Long conversations through real chat templates that read every message for
each message (their work grows with the square of the conversation):
llama-server renders each one past the size a fixed 2,000,000 steps allowed
(the renderer tool shows the work), and a template whose work grows faster
than its input allows is refused as the client's error: HTTP 400 from
llama-server, a line and status 1 from llama-completion and llama-cli, each
saying that the conversation is too large for the template's work bound. A
value as many levels deep as a message is long (each level kept by a method
bound to the one below) is let go with an answer, and the server serves on.
Values a template ties to each other in a loop are freed after each request:
the server's memory stays flat over repeated requests.

    long_chats_test.py --bin-dir DIR --templates DIR --render TEMPLATE_RENDER
"""
import argparse
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import long_chats  # noqa: E402
import template_mutants as tm  # noqa: E402

OLD_BOUND = 2000000
TOO_LARGE = "the conversation is too large for the chat template's work bound"
# (label, template file, messages: past where 2,000,000 steps ended the rendering)
REAL = [
    ("Solar-Open", "upstage-Solar-Open-100B.jinja", 400),
    ("command-r7b tool use", "CohereForAI-c4ai-command-r7b-12-2024-tool_use.jinja", 400),
    ("Cohere2MoE", "Cohere2MoE.jinja", 400),
]
# work that grows with the cube of a message's length: fine for a short one
CUBIC = ("{% for m in messages %}{% set n = m['content'] | length %}{% for a in range(n) %}{% for b in range(n) %}"
         "{% for c in range(n) %}{% endfor %}{% endfor %}{% endfor %}<{{ m['role'] }}>{{ m['content'] }}{% endfor %}"
         "{% if add_generation_prompt %}<assistant>{% endif %}")
LONG_LINE = "many words " * 20  # 220 characters: about 10^7 iterations
# a list that keeps a new copy of a 1 MB text for each message: past the memory bound of a long conversation
COPIES = ("{% set big = ('x' * 1000) * 1000 %}{% set l = [] %}{% for m in messages %}{% set _ = l.append(big ~ m['content']) %}"
          "{% endfor %}{% for m in messages %}<{{ m['role'] }}>{{ m['content'] }}{% endfor %}")
TOO_MUCH_MEMORY = "the conversation is too large for the chat template's memory bound"
# a value one level deeper for each byte of a message, each level kept by a method bound to the one below
BOUND_POPS = ("{% set z = namespace(x=[]) %}{% for m in messages %}{% for i in range(m['content'] | length) %}"
              "{% set z.x = [z.x].pop %}{% endfor %}{% endfor %}" + tm.VALID)

# values tied in a loop by each request's rendering, and the message each request sends: before they were freed,
# each request kept 5 MB or more for the life of the server
TIED = [
    ("a list holding its own append, 5,000 times",
     "{% set l = [] %}{% for i in range(5000) %}{% if l.append(l.append) %}{% endif %}{% endfor %}" + tm.VALID,
     "short"),
    ("a caller kept in a namespace from its own call, a 2 MiB message",
     "{% set ns = namespace() %}{% macro keep() %}{% set ns.c = caller %}{% endmacro %}{% call keep() %}{% endcall %}"
     + tm.VALID, "a" * (2 << 20)),
]
# growth of the resident memory from the 10th to the 40th request that still counts as flat (30 requests kept
# 150 MB or more). The allocator keeps one pool for all the server's threads (a request served by a thread that
# served none before does not grow the memory by what that thread's own pool keeps), and gives a block of
# 128 KiB or more back when it is freed (its own rule moves that size up after such a free, and what it keeps
# then follows the timing of the frees)
FLAT_MARGIN = 32 << 20
STEADY_ALLOCATOR = {"MALLOC_ARENA_MAX": "1", "MALLOC_MMAP_THRESHOLD_": "131072"}

failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


def env():
    e = dict(os.environ, GGML_VK_VISIBLE_DEVICES="", OMP_NUM_THREADS="1")
    e.pop("GGML_BACKEND_PATH", None)
    return e


class Server:
    def __init__(self, program, model, log, extra_env=None):
        self.port = tm.free_port()
        self.p = subprocess.Popen([program, "-m", model, "--jinja", "-c", "256", "-t", "1", "--no-warmup",
                                   "--host", "127.0.0.1", "--port", str(self.port)],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log,
                                  env=dict(env(), **(extra_env or {})),
                                  start_new_session=True)
        self.http = urllib.request.build_opener(urllib.request.ProxyHandler({}))  # loopback, never a proxy
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and self.p.poll() is None:
            try:
                with self.http.open(f"http://127.0.0.1:{self.port}/health", timeout=5) as r:
                    if r.status == 200:
                        return
            except (urllib.error.URLError, OSError):
                pass
            time.sleep(0.1)
        raise RuntimeError("llama-server did not start")

    def post(self, path, body):
        """(status, answer as JSON)"""
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json"})
        try:
            with self.http.open(req, timeout=300) as r:
                return r.status, json.loads(r.read())
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read() or b"{}")

    def rss(self):
        """the server's resident memory in bytes"""
        with open(f"/proc/{self.p.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
        raise RuntimeError("no VmRSS for llama-server")

    def stop(self):
        self.p.send_signal(signal.SIGTERM)
        try:
            self.p.wait(timeout=60)
        except subprocess.TimeoutExpired:
            os.killpg(self.p.pid, signal.SIGKILL)
            self.p.wait()


def model_file(tmp, name, template):
    path = os.path.join(tmp, name + ".gguf")
    with open(path, "wb") as f:
        f.write(tm.model_with(template))
    return path


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin-dir", required=True)
    ap.add_argument("--templates", required=True)
    ap.add_argument("--render", required=True)
    a = ap.parse_args()
    server_bin = os.path.join(a.bin_dir, "llama-server")
    with tempfile.TemporaryDirectory() as tmp, tempfile.TemporaryFile() as log:
        for label, name, n in REAL:
            path = os.path.join(a.templates, name)
            with open(path, encoding="utf-8") as f:
                template = f.read()
            chat = long_chats.conversation(n, tools=True)
            chat_path = os.path.join(tmp, "chat.json")
            with open(chat_path, "w") as f:
                json.dump(chat, f)
            # the work it takes: past the old bound
            r = subprocess.run([a.render, path, chat_path], capture_output=True, text=True, timeout=300)
            got = json.loads(r.stdout) if r.stdout.strip() else {}
            check(got.get("ok") is True and got.get("work", 0) > OLD_BOUND,
                  f"{label}, {n} messages: rendered, {got.get('work')} steps: {r.stdout[-300:]}")
            server = Server(server_bin, model_file(tmp, "real", template), log)
            try:
                status, answer = server.post("/apply-template", chat)
                prompt = answer.get("prompt", "")
                last = chat["messages"][-1]["content"]
                check(status == 200 and last in prompt, f"{label}, {n} messages through llama-server: {status} "
                      f"{len(prompt)} characters {json.dumps(answer)[:300]}")
            finally:
                server.stop()

        cubic = model_file(tmp, "cubic", CUBIC)
        server = Server(server_bin, cubic, log)
        try:
            status, answer = server.post("/apply-template", {"messages": [{"role": "user", "content": "short"}]})
            check(status == 200, f"cubic template, a short message: {status} {json.dumps(answer)[:300]}")
            for path in ("/apply-template", "/v1/chat/completions"):
                status, answer = server.post(path, {"messages": [{"role": "user", "content": LONG_LINE}],
                                                    "max_tokens": 2})
                message = answer.get("error", {}).get("message", "")
                check(status == 400 and message.startswith(TOO_LARGE),
                      f"cubic template, a long message, {path}: {status} {message[:300]!r}")
        finally:
            server.stop()

        # the values a rendering holds are bounded for a long conversation too; the server goes on serving
        server = Server(server_bin, model_file(tmp, "copies", COPIES), log)
        try:
            chat = long_chats.conversation(800, tools=False)
            status, answer = server.post("/apply-template", chat)
            message = answer.get("error", {}).get("message", "")
            check(status == 400 and message.startswith(TOO_MUCH_MEMORY),
                  f"copies of a text for each of 800 messages: {status} {message[:300]!r}")
            status, answer = server.post("/apply-template", long_chats.conversation(20, tools=False))
            check(status == 200, f"copies of a text for each of 20 messages, after: {status} {json.dumps(answer)[:300]}")
        finally:
            server.stop()

        # a message of 70 to 100 KB makes the value as many levels deep: an answer or a 400 with its reason
        # when it is let go, and the server serves on
        server = Server(server_bin, model_file(tmp, "pops", BOUND_POPS), log)
        try:
            for size in (70000, 100000):
                status, answer = server.post("/apply-template", {"messages": [{"role": "user", "content": "a" * size}]})
                message = answer.get("error", {}).get("message", "")
                check(status == 200 or (status == 400 and message), f"a value {size} levels deep through bound "
                      f"methods: {status} {message[:300]!r}")
            status, answer = server.post("/v1/chat/completions", {"messages": [{"role": "user", "content": "short"}],
                                                                  "max_tokens": 2})
            check(status == 200 and server.p.poll() is None, f"a chat after the deep values: {status} "
                  f"{json.dumps(answer)[:300]}")
        finally:
            server.stop()

        # values a rendering ties in a loop are freed with it: the memory after 40 requests is that after 10
        for label, template, content in TIED:
            server = Server(server_bin, model_file(tmp, "tied", template), log, STEADY_ALLOCATOR)
            try:
                rss = {}
                statuses = set()
                for i in range(1, 41):
                    status, _ = server.post("/apply-template", {"messages": [{"role": "user", "content": content}]})
                    statuses.add(status)
                    if i in (10, 40):
                        time.sleep(0.5)  # the request's own values freed after its answer
                        rss[i] = server.rss()
                check(statuses == {200} and rss[40] - rss[10] < FLAT_MARGIN,
                      f"{label}: statuses {sorted(statuses)}, resident memory {rss[10] >> 20} MiB after 10 requests, "
                      f"{rss[40] >> 20} MiB after 40")
            finally:
                server.stop()

        gen = ["-m", cubic, "-n", "2", "-c", "256", "-t", "1", "--temp", "0", "--no-warmup", "--jinja"]
        runs = [("llama-completion", gen + ["-cnv", "-st", "-p", LONG_LINE], b""),
                ("llama-cli", gen, (LONG_LINE + "\n").encode())]
        for program, args, stdin in runs:
            p = subprocess.run([os.path.join(a.bin_dir, program)] + args, input=stdin, capture_output=True,
                               env=env(), timeout=300)
            err = p.stderr.decode("utf-8", "replace")
            lines = [l for l in err.splitlines() if TOO_LARGE in l and "Unable to generate parser" not in l]
            check(p.returncode == 1 and len(lines) >= 1, f"cubic template, a long message, {program}: status "
                  f"{p.returncode}, {lines[:1] or err[-300:]!r}")
    if failures:
        print("FAILED:", "; ".join(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

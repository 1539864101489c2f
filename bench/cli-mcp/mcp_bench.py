"""kyo-cli mcp figures against the loopback stand-in MCP listener, beside a
direct HTTP client (Python, one kept-alive connection) doing the same calls:

  - relay latency p50/p99 with replies of 16 B, 256 KiB and 8 MiB;
  - time from start to the first offline answer;
  - peak resident memory of the bridge;
  - a batch of 5,000 tools/list answered offline: time and peak memory
    beside the size of the answer;
  - replies that never end (a JSON body, an event-stream line), at 20 MB/s
    and at full loopback speed: time to the request's error and peak memory;
    the same with input ending right after the call: exit status and time;
  - a flood of small events at full speed: peak memory while the AI app
    reads, and while it reads nothing for 10 s (with the bytes the listener
    got out meanwhile);
  - an answer of 60 MiB made of 7.8 M small objects (one, then six at
    once): time, peak memory, and how long a ping sent meanwhile waited;
  - a 10,000-message mix (requests, notifications, batches) with the
    listener restarted every 100 calls, counting requests answered exactly
    once;
  - the memory table: peak resident memory by shape (a top-level array of
    tiny elements, an array of small JSON-RPC messages, many small objects,
    one object of many members, one long string) and path (a listener's JSON
    body with status 200 or 500, one event, an over-long input line), beside
    many replies at once (twelve of one object of many members; six of
    those and six long strings), the listener's own requests in a stream and the bridge's own answers to
    an AI app that does not read or sends a very large batch.

  - the main thread's longest stall while the listener misbehaves (keys
    with escapes in random order, a batch answered in reverse, stray
    answers with standard error unread).

usage: mcp_bench.py KYO_CLI [--quick] [--memory | --stalls]  (only that part)
"""
import http.client
import json
import os
import queue
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
LISTENER = os.path.join(HERE, "..", "..", "tests", "cli-mcp", "standin_listener.py")


class ListenerProcess:
    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, LISTENER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())

    def command(self, word):
        self.proc.stdin.write(word + "\n")
        self.proc.stdin.flush()
        assert self.proc.stdout.readline().strip() == "ok"

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def peak_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


class Bridge:
    def __init__(self, kyo_cli, env):
        self.proc = subprocess.Popen([kyo_cli, "mcp"], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def send(self, data):
        self.proc.stdin.write(data + b"\n")
        self.proc.stdin.flush()

    def recv(self, timeout=60):
        return self.lines.get(timeout=timeout)

    def peak_rss_kib(self):
        return peak_rss_kib(self.proc.pid)

    def close(self):
        self.proc.stdin.close()
        return self.proc.wait(timeout=30)


def call_line(msg_id, name, arguments):
    return json.dumps({"jsonrpc": "2.0", "id": msg_id, "method": "tools/call",
                       "params": {"name": name, "arguments": arguments}}).encode()


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


def environment(tmp, **extra):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": tmp, "LANG": "C.UTF-8",
           "KYO_ISOLATED_PROFILE_DIR": os.path.join(tmp, "profile")}
    env.update(extra)
    return env


def latency(kyo_cli, tmp, listener, sizes):
    direct = http.client.HTTPConnection("127.0.0.1", listener.port)
    bridge = Bridge(kyo_cli, environment(tmp, KYO_API_URL="http://127.0.0.1:%d" % listener.port))
    bridge.send(call_line(0, "big", {"size": 1}))  # warm up the connection
    bridge.recv()
    print("relay latency (reply payload; ms; p50 / p99; bridge vs direct)")
    for label, size, runs in sizes:
        line = call_line(1, "big", {"size": size})
        direct_ms, bridge_ms = [], []
        for _ in range(runs):
            start = time.perf_counter()
            direct.request("POST", "/v1/mcp", body=line, headers={"Content-Type": "application/json",
                                                                    "Accept": "application/json, text/event-stream"})
            body = direct.getresponse().read()
            json.loads(body)
            direct_ms.append((time.perf_counter() - start) * 1000)
            start = time.perf_counter()
            bridge.send(line)
            json.loads(bridge.recv())
            bridge_ms.append((time.perf_counter() - start) * 1000)
        d50, d99 = statistics.median(direct_ms), percentile(direct_ms, 0.99)
        b50, b99 = statistics.median(bridge_ms), percentile(bridge_ms, 0.99)
        print("  %-8s bridge %8.2f / %8.2f   direct %8.2f / %8.2f   ratio p50 %.2fx  (%d calls)"
              % (label, b50, b99, d50, d99, b50 / d50, runs))
    peak = bridge.peak_rss_kib()
    bridge.close()
    direct.close()
    print("peak resident memory of the bridge after the 8 MiB replies: %.1f MiB" % (peak / 1024.0))


def first_offline_answer(kyo_cli, tmp, runs):
    times, peaks = [], []
    line = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/list"}).encode()
    for _ in range(runs):
        start = time.perf_counter()
        bridge = Bridge(kyo_cli, environment(tmp, KYO_API_URL="http://127.0.0.1:9"))
        bridge.send(line)
        reply = json.loads(bridge.recv())
        times.append((time.perf_counter() - start) * 1000)
        assert len(reply["result"]["tools"]) == 24
        peaks.append(bridge.peak_rss_kib())
        bridge.close()
    print("start to first offline answer (tools/list, nothing listening): median %.1f ms, max %.1f ms (%d runs)"
          % (statistics.median(times), max(times), runs))
    print("peak resident memory, offline session: %.1f MiB" % (max(peaks) / 1024.0))


def big_batch(kyo_cli, tmp, members):
    bridge = Bridge(kyo_cli, environment(tmp, KYO_API_URL="http://127.0.0.1:9"))
    line = json.dumps([{"jsonrpc": "2.0", "id": n, "method": "tools/list"} for n in range(members)]).encode()
    start = time.perf_counter()
    bridge.send(line)
    reply = bridge.recv(timeout=600)
    elapsed = time.perf_counter() - start
    answers = json.loads(reply)
    assert [a["id"] for a in answers] == list(range(members))
    peak = bridge.peak_rss_kib()
    bridge.close()
    print("batch of %d tools/list offline (%.0f KiB line): answered in %.2f s, answer %.1f MiB, peak resident "
          "memory %.1f MiB" % (members, len(line) / 1024.0, elapsed, len(reply) / 1048576.0, peak / 1024.0))


def endless_replies(kyo_cli, tmp, listener):
    for tool, fast in (("endless_json", False), ("endless_line", False), ("endless_json", True),
                       ("endless_line", True)):
        bridge = Bridge(kyo_cli, environment(tmp, KYO_API_URL="http://127.0.0.1:%d" % listener.port))
        start = time.perf_counter()
        bridge.send(call_line(1, tool, {"fast": fast}))
        while True:
            reply = json.loads(bridge.recv(timeout=120))
            if reply.get("id") == 1:
                break
        elapsed = time.perf_counter() - start
        peak = bridge.peak_rss_kib()
        bridge.close()
        print("%s reply that never ends (%s): request answered (%s) after %.2f s, peak resident memory %.1f MiB"
              % (tool, "full speed" if fast else "20 MB/s", reply.get("error", {}).get("data", {}).get("error_code"),
                 elapsed, peak / 1024.0))
    for tool in ("endless_json", "endless_line"):
        bridge = Bridge(kyo_cli, environment(tmp, KYO_API_URL="http://127.0.0.1:%d" % listener.port))
        start = time.perf_counter()
        bridge.send(call_line(1, tool, {"fast": True}))
        status = bridge.close()
        elapsed = time.perf_counter() - start
        answers = []
        while True:
            line = bridge.recv(timeout=5)
            if line is None:
                break
            value = json.loads(line)
            if value.get("id") == 1:
                answers.append(value.get("error", {}).get("data", {}).get("error_code"))
        print("%s at full speed, input ended right after the call: exit %d after %.2f s, answers %s"
              % (tool, status, elapsed, answers))


def flood(kyo_cli, tmp):
    sys.path.insert(0, os.path.dirname(LISTENER))
    from standin_listener import Listener
    for pause in (0, 10):
        listener = Listener().start()
        proc = subprocess.Popen([kyo_cli, "mcp"], env=environment(tmp, KYO_API_URL=listener.base_url),
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        proc.stdin.write(call_line(1, "flood", {"total": 1 << 40}) + b"\n")
        proc.stdin.flush()
        start = time.perf_counter()
        if pause:
            time.sleep(pause)
            held = listener.flood_sent
        got = 0
        while time.perf_counter() - start < pause + 4:
            got += len(proc.stdout.read1(1 << 20))
        peak = peak_rss_kib(proc.pid)
        proc.kill()
        proc.wait()
        listener.stop()
        if pause:
            print("flood of small events, AI app reading nothing for %d s: the listener got %.1f MiB out meanwhile; "
                  "then 4 s of reading %.0f MiB; peak resident memory %.1f MiB"
                  % (pause, held / 1048576.0, got / 1048576.0, peak / 1024.0))
        else:
            print("flood of small events, AI app reading: %.0f MiB in 4 s, peak resident memory %.1f MiB"
                  % (got / 1048576.0, peak / 1024.0))


def many_objects(kyo_cli, tmp, listener, count):
    """The ping goes to the listener, which is busy sending the answers
    itself; a line with an empty method is answered by the bridge alone and
    shows how long its own loop was held up."""
    for copies in (1, 6):
        bridge = Bridge(kyo_cli, environment(tmp, KYO_API_URL="http://127.0.0.1:%d" % listener.port))
        bridge.send(json.dumps({"jsonrpc": "2.0", "id": 0, "method": "ping"}).encode())
        bridge.recv()
        start = time.perf_counter()
        for n in range(copies):
            bridge.send(call_line(n + 1, "many_objects", {"count": count}))
        time.sleep(0.2)
        waits = {"ping": [], "local": []}
        big_left = copies
        size = 0
        for _ in range(5):
            sent = {}
            for kind, message in (("ping", {"jsonrpc": "2.0", "id": "ping", "method": "ping"}),
                                  ("local", {"jsonrpc": "2.0", "id": "local", "method": ""})):
                sent[kind] = time.perf_counter()
                bridge.send(json.dumps(message).encode())
            while sent:
                line = bridge.recv(timeout=300)
                kind = json.loads(line).get("id") if len(line) < 4096 else None
                if kind in sent:
                    waits[kind].append(time.perf_counter() - sent.pop(kind))
                else:
                    size = len(line)
                    big_left -= 1
            time.sleep(0.3)
        for _ in range(big_left):
            size = len(bridge.recv(timeout=300))
        elapsed = time.perf_counter() - start
        peak = bridge.peak_rss_kib()
        bridge.close()
        print("answer of %d small objects (%.1f MiB) x%d: all relayed in %.2f s; meanwhile a ping to the listener "
              "waited up to %.3f s, a line the bridge answers itself up to %.3f s; peak resident memory %.1f MiB"
              % (count, size / 1048576.0, copies, elapsed, max(waits["ping"]), max(waits["local"]), peak / 1024.0))


def mix(kyo_cli, tmp, listener, total):
    """Windows of 20 messages in flight; the listener restarts every 100."""
    bridge = Bridge(kyo_cli, environment(tmp, KYO_API_URL="http://127.0.0.1:%d" % listener.port))
    expected = {}
    seen = {}
    sent = 0
    next_id = 1
    start = time.perf_counter()
    down = False

    def read_until(ids, deadline):
        while ids and time.monotonic() < deadline:
            try:
                line = bridge.recv(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                break
            if line is None:
                break
            value = json.loads(line)
            for reply in value if isinstance(value, list) else [value]:
                if "id" in reply and "method" not in reply:
                    seen[reply["id"]] = seen.get(reply["id"], 0) + 1
                    ids.discard(reply["id"])

    while sent < total:
        window = set()
        for _ in range(20):
            kind = sent % 10
            if kind == 7:
                line = json.dumps({"jsonrpc": "2.0", "method": "notifications/progress"}).encode()
            elif kind == 8:
                batch = [{"jsonrpc": "2.0", "id": next_id, "method": "ping"},
                         {"jsonrpc": "2.0", "id": next_id + 1, "method": "tools/list"}]
                window.update((next_id, next_id + 1))
                next_id += 2
                line = json.dumps(batch).encode()
            else:
                name = "get_kyo_status" if kind % 2 else "list_jobs"
                line = call_line(next_id, name, {}) if kind < 5 else json.dumps(
                    {"jsonrpc": "2.0", "id": next_id, "method": "ping"}).encode()
                window.add(next_id)
                next_id += 1
            bridge.send(line)
            sent += 1
            if sent % 100 == 0:
                listener.command("start" if down else "stop")
                down = not down
        for msg_id in window:
            expected[msg_id] = True
        read_until(set(window), time.monotonic() + 30)
    read_until(set(k for k in expected if k not in seen), time.monotonic() + 30)
    elapsed = time.perf_counter() - start
    status = bridge.close()
    if down:
        listener.command("start")
    once = sum(1 for k in expected if seen.get(k) == 1)
    twice = sum(1 for k in expected if seen.get(k, 0) > 1)
    missing = sum(1 for k in expected if k not in seen)
    print("%d-message mix, listener restarted every 100 calls: %d requests with ids, %d answered exactly once, "
          "%d more than once, %d unanswered; %.1f s, exit status %d" % (total, len(expected), once, twice, missing,
                                                                        elapsed, status))


SHAPES = (("array", "top-level array of tiny elements"), ("rpc_array", "array of small JSON-RPC messages"),
          ("rpc_tiny", "array of {\"jsonrpc\":\"2.0\"}"),
          ("objects", "many small objects"), ("members", "one object of many members"),
          ("string", "one long string"))


class MemoryCase:
    """One bridge for one row of the memory table; lines are read as bytes
    and only small ones are parsed."""

    def __init__(self, kyo_cli, env):
        self.bridge = Bridge(kyo_cli, env)
        self.start = time.perf_counter()

    def until(self, done, timeout=300):
        while True:
            line = self.bridge.recv(timeout=timeout)
            if line is None:
                return "no answer"
            outcome = done(line)
            if outcome:
                return outcome

    def finish(self, table, path, shape, amount, outcome):
        elapsed = time.perf_counter() - self.start
        peak = self.bridge.peak_rss_kib()
        self.bridge.proc.kill()
        self.bridge.proc.wait()
        table.append((path, shape, amount, outcome, elapsed, peak / 1024.0))
        print("  %-21s %-34s %-9s %-32s %7.2f %9.1f" % table[-1], flush=True)


def outcome_of(line, msg_id=1):
    """What a line says about the request msg_id: a result, an error code,
    or None when it is not that answer. A line of more than 1 MiB is the
    answer itself."""
    if len(line) > (1 << 20):
        return "result (%.0f MiB line)" % (len(line) / 1048576.0)
    value = json.loads(line)
    for reply in value if isinstance(value, list) else [value]:
        if reply.get("id") == msg_id and "method" not in reply:
            error = reply.get("error")
            if not error:
                return "result"
            return (error.get("data") or {}).get("error_code") or str(error.get("code"))
    return None


def memory_table(kyo_cli, tmp, listener, size):
    table = []
    print("memory table: peak resident memory of the bridge, one run per row")
    print("  %-21s %-34s %-9s %-32s %7s %9s" % ("path", "shape", "size", "outcome", "seconds", "peak MiB"))
    relayed = environment(tmp, KYO_API_URL="http://127.0.0.1:%d" % listener.port)
    offline = environment(tmp, KYO_API_URL="http://127.0.0.1:9")
    sys.path.insert(0, os.path.dirname(LISTENER))
    from standin_listener import shaped_reply
    mib = "%d MiB" % (size >> 20)
    for path, arguments in (("listener body", {}), ("listener body, 500", {"status": 500}),
                            ("one event", {"event": True}), ("one event, 500", {"event": True, "status": 500})):
        for shape, label in SHAPES:
            case = MemoryCase(kyo_cli, relayed)
            case.bridge.send(call_line(1, "shaped", dict(arguments, shape=shape, size=size)))
            case.finish(table, path, label, mib, case.until(outcome_of))
    # Replies at once: twelve tools/call replies of one object of many
    # members (as JSON bodies, then as one event each), then six of those
    # beside six stand_in/big replies.
    for label, calls, bigs, shaped in (
            ("12 x one object of many members", 12, 0, {"shape": "members"}),
            ("the same, one event each", 12, 0, {"shape": "members", "event": True}),
            ("6 x that + 6 x one long string", 6, 6, {"shape": "members"}),
            ("12 x rpc_tiny, one event each", 12, 0, {"shape": "rpc_tiny", "event": True}),
            ("the same with status 500", 12, 0, {"shape": "rpc_tiny", "event": True, "status": 500}),
            ("6 x each of those", 12, 0, {"shape": "rpc_tiny", "event": True, "mixed": True})):
        case = MemoryCase(kyo_cli, relayed)
        for n in range(calls):
            arguments = dict(shaped, size=size - (1 << 20) if shaped["shape"] == "rpc_tiny" else size)
            if arguments.pop("mixed", False) and n % 2:
                arguments["status"] = 500
            case.bridge.send(call_line(n, "shaped", arguments))
        for n in range(calls, calls + bigs):
            case.bridge.send(json.dumps({"jsonrpc": "2.0", "id": n, "method": "stand_in/big",
                                         "params": {"size": size}}).encode())
        whole = 0
        for _ in range(calls + bigs):
            line = case.bridge.recv(timeout=600)
            if line is None:
                break
            whole += len(line) >= size - (1 << 20)
        case.finish(table, "replies at once", label, mib, "%d whole of %d" % (whole, calls + bigs))
    for shape, label in SHAPES:
        line = shaped_reply(shape, 1, size)
        case = MemoryCase(kyo_cli, offline)
        case.bridge.send(line)

        def refused(answer):
            reply = json.loads(answer)
            return "%s, id %s" % (reply["error"]["code"], json.dumps(reply.get("id")))

        case.finish(table, "input line", label, "%.0f MiB" % (len(line) / 1048576.0), case.until(refused))
    count = 3000000
    case = MemoryCase(kyo_cli, relayed)
    case.bridge.send(call_line(1, "ask_flood", {"count": count}))
    case.finish(table, "listener requests", "requests in one stream", "%d" % count, case.until(outcome_of))
    for count in (600, 1500):
        case = MemoryCase(kyo_cli, relayed)
        case.bridge.send(call_line(1, "ask_flood", {"count": count, "id_size": (1 << 20) - 100}))
        outcome = case.until(outcome_of)
        # The stream has ended: what its requests held must be free again.
        rss = 0
        with open("/proc/%d/status" % case.bridge.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1]) / 1024.0
        case.finish(table, "listener requests", "1 MiB ids in one stream", "%d" % count,
                    "%s, then %.0f MiB" % (outcome, rss))
    # The bridge's own answers: an AI app that sends 30,000 tools/list and
    # reads nothing for 10 s, then reads them all.
    count = 30000
    start = time.perf_counter()
    proc = subprocess.Popen([kyo_cli, "mcp"], env=offline, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    lines = b"".join(json.dumps({"jsonrpc": "2.0", "id": n, "method": "tools/list"}).encode() + b"\n"
                     for n in range(count))
    threading.Thread(target=lambda: (proc.stdin.write(lines), proc.stdin.close()), daemon=True).start()
    time.sleep(10)
    answered = sum(1 for _ in range(count) if b'"id"' in proc.stdout.readline())
    peak = peak_rss_kib(proc.pid)
    proc.kill()
    proc.wait()
    table.append(("bridge's own answers", "tools/list lines, unread for 10 s", "%d" % count,
                  "%d answered" % answered, time.perf_counter() - start, peak / 1024.0))
    print("  %-21s %-34s %-9s %-32s %7.2f %9.1f" % table[-1], flush=True)
    for label, line in (
            ("batch of tools/list", json.dumps([{"jsonrpc": "2.0", "id": n, "method": "tools/list"}
                                                for n in range(22400)], separators=(",", ":")).encode()),
            ("batch of tiny members [1,1,...]", b"[" + b"1," * 2000000 + b"1]")):
        case = MemoryCase(kyo_cli, offline)
        case.bridge.send(line)

        def batch_outcome(answer):
            errors = answer.count(b"batch_answer_too_large")
            if not errors:
                return "answered, %.0f MiB line" % (len(answer) / 1048576.0)
            if b'"id"' not in answer:
                return "one error without id"
            return "%d errors, %.0f MiB line" % (errors, len(answer) / 1048576.0)

        case.finish(table, "bridge's own answers", label, "%.0f KiB" % (len(line) / 1024.0), case.until(batch_outcome))


def main_thread_stalls(kyo_cli, tmp, listener):
    """The bridge's own loop while the listener misbehaves: a line the
    bridge answers itself is sent every 50 ms, and the longest wait for its
    answer is the longest stall of the main thread."""
    print("main thread while the listener misbehaves (longest wait of a line the bridge answers itself)")
    batch = [{"jsonrpc": "2.0", "id": "r", "method": "stand_in/reverse"}] + [
        {"jsonrpc": "2.0", "id": n, "method": "ping"} for n in range(100000)]
    cases = (("escaped keys in random order, 10 MiB", call_line(1, "shaped", {"shape": "escaped", "size": 10 << 20})),
             ("escaped keys in random order, 60 MiB", call_line(1, "shaped", {"shape": "escaped", "size": 60 << 20})),
             ("batch of 100,000 answered in reverse", json.dumps(batch).encode()),
             ("200,000 answers to no request, stderr unread",
              call_line(1, "answer_as", {"ids": ["stray-%d" % n for n in range(200000)] + [1]})))
    for label, line in cases:
        env = environment(tmp, KYO_API_URL="http://127.0.0.1:%d" % listener.port)
        proc = subprocess.Popen([kyo_cli, "mcp"], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        lines = queue.Queue()
        threading.Thread(target=lambda: [lines.put(l) for l in proc.stdout], daemon=True).start()
        start = time.perf_counter()
        proc.stdin.write(line + b"\n")
        proc.stdin.flush()
        sent, longest, probes, done = {}, 0.0, 0, None
        while done is None and time.perf_counter() - start < 600:
            probes += 1
            sent[probes] = time.perf_counter()
            proc.stdin.write(json.dumps({"jsonrpc": "2.0", "id": "probe-%d" % probes, "method": ""}).encode() + b"\n")
            proc.stdin.flush()
            deadline = time.perf_counter() + 0.05
            while True:
                try:
                    out = lines.get(timeout=max(0.0, deadline - time.perf_counter()))
                except queue.Empty:
                    break
                if out.startswith(b'{"error"') and b'"probe-' in out[:200]:
                    n = int(json.loads(out)["id"].split("-")[1])
                    longest = max(longest, time.perf_counter() - sent.pop(n))
                else:
                    done = time.perf_counter() - start
        for n, at in sent.items():
            longest = max(longest, time.perf_counter() - at)
        proc.kill()
        proc.wait()
        print("  %-48s answered in %7.2f s; longest stall %.3f s (%d probes)" % (label, done or -1, longest, probes),
              flush=True)


def main():
    kyo_cli = sys.argv[1]
    quick = "--quick" in sys.argv
    tmp = tempfile.mkdtemp(prefix="kyo-mcp-bench-")
    listener = ListenerProcess()
    if "--stalls" in sys.argv:
        try:
            main_thread_stalls(kyo_cli, tmp, listener)
        finally:
            listener.close()
        return
    if "--memory" in sys.argv:
        try:
            memory_table(kyo_cli, tmp, listener, 60 << 20)
        finally:
            listener.close()
        return
    try:
        sizes = [("16 B", 16, 50 if quick else 300), ("256 KiB", 256 * 1024, 10 if quick else 60),
                 ("8 MiB", 8 * 1024 * 1024, 3 if quick else 15)]
        latency(kyo_cli, tmp, listener, sizes)
        first_offline_answer(kyo_cli, tmp, 3 if quick else 15)
        big_batch(kyo_cli, tmp, 5000)
        endless_replies(kyo_cli, tmp, listener)
        flood(kyo_cli, tmp)
        many_objects(kyo_cli, tmp, listener, 7800000)
        mix(kyo_cli, tmp, listener, 1000 if quick else 10000)
        main_thread_stalls(kyo_cli, tmp, listener)
        memory_table(kyo_cli, tmp, listener, (16 if quick else 60) << 20)
    finally:
        listener.close()


if __name__ == "__main__":
    main()

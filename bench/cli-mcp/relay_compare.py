"""Relay latency (p50, replies of 16 B, 256 KiB and 8 MiB) and throughput
(calls per second with 50 in flight) of one or more kyo-cli builds, side by
side in one run against the same stand-in listener, the builds taking turns
round by round.

usage: relay_compare.py KYO_CLI [KYO_CLI ...] [--rounds N]
"""
import json
import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mcp_bench import Bridge, ListenerProcess, call_line, environment  # noqa: E402

SIZES = [("16 B", 16, 100), ("256 KiB", 256 * 1024, 20), ("8 MiB", 8 * 1024 * 1024, 4)]


def latencies(bridge, size, runs):
    times = []
    line = call_line(1, "big", {"size": size})
    for _ in range(runs):
        start = time.perf_counter()
        bridge.send(line)
        json.loads(bridge.recv())
        times.append((time.perf_counter() - start) * 1000)
    return times


def throughput(bridge, calls, window):
    start = time.perf_counter()
    sent = answered = 0
    while answered < calls:
        while sent < calls and sent - answered < window:
            sent += 1
            bridge.send(call_line(sent, "big", {"size": 16}))
        json.loads(bridge.recv())
        answered += 1
    return calls / (time.perf_counter() - start)


def main():
    args = sys.argv[1:]
    rounds = 3
    if "--rounds" in args:
        at = args.index("--rounds")
        rounds = int(args[at + 1])
        del args[at:at + 2]
    builds = [os.path.abspath(path) for path in args]
    tmp = tempfile.mkdtemp(prefix="kyo-relay-compare-")
    listener = ListenerProcess()
    results = {build: {"lat": {label: [] for label, _, _ in SIZES}, "rate": []} for build in builds}
    try:
        for _ in range(rounds):
            for build in builds:
                bridge = Bridge(build, environment(tmp, KYO_API_URL="http://127.0.0.1:%d" % listener.port))
                bridge.send(call_line(0, "big", {"size": 1}))
                bridge.recv()
                for label, size, runs in SIZES:
                    results[build]["lat"][label] += latencies(bridge, size, runs)
                results[build]["rate"].append(throughput(bridge, 2000, 50))
                bridge.close()
    finally:
        listener.close()
    print("%-44s %10s %10s %10s %14s" % ("build (p50 ms by reply size; calls/s, 50 in flight)", "16 B",
                                         "256 KiB", "8 MiB", "calls/s"))
    for build in builds:
        row = results[build]
        print("%-44s %10.2f %10.2f %10.2f %14.0f" % (
            build[-44:], *(statistics.median(row["lat"][label]) for label, _, _ in SIZES),
            statistics.median(row["rate"])))


if __name__ == "__main__":
    main()

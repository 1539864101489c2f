"""Chat templates stored in the model file: llama-completion (one chat turn,
with the template engine and with the legacy formatter), llama-server (one
chat request) and llama-cli (one line of input) each end with a status and,
when the template cannot be used, an error line with the reason: no signal,
no hang, no run into the memory cap.

    stored_templates_test.py --bin-dir DIR
"""
import argparse
import concurrent.futures
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import template_mutants as tm  # noqa: E402


def expected(tool, reason):
    """The texts of which the error line must hold one (None: the tool answers)."""
    if tool.endswith("--no-jinja"):
        # the engine still reads the template; the legacy formatter knows none of these
        return [tm.UNKNOWN_TO_LEGACY] + ([reason] if reason else [])
    return None if reason is None else [reason]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin-dir", required=True)
    ap.add_argument("--jobs", type=int, default=2)
    a = ap.parse_args()
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        work = []
        for i, (label, template, reason) in enumerate(tm.TEMPLATES):
            path = os.path.join(tmp, f"t{i}.gguf")
            with open(path, "wb") as f:
                f.write(tm.model_with(template))
            for tool in tm.TOOLS + ((tm.TYPED,) if label == tm.CHAT_ONLY_LABEL else ()):
                work.append((label, tool, path, expected(tool, reason)))

        def one(item):
            label, tool, path, want = item
            program = os.path.join(a.bin_dir, tool.split()[0])
            return item, tm.run_tool(tool, program, path)

        with concurrent.futures.ThreadPoolExecutor(a.jobs) as pool:
            for (label, tool, _, want), (outcome, line) in pool.map(one, work):
                if want is None:
                    ok = outcome == "used"
                else:
                    ok = outcome == "refused" and any(w in line for w in want)
                print(("ok  " if ok else "FAIL") + f" {label}, {tool}: {outcome}: {line[-300:]}")
                if not ok:
                    failures.append(f"{label}, {tool}")
    if failures:
        print("FAILED:", "; ".join(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

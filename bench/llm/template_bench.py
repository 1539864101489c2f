"""How long a conversation each chat template of the pinned tree renders, and
how long that takes: our template engine against the pristine release's.

For each template in TEMPLATES_DIR, conversations of a realistic shape
(tests/llm/long_chats.py: a system prompt, two tools, turns of user ->
assistant tool call -> tool result -> assistant; and without tools, user ->
assistant) that fill a 128k-token context (about 512 KiB of message text at
4 bytes a token), and a few shorter ones, are rendered by OUR_RENDER (built
against our engine: it reports the work each rendering took and the input's
size in the units of the work bound) and by the pristine release's engine
(built here from PRISTINE_SRC's committed common/jinja with the same source,
bench/llm/template_engine_render.cpp). Printed per template and size: ours
(seconds, work / bound) and upstream's seconds; a template that refuses the
conversation for its content (a role it does not take) is shown with the
first words of its reason.

    template_bench.py --render OUR_RENDER (--pristine-src PRISTINE_SRC | --upstream-render R) --templates DIR
                      [--only NAME,...] [--sizes 250,1000,full] [--upstream-timeout S]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "llm"))
import long_chats  # noqa: E402

CONTEXT_BYTES = 512 << 10  # 128k tokens at about 4 bytes a token
LEAST, PER_UNIT = 2000000, 10000  # the work bound of our engine (common/jinja/utils.h)


def build_upstream(src, out_dir):
    """The renderer built against the release's committed template engine."""
    tree = os.path.join(out_dir, "pristine")
    os.makedirs(tree)
    archive = subprocess.run(["git", "-C", src, "archive", "HEAD", "common/jinja", "common/unicode.cpp",
                              "common/unicode.h", "vendor/nlohmann"], check=True, capture_output=True).stdout
    subprocess.run(["tar", "-x", "-C", tree], input=archive, check=True)
    exe = os.path.join(out_dir, "upstream-render")
    sources = [os.path.join(tree, "common", "jinja", f) for f in sorted(os.listdir(os.path.join(tree, "common", "jinja")))
               if f.endswith(".cpp")]
    subprocess.run(["g++", "-O2", "-std=c++17", "-I" + os.path.join(tree, "common"), "-I" + os.path.join(tree, "vendor")]
                   + sources + [os.path.join(tree, "common", "unicode.cpp"),
                                os.path.join(HERE, "template_engine_render.cpp"), "-o", exe], check=True)
    return exe


def render(exe, template, chat_path, timeout):
    """The renderer's answer for one conversation (None: not done in time)."""
    try:
        r = subprocess.run([exe, template, chat_path], capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None
    try:
        return json.loads(r.stdout.splitlines()[0])
    except (IndexError, ValueError):
        return {"ok": False, "error": f"status {r.returncode}: {r.stderr[-200:]}", "seconds": 0}


def show(res, ours):
    if res is None:
        return "not done in time"
    if not res["ok"]:
        return "refused: " + " ".join(res["error"].split())[:70]
    text = f"{res['seconds']:.2f} s"
    if ours and res.get("units"):
        bound = LEAST + PER_UNIT * res["units"]
        text += f", {res['work'] / bound:.3f} of the bound ({res['work']:,} steps)"
    return text


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--render", required=True)
    ap.add_argument("--pristine-src", help="a checkout of the release: its renderer is built from it")
    ap.add_argument("--upstream-render", help="the renderer, already built against the release's engine")
    ap.add_argument("--templates", required=True)
    ap.add_argument("--only", default="")
    ap.add_argument("--sizes", default="250,1000,full")
    ap.add_argument("--upstream-timeout", type=float, default=600)
    a = ap.parse_args()
    names = sorted(f for f in os.listdir(a.templates) if f.endswith(".jinja"))
    if a.only:
        names = [n for n in names if any(o in n for o in a.only.split(","))]
    with tempfile.TemporaryDirectory() as tmp:
        upstream = a.upstream_render or build_upstream(a.pristine_src, tmp)
        chats = []
        for tools in (True, False):
            full = long_chats.messages_for_bytes(CONTEXT_BYTES, tools)
            for size in a.sizes.split(","):
                n = full if size == "full" else int(size)
                chat = long_chats.conversation(n, tools)
                path = os.path.join(tmp, f"chat-{n}-{int(tools)}.json")
                with open(path, "w") as f:
                    json.dump(chat, f)
                label = f"{len(chat['messages'])} messages, {long_chats.text_bytes(chat):,} characters, " + \
                        ("2 tools" if tools else "no tools")
                chats.append((label, path))
        start = time.monotonic()
        for name in names:
            template = os.path.join(a.templates, name)
            print(name, flush=True)
            for label, path in chats:
                ours = render(a.render, template, path, None)
                theirs = render(upstream, template, path, a.upstream_timeout)
                print(f"  {label}: ours {show(ours, True)}; upstream {show(theirs, False)}", flush=True)
        print(f"({time.monotonic() - start:.0f} s in all)")


if __name__ == "__main__":
    main()

"""The native chat mode's reading of the rendering, end to end through
llama-completion on markers.gguf: which rendering gives the prompt's parts,
what the chat code adds after it, and the roles as the template's values.

    chat_rules_test.py --bin-dir DIR --models DIR --plugin PATH

Each row is a small template, a chat and the markers the prompt must hold.
"""
import argparse
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import llm_test  # noqa: E402

# The chat code's template analysis renders a user message and a reply with
# its reasoning before it renders the chat. With a template that writes the
# reasoning, a user message holding that whole text renders the same prompt
# text; only the chat's own rendering marks all of it as message text.
ANALYSIS_USER = "U_USER_MSG Hello END_U"
ANALYSIS_REASONING = "REASON_PART I am thinking END_R"
ANALYSIS_REPLY = "A_ASST_MSG I can help END_A"
REASONING_WRITTEN = ("{#- END_R -#}{% for m in messages %}{% if m.reasoning_content is defined %}"
                     "{{ m.reasoning_content }}{% endif %}{{ m.content }}{% endfor %}")
# A template in the form the chat code completes itself: it writes no
# generation prompt, so the code adds "<|turn>model\n" after the rendering.
TURN_ADDED = ("{#- '<|tool_call>call:' the chat code's <|turn>model\n -#}"
              "{% for m in messages %}<|turn>{{ m.role }}\n{{ m.content }}<turn|>\n{% endfor %}")
# Roles written inside a marker; the source holds no "user" and no "system".
ROLE_IN_MARKER = "{% for m in messages %}<|{{ m.role }}|>\n{{ m.content }}{% endfor %}<|assistant|>\n"

CHAT = [{"role": "system", "content": "Be brief."}, {"role": "user", "content": "hi"},
        {"role": "assistant", "content": "hello"}, {"role": "user", "content": "go"}]

ROWS = [
    ("the chat's own rendering, not the analysis's of the same text", REASONING_WRITTEN,
     [{"role": "user", "content": ANALYSIS_USER + ANALYSIS_REASONING + ANALYSIS_REPLY}], {}),
    ("text the chat code adds after the rendering", TURN_ADDED, CHAT, {"<|turn>": 5, "<turn|>": 4}),
    ("roles as the template's values", ROLE_IN_MARKER, CHAT, {"<|system|>": 1, "<|user|>": 2, "<|assistant|>": 2}),
]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin-dir", required=True)
    ap.add_argument("--models", required=True)
    ap.add_argument("--plugin", required=True)
    llm_test.A = ap.parse_args()
    names = llm_test.NAMES["markers"]
    with tempfile.TemporaryDirectory() as tmp:
        for label, template, msgs, want in ROWS:
            rc, got, text, err = llm_test.native(tmp, "markers", template, ["-n", "0"], msgs)
            if rc != 0 or got is None:
                llm_test.check(False, f"{label}: status {rc} {err[-500:]!r}")
                continue
            counts = llm_test.marker_counts(got, names)
            llm_test.check(counts == want, f"{label}: markers {counts} != {want} in {text!r}")
    if llm_test.FAILURES:
        print(f"{len(llm_test.FAILURES)} failure(s)")
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()

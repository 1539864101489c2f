"""Tokens per second of llama-completion on a small generated model (CPU, all
threads), with and without the GPU choice by PCI address and its proof, beside
llama-bench from the same tree on the same weights; the time from start to
the first generated token; and the native chat mode's own cost: laying out
the prompt of 128 messages (through the model's template, and through one
that shows every message twice), refusing a 4 MiB object of 500,000 keys,
tokenising a 4 MiB message of added-token texts on deepseek-llm's vocabulary
(VOCAB_MODEL, about 2,400 added tokens), laying out 128 messages that act
on each other through the Qwen3 template, and the cost of 128 messages of
31 KiB beside one message of 4 MiB through that template (the aim: at most
twice), and on a SentencePiece vocabulary whose merges give a control token
for "hithere" (MERGE_MODEL), 1 and 4 MiB of text that merges into it beside
as much plain text (the aim: at most twice).

    llm_bench.py BIN_DIR PLUGIN MODEL --vocab-model VOCAB_MODEL --merge-model MERGE_MODEL
                 --templates DIR [--tokens N] [--runs R] [--threads T]

The choice and proof need a Vulkan GPU with a PCI id; the test back end
(PLUGIN) provides one that computes on the CPU, so "fake GPU, --device" and
"fake GPU, --device-pci-id" differ only by the choice and the proof.
"""
import argparse
import itertools
import json
import os
import re
import statistics
import subprocess
import tempfile
import time

PCI = "0000:03:00.0"


def env_for(plugin):
    e = dict(os.environ)
    e["GGML_VK_VISIBLE_DEVICES"] = ""
    if plugin:
        e["GGML_BACKEND_PATH"] = plugin
        e["KYO_TEST_FAKE_GPUS"] = PCI
    return e


def completion_run(bin_dir, model, extra, plugin, tokens, threads):
    """(tokens per second of generation, seconds from start to the first token)."""
    args = [os.path.join(bin_dir, "llama-completion"), "-m", model, "-p", "Once upon a time", "-n", str(tokens),
            "--ignore-eos", "--temp", "0", "-no-cnv", "--no-display-prompt", "-t", str(threads), "-c", "1024",
            "--no-warmup"] + extra
    start = time.perf_counter()
    p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                         env=env_for(plugin))
    first = None
    while p.stdout.read(1):
        if first is None:
            first = time.perf_counter() - start
    err = p.stderr.read().decode("utf-8", "replace")
    p.wait()
    if p.returncode != 0:
        raise SystemExit(f"llama-completion {' '.join(extra)} failed ({p.returncode}):\n{err[-800:]}")
    m = re.search(r"eval time =\s*[\d.]+ ms /\s*\d+ runs\s*\(\s*[\d.]+ ms per token,\s*([\d.]+) tokens per second\)",
                  err.split("prompt eval time")[-1])
    return float(m.group(1)), first


def llama_bench(bin_dir, model, tokens, threads, runs):
    out = subprocess.run([os.path.join(bin_dir, "llama-bench"), "-m", model, "-p", "0", "-n", str(tokens),
                          "-t", str(threads), "-r", str(runs), "-o", "csv"], capture_output=True, text=True,
                         env=env_for(None), check=True).stdout
    head, row = [l for l in out.splitlines() if l.strip()][:2]
    cols = [c.strip('"') for c in head.split(",")]
    return float(row.split(",")[cols.index("avg_ts")].strip('"'))


LOG_TIME = re.compile(r"^(\d+)\.(\d+)\.(\d+)\.(\d+) [A-Z] (.*)$")


def log_seconds(line):
    m = LOG_TIME.match(line)
    # minutes.seconds.milliseconds.microseconds
    return (int(m.group(1)) * 60 + int(m.group(2)) + int(m.group(3)) / 1e3 + int(m.group(4)) / 1e6,
            m.group(5)) if m else (None, line)


def chat_format_seconds(bin_dir, model, path, extra):
    """Seconds from the last start-up line to the native chat line: rendering and tokenising."""
    args = [os.path.join(bin_dir, "llama-completion"), "-m", model, "--chat-messages-file", path, "-n", "1",
            "-c", "2048", "--no-warmup"] + extra
    err = subprocess.run(args, capture_output=True, text=True, env=env_for(None), stdin=subprocess.DEVNULL).stderr
    start = end = None
    for line in err.splitlines():
        t, text = log_seconds(line)
        if text.startswith("system_info:"):
            start = t
        elif text.startswith("native chat: "):
            end = t
    if start is None or end is None:
        raise SystemExit(f"llama-completion --chat-messages-file failed:\n{err[-800:]}")
    return end - start


def chat_figures(bin_dir, model, runs):
    turns = ("{% for m in messages %}<|start_header_id|>{{ m['role'] }}<|end_header_id|>\n\n{{ m['content'] | trim }}"
             " / {{ m['content'] | trim }}<|eot_id|>{% endfor %}<|start_header_id|>assistant<|end_header_id|>\n\n")
    msgs = [{"role": "user" if i % 2 == 0 else "assistant", "content": f" turn {i} <|eot_id|> "} for i in range(127)]
    msgs.append({"role": "user", "content": "last"})
    alphabet = [chr(c) for c in range(0x23, 0x7f) if chr(c) != "\\"]
    keys = itertools.chain(alphabet, (a + b for a in alphabet for b in alphabet),
                           (a + b + c for a in alphabet for b in alphabet for c in alphabet))
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "chat.json")
        with open(path, "w") as f:
            json.dump(msgs, f)
        for name, extra in (("model_template", []), ("shown_twice", ["--chat-template", turns])):
            s = statistics.median(chat_format_seconds(bin_dir, model, path, extra) for _ in range(runs))
            print(f"native_chat_128_messages_{name}_layout_s\t{s:.3f}")
        many = os.path.join(tmp, "many.json")
        with open(many, "w") as f:
            f.write("{" + ",".join(f'"{k}":0' for k in itertools.islice(keys, 500000)) + "}")
        start = time.perf_counter()
        subprocess.run([os.path.join(bin_dir, "llama-completion"), "-m", model, "--chat-messages-file", many],
                       capture_output=True, env=env_for(None), stdin=subprocess.DEVNULL)
        print(f"native_chat_4mib_object_refusal_s\t{time.perf_counter() - start:.3f}")


def chat_cost_figures(bin_dir, vocab_model, templates, runs):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "pad.json")
        text = "[PAD100100]x" * ((4194304 - 64) // 12)
        with open(path, "w") as f:
            json.dump([{"role": "user", "content": text}], f)
        s = statistics.median(chat_format_seconds(bin_dir, vocab_model, path, []) for _ in range(runs))
        print(f"native_chat_4mib_added_token_texts_s\t{s:.3f}")
        msgs = [{"role": "system", "content": "Be brief."}]
        for i in range(63):
            msgs += [{"role": "user", "content": f"question {i}"},
                     {"role": "assistant", "content": f"<think>thought {i}</think>answer {i}"}]
        msgs.append({"role": "user", "content": "<tool_response>ok</tool_response>"})
        with open(path, "w") as f:
            json.dump(msgs, f)
        extra = ["--chat-template-file", os.path.join(templates, "Qwen-Qwen3-0.6B.jinja"), "-c", "8192"]
        s = statistics.median(chat_format_seconds(bin_dir, vocab_model, path, extra) for _ in range(runs))
        print(f"native_chat_128_messages_acting_on_each_other_layout_s\t{s:.3f}")
        prose = "The river ran past the old mill, and the miller counted sacks of grain. "
        chunk = (prose * (31 * 1024 // len(prose) + 1))[:31 * 1024]
        # replies holding their thinking and a last message shaped like a tool's response, as above
        msgs = [{"role": "system", "content": chunk}]
        for i in range(63):
            msgs += [{"role": "user", "content": chunk},
                     {"role": "assistant", "content": "<think>" + chunk[:1024] + "</think>" + chunk[1024 + 15:]}]
        msgs.append({"role": "user", "content": "<tool_response>" + chunk[:-33] + "</tool_response>"})
        with open(path, "w") as f:
            json.dump(msgs, f)
        many = statistics.median(chat_format_seconds(bin_dir, vocab_model, path, extra) for _ in range(runs))
        with open(path, "w") as f:
            json.dump([{"role": "user", "content": (prose * (4194304 // len(prose)))[:4194304 - 64]}], f)
        one = statistics.median(chat_format_seconds(bin_dir, vocab_model, path, extra) for _ in range(runs))
        print(f"native_chat_128_messages_of_31_kib_s\t{many:.3f}")
        print(f"native_chat_1_message_of_4_mib_s\t{one:.3f}")
        print(f"native_chat_128_messages_over_1_message\t{many / one:.2f}")


def merge_figures(bin_dir, merge_model, runs):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "merge.json")
        for mib in (1, 4):
            seconds = {}
            for name, piece in (("plain", "hello w "), ("merging", "hithere ")):
                with open(path, "w") as f:
                    json.dump([{"role": "user", "content": piece * ((mib * 1048576 - 64) // len(piece))}], f)
                seconds[name] = statistics.median(chat_format_seconds(bin_dir, merge_model, path, [])
                                                  for _ in range(runs))
                print(f"native_chat_{mib}_mib_{name}_text_spm_s\t{seconds[name]:.3f}")
            print(f"native_chat_{mib}_mib_merging_over_plain_spm\t{seconds['merging'] / seconds['plain']:.2f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bin_dir")
    ap.add_argument("plugin")
    ap.add_argument("model")
    ap.add_argument("--tokens", type=int, default=128)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--threads", type=int, default=os.cpu_count(), help="default: all")
    ap.add_argument("--vocab-model", required=True)
    ap.add_argument("--merge-model", required=True)
    ap.add_argument("--templates", required=True)
    a = ap.parse_args()
    threads = a.threads
    modes = [
        ("cpu", [], None),
        ("fake_gpu_device", ["--device", "Vulkan0", "-ngl", "99"], a.plugin),
        ("fake_gpu_pci_choice_and_proof", ["--device-pci-id", PCI, "-ngl", "99"], a.plugin),
    ]
    print(f"threads\t{threads}\ntokens\t{a.tokens}")
    for name, extra, plugin in modes:
        results = [completion_run(a.bin_dir, a.model, extra, plugin, a.tokens, threads) for _ in range(a.runs)]
        tps = statistics.median(r[0] for r in results)
        first = statistics.median(r[1] for r in results)
        print(f"completion_{name}_tokens_per_s\t{tps:.1f}")
        print(f"completion_{name}_start_to_first_token_s\t{first:.3f}")
    print(f"llama_bench_tokens_per_s\t{llama_bench(a.bin_dir, a.model, a.tokens, threads, a.runs):.1f}")
    chat_figures(a.bin_dir, a.model, a.runs)
    chat_cost_figures(a.bin_dir, a.vocab_model, a.templates, a.runs)
    merge_figures(a.bin_dir, a.merge_model, a.runs)


if __name__ == "__main__":
    main()

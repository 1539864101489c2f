"""Our core library gives the token ids of the release's own library, through
every vocabulary of the pinned tree that has test pairs (models/ggml-vocab-*.gguf
with .inp/.out): on the pair's texts and on texts that take each part of the
pre-tokenizers' expressions (case and contractions, lookaheads before a word,
whitespace runs and non-ASCII whitespace, digit runs, line ends, ranges of
letters, the order of alternatives) and WordPiece's longest match (words that
stop inside a longer token). The .out ids the release's pairs hold are shown
beside: ours must equal the release's library, text for text.

The pinned vocabularies' own expressions have no lookahead that our matcher
runs, so the llama-bpe vocabulary is also tried with the pre-tokenizers of
other releases' models whose expressions have them (lookaheads before a word
and inside a repeat, \\s+(?!\\S), \\b inside a lookahead) and that split
a text in several steps.

    tokenize_ids_test.py --driver TOKENIZE_IDS --ours LIBKYO-RUNTIME-C.so --pristine LIBLLAMA.so
                         --models-dir PINNED_TREE/models
"""
import argparse
import glob
import os
import struct
import subprocess
import sys
import tempfile

import llm_model

SEP = "\n__ggml_vocab_test__\n"

# Each line takes a part of the expressions that a real split depends on.
TEXTS = [
    # case and contractions: 's 't 're 've 'm 'll 'd in both cases, and a capital before lower case
    "Quiz", "QUIZ quiz Quiz's", "I'm you're he's we've they'd she'll it's", "DON'T WE'RE I'LL SHE'D",
    "'s 't 're 've 'm 'll 'd", "O'Neil's rock'n'roll", "HTTPServer parseJSON XMLHttpRequest",
    # whitespace runs before a word and at the end (\s+(?!\S)), tabs, non-ASCII whitespace
    "a  b", "a     b", "a \t b", "end   ", "   start", "x\u00a0y", "x\u00a0\u00a0 y", "\u3000z\u3000",
    "a\u2009\u2009b", "\u1680lead", "mid\u205fdle", "nbsp\u00a0", "\u00a0\u00a0\u00a0", "a \u00a0b", "a \u0085b",
    # digit runs (groups of one to three), digits among letters and punctuation
    "1", "12", "123", "1234", "12345", "1234567", "12345678901234567890", "x1y22z333w4444",
    "3.14159 1,000,000 2024-12-15", "\u0663\u0664\u0665 \uff11\uff12\uff13",
    # line ends: runs, carriage returns, spaces around them
    "\n", "\n\n\n", "a\nb", "a \n b", "  \n\n  x", "\r\n\r\nx\r\n", "line1\nline2\n", " \n", "x\n   \ny",
    # punctuation runs and symbols before letters
    "...!!!???", "a--b", "(foo)[bar]{baz}", " ,.;:", "<|endoftext|>", "$100 #tag @user", "==> ->",
    # letters of other scripts, marks, letter ranges at their ends
    "na\u00efve caf\u00e9 \u00c0\u00d6\u00d8\u00f6\u00f8\u00ff", "\u00b5s \u00ba \u00aa", "\u0391\u03c9 \u0410\u044f",
    "Ell\u0101da \u0395\u03bb\u03bb\u03ac\u03b4\u03b1", "a\u0301e\u0300", "\ufb01 \uff21\uff3a\uff41\uff5a",
    "\u4e00\u9fa5 \u4e2d\u6587 \u65e5\u672c\u8a9e \ud55c\uad6d\uc5b4 \u3072\u3089\u304c\u306a",
    "\U0001F642 \U0001F44D\U0001F3FD", "snake_case_name CamelCase x_y", "https://example.com/a?b=c&d=e",
    # WordPiece: words that stop inside longer tokens, and whole words
    "hel hell help helpe helper", "th the thei their theirs", "un unb unbe unbelievable",
    "tokeniz tokenizing tokenization", "qu qui quiz quizz",
    # a mixed paragraph
    "Hello, World! Don't panic: it's 42.\n\tThe   quick brown fox\u00a0jumps over 1234567 lazy dogs.\n\n",
]


# pre-tokenizers whose expressions our matcher runs with lookaheads, each over the segments of
# the expressions before it
PRE_VARIANTS = ["deepseek-v3", "jais-2", "tekken", "gpt-4o", "tiny_aya", "superbpe", "bailingmoe", "seed-coder"]


def with_pre(path, pre):
    """The bytes of a vocabulary-only GGUF (no tensors) with tokenizer.ggml.pre set to pre."""
    data = open(path, "rb").read()
    key = b"tokenizer.ggml.pre"
    at = data.find(struct.pack("<Q", len(key)) + key) + 8 + len(key)
    assert struct.unpack_from("<QQ", data, 8)[0] == 0 and struct.unpack_from("<I", data, at)[0] == 8, path
    n = struct.unpack_from("<Q", data, at + 4)[0]
    return data[:at + 4] + struct.pack("<Q", len(pre)) + pre.encode() + data[at + 12 + n:]


def read_pairs(inp, out):
    with open(inp, encoding="utf-8") as f:
        texts = f.read().split(SEP)
    with open(out, encoding="utf-8") as f:
        ids = [line.strip() for line in f.read().split("\n")]
    return texts, ids[:len(texts)]


def run(driver, lib, model, texts_file):
    p = subprocess.run([driver, lib, model, texts_file], capture_output=True, timeout=300,
                       env=dict(os.environ, GGML_VK_VISIBLE_DEVICES=""))
    if p.returncode != 0:
        raise RuntimeError(f"{driver} {lib} {model}: status {p.returncode}: {p.stderr.decode()[-2000:]}")
    return p.stdout.decode().split("\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--driver", required=True)
    ap.add_argument("--ours", required=True)
    ap.add_argument("--pristine", required=True)
    ap.add_argument("--models-dir", required=True)
    ap.add_argument("--only", default="", help="only the runs whose name holds this text")
    a = ap.parse_args()
    failures = []
    vocabs = [v for v in sorted(glob.glob(os.path.join(a.models_dir, "ggml-vocab-*.gguf")))
              if os.path.exists(v + ".inp") and os.path.exists(v + ".out")]
    if not vocabs:
        print(f"FAIL no vocabulary with test pairs in {a.models_dir}")
        return 1
    with tempfile.TemporaryDirectory() as tmp:
        runs = []
        for vocab in vocabs:
            name = os.path.basename(vocab)[len("ggml-vocab-"):-len(".gguf")]
            runs.append((name, vocab, vocab + ".inp", vocab + ".out"))
        bpe = os.path.join(a.models_dir, "ggml-vocab-llama-bpe.gguf")
        if os.path.exists(bpe + ".inp"):
            for pre in PRE_VARIANTS:
                variant = os.path.join(tmp, f"llama-bpe-{pre}.gguf")
                with open(variant, "wb") as f:
                    f.write(with_pre(bpe, pre))
                runs.append((f"llama-bpe with the {pre} pre-tokenizer", variant, bpe + ".inp", None))
        for name, vocab, inp, out in (r for r in runs if a.only in r[0]):
            pair_texts, pair_ids = read_pairs(inp, out) if out else (read_pairs(inp, inp)[0], [])
            texts = pair_texts + TEXTS
            path = os.path.join(tmp, "texts")
            with open(path, "w", encoding="utf-8") as f:
                f.write(SEP.join(texts))
            try:
                ours = run(a.driver, a.ours, vocab, path)[:len(texts)]
                theirs = run(a.driver, a.pristine, vocab, path)[:len(texts)]
            except (RuntimeError, subprocess.TimeoutExpired) as e:
                print(f"FAIL {name}: {e}", flush=True)
                failures.append(name)
                continue
            differ = [i for i in range(len(texts)) if ours[i] != theirs[i]]
            pairs_ok = sum(1 for i, want in enumerate(pair_ids) if ours[i] == want)
            print(("ok  " if not differ else "FAIL") + f" {name}: {len(texts) - len(differ)} of {len(texts)} texts "
                  f"give the release's ids" + (f" ({pairs_ok} of {len(pair_ids)} equal the pinned .out)" if out else ""),
                  flush=True)
            for i in differ[:5]:
                print(f"     {texts[i][:60]!r}: ours {ours[i][:120]}, the release's {theirs[i][:120]}")
            if differ:
                failures.append(f"{name} ({len(differ)} texts)")
    return llm_model.verdict(failures)


if __name__ == "__main__":
    sys.exit(main())

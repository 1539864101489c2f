"""Tiny llama-architecture GGUF models with random weights and a real
tokenizer copied from one of llama.cpp's vocabulary files.

    llm_model.py OUT_DIR --vocab VOCAB.gguf

writes into OUT_DIR:
  chat.gguf    with CHAT_TEMPLATE in its metadata (renders the BOS text)
  plain.gguf   without a chat template
  markers.gguf the same vocabulary with MARKERS added (turn markers of real
               chat templates, as control or user-defined tokens)
  rwkv.gguf    a small RWKV-world vocabulary (RWKV_TOKENS, "<s>" a control
               token and the BOS)
  spm.gguf     with --spm-vocab: that SentencePiece vocabulary (a space
               prefix) plus SPM_MARKER, a control token its merges can give
  bert.gguf    with --wpm-vocab: that WordPiece vocabulary, which gives its
               unknown token for a character it does not hold
and prints nothing (with --bench only bench.gguf, a larger model for
bench/llm; with --vocab-model NAME only NAME.gguf, a tiny model with the
given vocabulary, for bench/llm, and with --merge-marker also SPM_MARKER as
its last token). NOBOS_TEMPLATE is a template that renders no BOS text.
"""
import argparse
import hashlib
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
from gguf_writer import GGUFWriter  # noqa: E402

BOS_TEXT = "<|begin_of_text|>"
EOS_TEXT = "<|end_of_text|>"

_TURNS = (
    "{% for m in messages %}<|start_header_id|>{{ m['role'] }}<|end_header_id|>\n\n"
    "{{ m['content'] }}<|eot_id|>{% endfor %}"
    "{% if add_generation_prompt %}<|start_header_id|>assistant<|end_header_id|>\n\n"
    "{% if enable_thinking is defined and not enable_thinking %}<think>\n\n</think>\n\n{% endif %}{% endif %}"
)
CHAT_TEMPLATE = "{{ bos_token }}" + _TURNS
NOBOS_TEMPLATE = _TURNS

# Token types of the GGUF vocabulary.
NORMAL, CONTROL, USER_DEFINED = 1, 3, 4
# Added to the llama-bpe vocabulary in markers.gguf, in this order after its
# own tokens. The pinned runtime itself makes the harmony markers <|start|>,
# <|message|>, <|channel|>, <|constrain|> and (beside <|return|> and <|call|>)
# <|end|> user-defined. "zqxjturnend" is one word of the Llama-3 pre-tokeniser,
# which looks whole words up before merging. "END_R" ends the reasoning text
# that the chat code's template analysis renders.
MARKERS = ([(t, CONTROL) for t in (
    "<|im_start|>", "<|im_end|>", "[gMASK]", "<sop>", "<|system|>", "<|user|>", "<|assistant|>", "<|observation|>",
    "/nothink", "<|start|>", "<|message|>", "<|channel|>", "<|constrain|>", "<|end|>", "<|return|>", "<|call|>",
    "<|USER_TOKEN|>", "<|CHATBOT_TOKEN|>", "<|END_OF_TURN_TOKEN|>", "zqxjturnend", "<SPECIAL_10>", "<SPECIAL_11>",
    "<SPECIAL_12>")]
    + [(t, USER_DEFINED) for t in (
        "<think>", "</think>", "<tool_response>", "</tool_response>", "<|START_OF_TURN_TOKEN|>", "<|SYSTEM_TOKEN|>")]
    + [(t, CONTROL) for t in ("<|turn>", "<turn|>", "END_R")])
# Added to the SentencePiece vocabulary: the text of its pieces "ith" and "ere"
# joined, so that its merges give this control token for "hithere".
SPM_MARKER = "ithere"
# The RWKV vocabulary: "<s>", every byte, a few words.
RWKV_TOKENS = (["<s>"] + ["\\x%02x" % b for b in range(256)]
               + ["User", "Assistant", "System", ": ", "\\n\\n", "hi", "hello", "<s", "s>", "think"])

# Small enough to load in a moment, large enough for a real graph.
DIMS = dict(n_embd=32, n_head=4, n_head_kv=2, n_ff=64, n_layer=2, n_ctx=512)
# The benchmark's model: still small, but with work per token beyond the overheads.
BENCH_DIMS = dict(n_embd=512, n_head=8, n_head_kv=4, n_ff=1536, n_layer=8, n_ctx=2048)


def _read_vocab(path):
    """The tokenizer.* fields of a vocabulary GGUF (llama.cpp's gguf-py reader)."""
    from gguf import GGUFReader, GGUFValueType  # from the pinned tree, on PYTHONPATH
    r = GGUFReader(path)
    out = []
    for key, field in r.fields.items():
        if not key.startswith("tokenizer."):
            continue
        types = field.types
        if types[0] == GGUFValueType.ARRAY:
            elem = types[1]
            if elem == GGUFValueType.STRING:
                vals = [bytes(field.parts[i]) for i in field.data]
            else:
                vals = [field.parts[i][0].item() for i in field.data]
            out.append((key, GGUFWriter.ARRAY, vals, int(elem)))
        elif types[0] == GGUFValueType.STRING:
            out.append((key, GGUFWriter.STRING, bytes(field.parts[field.data[0]]).decode("utf-8"), None))
        else:
            out.append((key, int(types[0]), field.parts[field.data[0]][0].item(), None))
    return out


def with_markers(fields, markers=MARKERS):
    """The vocabulary fields with markers appended."""
    out = []
    for key, vtype, value, elem in fields:
        if key == "tokenizer.ggml.tokens":
            value = value + [t.encode() for t, _ in markers]
        elif key == "tokenizer.ggml.token_type":
            value = value + [k for _, k in markers]
        elif key == "tokenizer.ggml.scores":
            value = value + [0.0] * len(markers)
        out.append((key, vtype, value, elem))
    return out


def rwkv_fields():
    from gguf_writer import GGUFWriter as W  # noqa: N814
    return [("tokenizer.ggml.model", W.STRING, "rwkv", None),
            ("tokenizer.ggml.tokens", W.ARRAY, [t.encode() for t in RWKV_TOKENS], W.STRING),
            ("tokenizer.ggml.token_type", W.ARRAY, [CONTROL] + [NORMAL] * (len(RWKV_TOKENS) - 1), W.INT32),
            ("tokenizer.ggml.bos_token_id", W.UINT32, 0, None),
            ("tokenizer.ggml.eos_token_id", W.UINT32, 0, None)]


# A small SentencePiece-unigram (T5) vocabulary: no byte tokens, no charsmap.
UGM_TOKENS = (["<pad>", "</s>", "<unk>", "<s>", "\u2581", "\u2581Hello", "\u2581world", "\u2581hi"]
              + list("Hehlowrdix"))


def ugm_fields():
    from gguf_writer import GGUFWriter as W  # noqa: N814
    n = len(UGM_TOKENS)
    return [("tokenizer.ggml.model", W.STRING, "t5", None),
            ("tokenizer.ggml.tokens", W.ARRAY, [t.encode() for t in UGM_TOKENS], W.STRING),
            ("tokenizer.ggml.scores", W.ARRAY, [0.0] * 4 + [-float(i) for i in range(1, n - 3)], W.FLOAT32),
            ("tokenizer.ggml.token_type", W.ARRAY, [CONTROL, CONTROL, 2, CONTROL] + [NORMAL] * (n - 4), W.INT32),
            ("tokenizer.ggml.bos_token_id", W.UINT32, 3, None),
            ("tokenizer.ggml.eos_token_id", W.UINT32, 1, None),
            ("tokenizer.ggml.unknown_token_id", W.UINT32, 2, None),
            ("tokenizer.ggml.padding_token_id", W.UINT32, 0, None),
            # a decoder-only model: nothing added after the text
            ("tokenizer.ggml.add_eos_token", W.BOOL, False, None)]


def vocab_field(fields, key):
    """The value of key in vocabulary fields (None when they have none)."""
    return next((v for k, _, v, _ in fields if k == key), None)


def write_model(path, vocab_fields, template=None, seed=0, dims=DIMS):
    build_model(vocab_fields, template, seed, dims).write(path)


def build_model(vocab_fields, template=None, seed=0, dims=DIMS, alignment=32):
    """The model as a GGUFWriter, to write or to change first."""
    d = dims
    n_vocab = next(len(v) for k, _, v, _ in vocab_fields if k == "tokenizer.ggml.tokens")
    w = GGUFWriter(alignment)
    w.add_string("general.architecture", "llama")
    w.add_string("general.name", "kyo-tiny-llama")
    w.add_u32("llama.block_count", d["n_layer"])
    w.add_u32("llama.context_length", d["n_ctx"])
    w.add_u32("llama.embedding_length", d["n_embd"])
    w.add_u32("llama.feed_forward_length", d["n_ff"])
    w.add_u32("llama.attention.head_count", d["n_head"])
    w.add_u32("llama.attention.head_count_kv", d["n_head_kv"])
    w.add_u32("llama.rope.dimension_count", d["n_embd"] // d["n_head"])
    w.add_f32("llama.rope.freq_base", 10000.0)
    w.add_f32("llama.attention.layer_norm_rms_epsilon", 1e-5)
    w.add_u32("llama.vocab_size", n_vocab)
    for key, vtype, value, elem in vocab_fields:
        if key in ("tokenizer.ggml.add_bos_token", "tokenizer.chat_template"):
            continue
        w.add_kv(key, vtype, value, elem)
    w.add_bool("tokenizer.ggml.add_bos_token", True)
    if template is not None:
        w.add_string("tokenizer.chat_template", template)

    rng = np.random.default_rng(seed)
    e, ff, hd = d["n_embd"], d["n_ff"], d["n_embd"] // d["n_head"]
    kv = hd * d["n_head_kv"]

    def rnd(*shape):
        return rng.standard_normal(shape).astype(np.float32) * 0.2

    w.add_tensor("token_embd.weight", rnd(n_vocab, e), "f16")
    w.add_tensor("output_norm.weight", np.ones(e, np.float32))
    w.add_tensor("output.weight", rnd(n_vocab, e), "f16")
    for i in range(d["n_layer"]):
        b = f"blk.{i}."
        w.add_tensor(b + "attn_norm.weight", np.ones(e, np.float32))
        w.add_tensor(b + "attn_q.weight", rnd(e, e))
        w.add_tensor(b + "attn_k.weight", rnd(kv, e))
        w.add_tensor(b + "attn_v.weight", rnd(kv, e))
        w.add_tensor(b + "attn_output.weight", rnd(e, e))
        w.add_tensor(b + "ffn_norm.weight", np.ones(e, np.float32))
        w.add_tensor(b + "ffn_gate.weight", rnd(ff, e))
        w.add_tensor(b + "ffn_up.weight", rnd(ff, e))
        w.add_tensor(b + "ffn_down.weight", rnd(e, ff))
    return w


def verdict(failures):
    """A test script's exit status: 0, or 1 with the failed cases named."""
    if failures:
        print("FAILED:", ", ".join(failures))
        return 1
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out_dir")
    ap.add_argument("--vocab", required=True)
    ap.add_argument("--bench", action="store_true", help="write bench.gguf (BENCH_DIMS) only")
    ap.add_argument("--vocab-model", metavar="NAME", help="write NAME.gguf (DIMS) only")
    ap.add_argument("--merge-marker", action="store_true", help="with --vocab-model: SPM_MARKER added")
    ap.add_argument("--spm-vocab", help="a SentencePiece vocabulary for spm.gguf")
    ap.add_argument("--wpm-vocab", help="a WordPiece vocabulary for bert.gguf")
    a = ap.parse_args()
    os.makedirs(a.out_dir, exist_ok=True)
    # the models only change with this script or the vocabularies
    with open(__file__, "rb") as f:
        names = [os.path.abspath(v) for v in (a.vocab, a.spm_vocab, a.wpm_vocab) if v]
        stamp = hashlib.sha256(f.read() + "\n".join(names).encode() + bytes([a.merge_marker])).hexdigest()
    stamp_path = os.path.join(a.out_dir, "bench.stamp" if a.bench else
                              a.vocab_model + ".stamp" if a.vocab_model else "models.stamp")
    if os.path.exists(stamp_path) and open(stamp_path).read() == stamp:
        return
    fields = _read_vocab(a.vocab)
    if a.bench:
        write_model(os.path.join(a.out_dir, "bench.gguf"), fields, CHAT_TEMPLATE, dims=BENCH_DIMS)
    elif a.vocab_model:
        if a.merge_marker:
            fields = with_markers(fields, [(SPM_MARKER, CONTROL)])
        write_model(os.path.join(a.out_dir, a.vocab_model + ".gguf"), fields, CHAT_TEMPLATE)
    else:
        write_model(os.path.join(a.out_dir, "chat.gguf"), fields, CHAT_TEMPLATE)
        write_model(os.path.join(a.out_dir, "plain.gguf"), fields, None)
        write_model(os.path.join(a.out_dir, "markers.gguf"), with_markers(fields), CHAT_TEMPLATE)
        write_model(os.path.join(a.out_dir, "rwkv.gguf"), rwkv_fields(), CHAT_TEMPLATE)
        if a.spm_vocab:
            write_model(os.path.join(a.out_dir, "spm.gguf"),
                        with_markers(_read_vocab(a.spm_vocab), [(SPM_MARKER, CONTROL)]), CHAT_TEMPLATE)
        if a.wpm_vocab:
            write_model(os.path.join(a.out_dir, "bert.gguf"), _read_vocab(a.wpm_vocab), CHAT_TEMPLATE)
    with open(stamp_path, "w") as f:
        f.write(stamp)


if __name__ == "__main__":
    main()

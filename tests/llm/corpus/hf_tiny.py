"""Tiny random Hugging Face checkpoints, one per architecture family: a
config.json in the shape the released models carry (hybrid layer layouts,
partial rope, keys the architecture never reads), F32 safetensors written
here, and a small tokenizer of ours (byte-level BPE, WordPiece,
SentencePiece or the RWKV world list). Weights come from a fixed seed, so a
checkpoint is the same on every run.

    python3 hf_tiny.py OUT_DIR [FAMILY...]     # writes OUT_DIR/FAMILY/
"""
import json
import os
import struct
import sys
from pathlib import Path

import numpy as np

from transformers.models.gpt2.tokenization_gpt2 import bytes_to_unicode  # our stand-in, beside this file

H, NH, NKV, HD, FF, L, V = 64, 4, 2, 16, 128, 2, 320
CTX = 256

# --- writers -------------------------------------------------------------------------------------


def write_safetensors(path, tensors):
    """tensors: name -> float32 numpy array."""
    header, blobs, offset = {}, [], 0
    for name in sorted(tensors):
        a = np.ascontiguousarray(tensors[name], dtype="<f4")
        raw = a.tobytes()
        header[name] = {"dtype": "F32", "shape": list(a.shape), "data_offsets": [offset, offset + len(raw)]}
        blobs.append(raw)
        offset += len(raw)
    header["__metadata__"] = {"format": "pt"}
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * (-len(text) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for b in blobs:
            f.write(b)


def random_weights(shapes, seed):
    rng = np.random.RandomState(seed)
    out = {}
    for name in sorted(shapes):
        shape = shapes[name]
        if isinstance(shape, np.ndarray):  # a family's fixed values (ALiBi slopes and the like)
            out[name] = shape.astype(np.float32)
            continue
        leaf = name.rsplit(".", 1)[-1]
        if name.endswith(("norm.weight", "ln_1.weight", "ln_2.weight", "ln_f.weight", "LayerNorm.weight",
                          "layernorm.weight", "norm_f.weight", "ln0.weight", "ln1.weight", "ln2.weight",
                          "ln_out.weight", "q_layernorm.weight", "k_layernorm.weight", "ln_x.weight",
                          "norm.weight", "_norm.weight")) or leaf in ("D",):
            a = 1.0 + 0.1 * rng.standard_normal(shape)
        elif leaf == "A_log":
            a = np.log(np.linspace(1.0, 4.0, int(np.prod(shape)))).reshape(shape) + 0.01 * rng.standard_normal(shape)
        else:
            a = 0.08 * rng.standard_normal(shape)
        out[name] = a.astype(np.float32)
    return out


MERGE_TEXT = "the quick brown fox jumps over the lazy dog, hello world: tokens and numbers 12 34"
SPECIALS = ["<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|pad|>"]


def bpe_vocab(size):
    """Byte-level BPE: 256 byte tokens, merges learnt from a fixed text, specials last."""
    b2u = bytes_to_unicode()
    vocab = {b2u[b]: i for i, b in enumerate(range(256))}
    words = [[b2u[b] for b in ((" " if i else "") + w).encode()] for i, w in enumerate(MERGE_TEXT.split(" "))]
    merges = []
    while len(vocab) < size - len(SPECIALS):
        counts = {}
        for w in words:
            for a, b in zip(w, w[1:]):
                counts[(a, b)] = counts.get((a, b), 0) + 1
        if not counts:
            break
        pair = max(sorted(counts), key=lambda p: counts[p])
        merges.append(pair)
        vocab[pair[0] + pair[1]] = len(vocab)
        for w in words:
            i = 0
            while i < len(w) - 1:
                if (w[i], w[i + 1]) == pair:
                    w[i:i + 2] = [pair[0] + pair[1]]
                else:
                    i += 1
    k = 0
    while len(vocab) < size - len(SPECIALS):  # pad with unused pieces when the text runs out of merges
        vocab[f"<unused{k}>"] = len(vocab)
        k += 1
    return vocab, [f"{a} {b}" for a, b in merges]


def write_bpe_tokenizer(d, size, bos="<|endoftext|>", eos="<|im_end|>", add_bos=False):
    vocab, merges = bpe_vocab(size)
    added = [{"id": len(vocab) + i, "content": s, "special": True, "normalized": False,
              "single_word": False, "lstrip": False, "rstrip": False} for i, s in enumerate(SPECIALS)]
    layout = {"version": "1.0", "added_tokens": added, "normalizer": None,
            "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": True},
            "decoder": {"type": "ByteLevel"},
            "model": {"type": "BPE", "dropout": None, "unk_token": None, "vocab": vocab, "merges": merges}}
    (d / "tokenizer.json").write_text(json.dumps(layout, ensure_ascii=False))
    cfg = {"bos_token": bos, "eos_token": eos, "pad_token": "<|pad|>", "add_bos_token": add_bos,
           "model_max_length": CTX, "tokenizer_class": "PreTrainedTokenizerFast",
           "chat_template": "{% for m in messages %}<|im_start|>{{ m['role'] }}\n{{ m['content'] }}<|im_end|>\n"
                            "{% endfor %}{% if add_generation_prompt %}<|im_start|>assistant\n{% endif %}"}
    (d / "tokenizer_config.json").write_text(json.dumps(cfg))


def write_wordpiece_tokenizer(d, size):
    specials = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]
    pieces = list(specials)
    chars = [chr(c) for c in range(0x21, 0x7f)]
    pieces += chars
    pieces += ["##" + c for c in chars if c.isalnum()]
    for w in MERGE_TEXT.replace(",", "").replace(":", "").split():
        if w not in pieces:
            pieces.append(w)
    k = 0
    while len(pieces) < size:
        pieces.append(f"[unused{k}]")
        k += 1
    vocab = {p: i for i, p in enumerate(pieces[:size])}
    added = [{"id": i, "content": s, "special": True, "normalized": False} for i, s in enumerate(specials)]
    layout = {"version": "1.0", "added_tokens": added,
            "normalizer": {"type": "BertNormalizer", "lowercase": True},
            "pre_tokenizer": {"type": "BertPreTokenizer"},
            "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##", "vocab": vocab}}
    (d / "tokenizer.json").write_text(json.dumps(layout))
    (d / "vocab.txt").write_text("\n".join(pieces[:size]) + "\n")
    cfg = {"cls_token": "[CLS]", "sep_token": "[SEP]", "unk_token": "[UNK]", "pad_token": "[PAD]",
           "mask_token": "[MASK]", "do_lower_case": True, "model_max_length": CTX}
    (d / "tokenizer_config.json").write_text(json.dumps(cfg))


def write_spm_tokenizer(d, size, unigram=True, specials=("<pad>", "</s>", "<unk>"), bos=None):
    """A SentencePiece model built directly (no training): control and unknown pieces, the bytes
    as byte pieces, then whole words and letters with falling scores."""
    os.environ["PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION"] = "python"
    from sentencepiece import sentencepiece_model_pb2 as spm_pb
    m = spm_pb.ModelProto()
    m.trainer_spec.model_type = 1 if unigram else 2
    m.trainer_spec.vocab_size = size
    m.trainer_spec.byte_fallback = not unigram
    m.normalizer_spec.name = "identity"
    m.normalizer_spec.add_dummy_prefix = True
    m.normalizer_spec.remove_extra_whitespaces = True
    m.normalizer_spec.escape_whitespaces = True
    Piece = spm_pb.ModelProto.SentencePiece
    names = list(specials) + ([bos] if bos else [])
    for s in names:
        p = m.pieces.add()
        p.piece, p.score = s, 0.0
        p.type = Piece.UNKNOWN if s == "<unk>" else Piece.CONTROL
    if not unigram:
        for b in range(256):
            p = m.pieces.add()
            p.piece, p.score, p.type = f"<0x{b:02X}>", 0.0, Piece.BYTE
    words = []
    for w in MERGE_TEXT.replace(",", "").replace(":", "").split():
        for cand in ("\u2581" + w, w):
            if cand not in words:
                words.append(cand)
    letters = ["\u2581"] + [chr(c) for c in range(0x21, 0x7f)]
    score = -1.0
    for w in words + [c for c in letters if c not in words]:
        if len(m.pieces) >= size:
            break
        p = m.pieces.add()
        p.piece, p.score, p.type = w, score, Piece.NORMAL
        score -= 0.5
    k = 0
    while len(m.pieces) < size:
        p = m.pieces.add()
        p.piece, p.score, p.type = f"\u2581w{k}", score, Piece.NORMAL
        score -= 0.5
        k += 1
    (d / "tokenizer.model").write_bytes(m.SerializeToString())
    ids = {p.piece: i for i, p in enumerate(m.pieces)}
    cfg = {"eos_token": "</s>", "unk_token": "<unk>", "pad_token": "<pad>", "model_max_length": CTX,
           "tokenizer_class": "LlamaTokenizer"}
    if bos:
        cfg["bos_token"] = bos
    # chat markers added past the model's pieces, as Phi-3's and others' (the runtime looks some up by text)
    cfg["added_tokens_decoder"] = {str(size - 4 + i): {"content": s, "special": True, "normalized": False}
                                   for i, s in enumerate(ADDED_SPM)}
    (d / "tokenizer_config.json").write_text(json.dumps(cfg))
    return ids


ADDED_SPM = ["<|endoftext|>", "<|assistant|>", "<|end|>", "<|user|>"]


def write_rwkv_tokenizer(d, size):
    """The RWKV world list: `id repr(token) length` per line, ids from 1."""
    lines = []
    for i in range(1, 257):
        tok = bytes([i - 1])
        lines.append(f"{i} {tok!r} 1")
    for w in dict.fromkeys(MERGE_TEXT.replace(",", "").replace(":", "").split()):
        if len(lines) >= size - 1:
            break
        t = (" " + w).encode()
        lines.append(f"{len(lines) + 1} {t!r} {len(t)}")
    (d / "rwkv_vocab_v20230424.txt").write_text("\n".join(lines) + "\n")


# --- tensor layouts ------------------------------------------------------------------------------


def attn(p, h=H, nh=NH, nkv=NKV, hd=HD, bias=False, qk_norm=None, o="o_proj", names=("q_proj", "k_proj", "v_proj")):
    t = {f"{p}.{names[0]}.weight": (nh * hd, h), f"{p}.{names[1]}.weight": (nkv * hd, h),
         f"{p}.{names[2]}.weight": (nkv * hd, h), f"{p}.{o}.weight": (h, nh * hd)}
    if bias:
        t.update({f"{p}.{names[0]}.bias": (nh * hd,), f"{p}.{names[1]}.bias": (nkv * hd,),
                  f"{p}.{names[2]}.bias": (nkv * hd,)})
    if qk_norm:
        t.update({f"{p}.{qk_norm[0]}.weight": (hd,), f"{p}.{qk_norm[1]}.weight": (hd,)})
    return t


def mlp(p, h=H, ff=FF, names=("gate_proj", "up_proj", "down_proj")):
    g, u, dn = names
    return {f"{p}.{g}.weight": (ff, h), f"{p}.{u}.weight": (ff, h), f"{p}.{dn}.weight": (h, ff)}


def llama_like(layers=L, bias=False, qk_norm=None, extra_norms=(), tied=False, ffn=None, attn_kw=None):
    t = {"model.embed_tokens.weight": (V, H), "model.norm.weight": (H,)}
    if not tied:
        t["lm_head.weight"] = (V, H)
    for i in range(layers):
        p = f"model.layers.{i}"
        t[f"{p}.input_layernorm.weight"] = (H,)
        t[f"{p}.post_attention_layernorm.weight"] = (H,)
        for n in extra_norms:
            t[f"{p}.{n}.weight"] = (H,)
        t.update(attn(f"{p}.self_attn", bias=bias, qk_norm=qk_norm, **(attn_kw or {})))
        t.update((ffn or (lambda q: mlp(f"{q}.mlp")))(p))
    return t


def biased_norms(p, names):
    return {f"{p}.{n}.{k}": (H,) for n in names for k in ("weight", "bias")}


def experts(p, n, ff, names=("gate_proj", "up_proj", "down_proj"), router="gate"):
    t = {f"{p}.{router}.weight": (n, H)}
    for e in range(n):
        t.update(mlp(f"{p}.experts.{e}", ff=ff, names=names))
    return t


def base_config(arch, model_type, **kw):
    c = {"architectures": [arch], "model_type": model_type, "vocab_size": V, "hidden_size": H,
         "intermediate_size": FF, "num_hidden_layers": L, "num_attention_heads": NH,
         "num_key_value_heads": NKV, "head_dim": HD, "max_position_embeddings": CTX,
         "rms_norm_eps": 1e-6, "rope_theta": 10000.0, "tie_word_embeddings": False,
         "bos_token_id": V - 4, "eos_token_id": V - 2, "torch_dtype": "float32"}
    c.update(kw)
    return c


# --- families ------------------------------------------------------------------------------------
# Each returns (config, tensor shapes, tokenizer kind, tokenizer.ggml.pre when the converter does not
# know our tokenizer's hash).

FAMILIES = {}
# families whose files make embeddings, not logits (checked through a pooled embedding)
EMBEDDING_FAMILIES = {"bert"}
# encoder-decoder families: llama-cli and llama-server have no encoder step for them (upstream's end
# with a failed assertion), so those two may refuse such a file with an error, never end by a signal
ENCODER_DECODER_FAMILIES = {"t5"}
# families whose converted files upstream's own library cannot use (family -> what upstream does): our
# runtime must refuse them with a line, and the programs end with an error, never by a signal
UPSTREAM_FAILS = {}
# diffusion decoders: their contexts keep no memory, and llama-cli and llama-server (whose slots need
# one) answer with an error, as upstream's do; llama-completion and the library decode them
MEMORYLESS_FAMILIES = set()


def family(name):
    def add(fn):
        FAMILIES[name] = fn
        return fn
    return add


@family("llama")
def _llama():
    return base_config("LlamaForCausalLM", "llama"), llama_like(), "bpe", "llama-bpe"


@family("qwen2")
def _qwen2():
    return base_config("Qwen2ForCausalLM", "qwen2", use_sliding_window=False), llama_like(bias=True), "bpe", "qwen2"


@family("qwen3")
def _qwen3():
    return (base_config("Qwen3ForCausalLM", "qwen3", tie_word_embeddings=True),
            llama_like(qk_norm=("q_norm", "k_norm"), tied=True), "bpe", "qwen2")


@family("gpt2")
def _gpt2():
    c = {"architectures": ["GPT2LMHeadModel"], "model_type": "gpt2", "vocab_size": V, "n_embd": H, "n_head": NH,
         "n_layer": L, "n_ctx": CTX, "n_positions": CTX, "layer_norm_epsilon": 1e-5,
         "bos_token_id": V - 4, "eos_token_id": V - 4}
    t = {"transformer.wte.weight": (V, H), "transformer.wpe.weight": (CTX, H),
         "transformer.ln_f.weight": (H,), "transformer.ln_f.bias": (H,)}
    for i in range(L):
        p = f"transformer.h.{i}"
        t.update(biased_norms(p, ("ln_1", "ln_2")))
        t.update({f"{p}.attn.c_attn.weight": (H, 3 * H), f"{p}.attn.c_attn.bias": (3 * H,),
                  f"{p}.attn.c_proj.weight": (H, H), f"{p}.attn.c_proj.bias": (H,),
                  f"{p}.mlp.c_fc.weight": (H, 4 * H), f"{p}.mlp.c_fc.bias": (4 * H,),
                  f"{p}.mlp.c_proj.weight": (4 * H, H), f"{p}.mlp.c_proj.bias": (H,)})
    return c, t, "bpe", "gpt-2"


def mamba1_layers(p, d_inner, d_state, d_conv, dt_rank):
    return {f"{p}.norm.weight": (H,), f"{p}.mixer.in_proj.weight": (2 * d_inner, H),
            f"{p}.mixer.conv1d.weight": (d_inner, 1, d_conv), f"{p}.mixer.conv1d.bias": (d_inner,),
            f"{p}.mixer.x_proj.weight": (dt_rank + 2 * d_state, d_inner),
            f"{p}.mixer.dt_proj.weight": (d_inner, dt_rank), f"{p}.mixer.dt_proj.bias": (d_inner,),
            f"{p}.mixer.A_log": (d_inner, d_state), f"{p}.mixer.D": (d_inner,),
            f"{p}.mixer.out_proj.weight": (H, d_inner)}


@family("mamba")
def _mamba():
    d_inner, d_state, d_conv, dt_rank = 2 * H, 8, 4, 4
    # released Mamba configs carry attention-style keys the architecture never reads
    c = {"architectures": ["MambaForCausalLM"], "model_type": "mamba", "vocab_size": V, "hidden_size": H,
         "state_size": d_state, "num_hidden_layers": L, "expand": 2, "conv_kernel": d_conv,
         "time_step_rank": dt_rank, "layer_norm_epsilon": 1e-5, "intermediate_size": d_inner,
         "use_bias": False, "use_conv_bias": True, "tie_word_embeddings": False,
         "bos_token_id": V - 4, "eos_token_id": V - 4, "pad_vocab_size_multiple": 8,
         "num_attention_heads": 3, "rope_theta": 0.0}
    t = {"backbone.embeddings.weight": (V, H), "backbone.norm_f.weight": (H,), "lm_head.weight": (V, H)}
    for i in range(L):
        t.update(mamba1_layers(f"backbone.layers.{i}", d_inner, d_state, d_conv, dt_rank))
    return c, t, "bpe", "gpt-2"


def lfm2_mixer(p, kind):
    # a short convolution or attention with q/k layer norms
    if kind == "conv":
        return {f"{p}.conv.in_proj.weight": (3 * H, H), f"{p}.conv.conv.weight": (H, 1, 3),
                f"{p}.conv.out_proj.weight": (H, H)}
    return attn(f"{p}.self_attn", o="out_proj", qk_norm=("q_layernorm", "k_layernorm"))


@family("lfm2")
def _lfm2():
    layer_types = ["conv", "full_attention", "conv", "full_attention"]
    c = base_config("Lfm2ForCausalLM", "lfm2", num_hidden_layers=len(layer_types), layer_types=layer_types,
                    conv_L_cache=3, block_ff_dim=FF, block_auto_adjust_ff_dim=True, block_ffn_dim_multiplier=1.0,
                    block_multiple_of=32, norm_eps=1e-5, conv_bias=False, tie_word_embeddings=True,
                    rope_theta=1000000.0)
    c.pop("head_dim")
    ff = 32 * ((int(2 * FF / 3) + 31) // 32)
    t = {"model.embed_tokens.weight": (V, H), "model.embedding_norm.weight": (H,)}
    for i, kind in enumerate(layer_types):
        p = f"model.layers.{i}"
        t[f"{p}.operator_norm.weight"] = (H,)
        t[f"{p}.ffn_norm.weight"] = (H,)
        t.update(mlp(f"{p}.feed_forward", ff=ff, names=("w1", "w3", "w2")))
        t.update(lfm2_mixer(p, kind))
    return c, t, "bpe", "lfm2"


@family("minimax-m2")
def _minimax():
    hd = 32
    c = base_config("MiniMaxM2ForCausalLM", "minimax_m2", head_dim=hd, rotary_dim=hd // 2, num_local_experts=4,
                    num_experts_per_tok=2, intermediate_size=FF // 2, scoring_func="sigmoid",
                    use_routing_bias=True, qk_norm_type="per_layer", use_qk_norm=True)
    def ffn(p):
        t = experts(f"{p}.block_sparse_moe", 4, FF // 2, names=("w1", "w3", "w2"))
        t[f"{p}.block_sparse_moe.e_score_correction_bias"] = (4,)
        return t
    t = llama_like(ffn=ffn, attn_kw={"hd": hd})
    for i in range(L):
        p = f"model.layers.{i}.self_attn"
        t[f"{p}.q_norm.weight"] = (NH * hd,)
        t[f"{p}.k_norm.weight"] = (NKV * hd,)
    return c, t, "bpe", "llama-bpe"



@family("mistral")
def _mistral():
    return (base_config("MistralForCausalLM", "mistral", sliding_window=None, head_dim=None),
            llama_like(), "spm", None)


@family("qwen3-moe")
def _qwen3moe():
    c = base_config("Qwen3MoeForCausalLM", "qwen3_moe", num_experts=4, num_experts_per_tok=2,
                    moe_intermediate_size=32, decoder_sparse_step=1, mlp_only_layers=[], norm_topk_prob=True)
    return c, llama_like(qk_norm=("q_norm", "k_norm"), ffn=lambda p: experts(f"{p}.mlp", 4, 32)), "bpe", "qwen2"


@family("qwen2-moe")
def _qwen2moe():
    c = base_config("Qwen2MoeForCausalLM", "qwen2_moe", num_experts=4, num_experts_per_tok=2,
                    moe_intermediate_size=32, shared_expert_intermediate_size=64, decoder_sparse_step=1,
                    mlp_only_layers=[])
    def ffn(p):
        t = experts(f"{p}.mlp", 4, 32)
        t.update(mlp(f"{p}.mlp.shared_expert", ff=64))
        t[f"{p}.mlp.shared_expert_gate.weight"] = (1, H)
        return t
    return c, llama_like(bias=True, ffn=ffn), "bpe", "qwen2"


@family("starcoder2")
def _starcoder2():
    c = base_config("Starcoder2ForCausalLM", "starcoder2", norm_epsilon=1e-5, use_bias=True,
                    tie_word_embeddings=True, sliding_window=4096)
    c.pop("head_dim")
    t = {"model.embed_tokens.weight": (V, H), "model.norm.weight": (H,), "model.norm.bias": (H,)}
    for i in range(L):
        p = f"model.layers.{i}"
        t.update(biased_norms(p, ("input_layernorm", "post_attention_layernorm")))
        t.update(attn(f"{p}.self_attn", bias=True))
        t[f"{p}.self_attn.o_proj.bias"] = (H,)
        t.update({f"{p}.mlp.c_fc.weight": (FF, H), f"{p}.mlp.c_fc.bias": (FF,),
                  f"{p}.mlp.c_proj.weight": (H, FF), f"{p}.mlp.c_proj.bias": (H,)})
    return c, t, "bpe", "starcoder"


def olmo2_tensors(layers=L):
    # norms after attention and feed-forward only, full-width q/k norms
    t = {"model.embed_tokens.weight": (V, H), "model.norm.weight": (H,), "lm_head.weight": (V, H)}
    for i in range(layers):
        p = f"model.layers.{i}"
        t[f"{p}.post_attention_layernorm.weight"] = (H,)
        t[f"{p}.post_feedforward_layernorm.weight"] = (H,)
        t.update(attn(f"{p}.self_attn"))
        t[f"{p}.self_attn.q_norm.weight"] = (NH * HD,)
        t[f"{p}.self_attn.k_norm.weight"] = (NKV * HD,)
        t.update(mlp(f"{p}.mlp"))
    return t


@family("olmo2")
def _olmo2():
    c = base_config("Olmo2ForCausalLM", "olmo2")
    c.pop("head_dim")
    return c, olmo2_tensors(), "bpe", "dbrx"


@family("phi3")
def _phi3():
    # Phi-4-mini style: partial rotary factor and a tied head
    c = base_config("Phi3ForCausalLM", "phi3", partial_rotary_factor=0.75, tie_word_embeddings=True,
                    original_max_position_embeddings=CTX, sliding_window=None, rope_scaling=None)
    c.pop("head_dim")
    t = {"model.embed_tokens.weight": (V, H), "model.norm.weight": (H,)}
    for i in range(L):
        p = f"model.layers.{i}"
        t[f"{p}.input_layernorm.weight"] = (H,)
        t[f"{p}.post_attention_layernorm.weight"] = (H,)
        t[f"{p}.self_attn.qkv_proj.weight"] = ((NH + 2 * NKV) * HD, H)
        t[f"{p}.self_attn.o_proj.weight"] = (H, NH * HD)
        t[f"{p}.mlp.gate_up_proj.weight"] = (2 * FF, H)
        t[f"{p}.mlp.down_proj.weight"] = (H, FF)
    return c, t, "spm", None


@family("command-r")
def _cohere():
    c = base_config("CohereForCausalLM", "cohere", layer_norm_eps=1e-5, logit_scale=0.0625, use_qk_norm=False,
                    tie_word_embeddings=True)
    c.pop("head_dim")
    return c, cohere_layers(L), "bpe", "command-r"


def cohere_layers(layers):
    """Command-R's blocks: one norm before attention and feed-forward, which run side by side."""
    t = {"model.embed_tokens.weight": (V, H), "model.norm.weight": (H,)}
    for i in range(layers):
        p = f"model.layers.{i}"
        t[f"{p}.input_layernorm.weight"] = (H,)
        t.update(attn(f"{p}.self_attn"))
        t.update(mlp(f"{p}.mlp"))
    return t


@family("cohere2")
def _cohere2():
    layers = 4
    c = base_config("Cohere2ForCausalLM", "cohere2", num_hidden_layers=layers, layer_norm_eps=1e-5,
                    logit_scale=0.25, sliding_window=32, sliding_window_pattern=4, rotary_pct=1.0,
                    layer_types=["sliding_attention"] * 3 + ["full_attention"], tie_word_embeddings=True)
    c.pop("head_dim")
    return c, cohere_layers(layers), "bpe", "command-r"


@family("gemma")
def _gemma():
    c = base_config("GemmaForCausalLM", "gemma", head_dim=32, hidden_activation="gelu_pytorch_tanh",
                    tie_word_embeddings=True, bos_token_id=2, eos_token_id=1, num_key_value_heads=1)
    return c, llama_like(tied=True, attn_kw={"hd": 32, "nkv": 1}), "spm", None


@family("gemma2")
def _gemma2():
    c = base_config("Gemma2ForCausalLM", "gemma2", head_dim=16, hidden_activation="gelu_pytorch_tanh",
                    tie_word_embeddings=True, attn_logit_softcapping=50.0, final_logit_softcapping=30.0,
                    query_pre_attn_scalar=16, sliding_window=32, bos_token_id=2, eos_token_id=1)
    return (c, llama_like(tied=True, extra_norms=("pre_feedforward_layernorm", "post_feedforward_layernorm")),
            "spm", None)


@family("gemma3")
def _gemma3():
    layers = 6
    c = base_config("Gemma3ForCausalLM", "gemma3_text", num_hidden_layers=layers, head_dim=16,
                    hidden_activation="gelu_pytorch_tanh", tie_word_embeddings=True, query_pre_attn_scalar=16,
                    sliding_window=32, sliding_window_pattern=6, rope_local_base_freq=10000.0,
                    rope_theta=1000000.0, rope_scaling={"rope_type": "linear", "factor": 8.0},
                    final_logit_softcapping=None, attn_logit_softcapping=None, bos_token_id=2, eos_token_id=1)
    return (c, llama_like(layers=layers, tied=True, qk_norm=("q_norm", "k_norm"),
                          extra_norms=("pre_feedforward_layernorm", "post_feedforward_layernorm")), "spm", None)


@family("bloom")
def _bloom():
    c = {"architectures": ["BloomForCausalLM"], "model_type": "bloom", "vocab_size": V, "hidden_size": H,
         "n_head": NH, "n_layer": L, "layer_norm_epsilon": 1e-5, "bos_token_id": V - 4, "eos_token_id": V - 4,
         "rope_theta": 0.0}
    t = {"transformer.word_embeddings.weight": (V, H), "transformer.word_embeddings_layernorm.weight": (H,),
         "transformer.word_embeddings_layernorm.bias": (H,), "transformer.ln_f.weight": (H,),
         "transformer.ln_f.bias": (H,)}
    for i in range(L):
        p = f"transformer.h.{i}"
        t.update(biased_norms(p, ("input_layernorm", "post_attention_layernorm")))
        t.update({f"{p}.self_attention.query_key_value.weight": (3 * H, H),
                  f"{p}.self_attention.query_key_value.bias": (3 * H,),
                  f"{p}.self_attention.dense.weight": (H, H), f"{p}.self_attention.dense.bias": (H,),
                  f"{p}.mlp.dense_h_to_4h.weight": (4 * H, H), f"{p}.mlp.dense_h_to_4h.bias": (4 * H,),
                  f"{p}.mlp.dense_4h_to_h.weight": (H, 4 * H), f"{p}.mlp.dense_4h_to_h.bias": (H,)})
    return c, t, "bpe", "bloom"


@family("bert")
def _bert():
    c = {"architectures": ["BertModel"], "model_type": "bert", "vocab_size": V, "hidden_size": H,
         "num_hidden_layers": L, "num_attention_heads": NH, "intermediate_size": FF,
         "max_position_embeddings": CTX, "type_vocab_size": 2, "layer_norm_eps": 1e-12,
         "hidden_act": "gelu", "pad_token_id": 0, "position_embedding_type": "absolute"}
    t = {"embeddings.word_embeddings.weight": (V, H), "embeddings.position_embeddings.weight": (CTX, H),
         "embeddings.token_type_embeddings.weight": (2, H), "embeddings.LayerNorm.weight": (H,),
         "embeddings.LayerNorm.bias": (H,), "pooler.dense.weight": (H, H), "pooler.dense.bias": (H,)}
    for i in range(L):
        p = f"encoder.layer.{i}"
        for n in ("query", "key", "value"):
            t[f"{p}.attention.self.{n}.weight"] = (H, H)
            t[f"{p}.attention.self.{n}.bias"] = (H,)
        t.update({f"{p}.attention.output.dense.weight": (H, H), f"{p}.attention.output.dense.bias": (H,),
                  f"{p}.attention.output.LayerNorm.weight": (H,), f"{p}.attention.output.LayerNorm.bias": (H,),
                  f"{p}.intermediate.dense.weight": (FF, H), f"{p}.intermediate.dense.bias": (FF,),
                  f"{p}.output.dense.weight": (H, FF), f"{p}.output.dense.bias": (H,),
                  f"{p}.output.LayerNorm.weight": (H,), f"{p}.output.LayerNorm.bias": (H,)})
    return c, t, "wordpiece", "bert-bge"


@family("t5")
def _t5():
    dkv, nh, ff, buckets = 16, 4, FF, 8
    c = {"architectures": ["T5ForConditionalGeneration"], "model_type": "t5", "vocab_size": V, "d_model": H,
         "d_kv": dkv, "d_ff": ff, "num_layers": L, "num_decoder_layers": L, "num_heads": nh,
         "relative_attention_num_buckets": buckets, "relative_attention_max_distance": 32,
         "layer_norm_epsilon": 1e-6, "feed_forward_proj": "relu", "decoder_start_token_id": 0,
         "eos_token_id": 1, "pad_token_id": 0, "tie_word_embeddings": False, "n_positions": CTX}
    t = {"shared.weight": (V, H), "lm_head.weight": (V, H), "encoder.final_layer_norm.weight": (H,),
         "decoder.final_layer_norm.weight": (H,),
         "encoder.block.0.layer.0.SelfAttention.relative_attention_bias.weight": (buckets, nh),
         "decoder.block.0.layer.0.SelfAttention.relative_attention_bias.weight": (buckets, nh)}
    def sa(p):
        return {f"{p}.{n}.weight": ((nh * dkv, H) if n != "o" else (H, nh * dkv)) for n in "qkvo"}
    for i in range(L):
        e, d = f"encoder.block.{i}.layer", f"decoder.block.{i}.layer"
        t.update(sa(f"{e}.0.SelfAttention"))
        t.update({f"{e}.0.layer_norm.weight": (H,), f"{e}.1.layer_norm.weight": (H,),
                  f"{e}.1.DenseReluDense.wi.weight": (ff, H), f"{e}.1.DenseReluDense.wo.weight": (H, ff)})
        t.update(sa(f"{d}.0.SelfAttention"))
        t.update(sa(f"{d}.1.EncDecAttention"))
        t.update({f"{d}.0.layer_norm.weight": (H,), f"{d}.1.layer_norm.weight": (H,),
                  f"{d}.2.layer_norm.weight": (H,),
                  f"{d}.2.DenseReluDense.wi.weight": (ff, H), f"{d}.2.DenseReluDense.wo.weight": (H, ff)})
    return c, t, "spm-t5", None


@family("gpt-oss")
def _gptoss():
    n_exp, ff, hd = 4, 32, 16
    c = base_config("GptOssForCausalLM", "gpt_oss", num_local_experts=n_exp, experts_per_token=2,
                    num_experts_per_tok=2, intermediate_size=ff, sliding_window=32, head_dim=hd,
                    layer_types=["sliding_attention", "full_attention"], attention_bias=True,
                    rope_scaling={"rope_type": "yarn", "factor": 32.0, "beta_fast": 32.0, "beta_slow": 1.0,
                                  "original_max_position_embeddings": 64, "truncate": False},
                    swiglu_limit=7.0)
    def ffn(p):
        return {f"{p}.mlp.router.weight": (n_exp, H), f"{p}.mlp.router.bias": (n_exp,),
                f"{p}.mlp.experts.gate_up_proj": (n_exp, H, 2 * ff), f"{p}.mlp.experts.gate_up_proj_bias": (n_exp, 2 * ff),
                f"{p}.mlp.experts.down_proj": (n_exp, ff, H), f"{p}.mlp.experts.down_proj_bias": (n_exp, H)}
    t = llama_like(bias=True, ffn=ffn, attn_kw={"hd": hd})
    for i in range(L):
        t[f"model.layers.{i}.self_attn.o_proj.bias"] = (H,)
        t[f"model.layers.{i}.self_attn.sinks"] = (NH,)
    return c, t, "bpe", "gpt-4o"


@family("deepseek-v2")
def _deepseek2():
    return _deepseek("DeepseekV2ForCausalLM", "deepseek_v2", v3=False)


@family("deepseek-v3")
def _deepseek3():
    return _deepseek("DeepseekV3ForCausalLM", "deepseek_v3", v3=True)


def mla_attn(a, nh, q_lora, kv_lora, nope, rope, vhd):
    # multi-head latent attention with a q LoRA: nh heads of nope + rope key dims and vhd value dims
    return {f"{a}.q_a_proj.weight": (q_lora, H), f"{a}.q_a_layernorm.weight": (q_lora,),
            f"{a}.q_b_proj.weight": (nh * (nope + rope), q_lora),
            f"{a}.kv_a_proj_with_mqa.weight": (kv_lora + rope, H), f"{a}.kv_a_layernorm.weight": (kv_lora,),
            f"{a}.kv_b_proj.weight": (nh * (nope + vhd), kv_lora), f"{a}.o_proj.weight": (H, nh * vhd)}


def _deepseek(arch, mt, v3):
    nh, q_lora, kv_lora, nope, rope, vhd, n_exp = 4, 32, 32, 16, 8, 16, 4
    layers = 3
    c = base_config(arch, mt, num_hidden_layers=layers, num_attention_heads=nh, num_key_value_heads=nh,
                    q_lora_rank=q_lora, kv_lora_rank=kv_lora, qk_nope_head_dim=nope,
                    qk_rope_head_dim=rope, v_head_dim=vhd, n_routed_experts=n_exp, n_shared_experts=1,
                    num_experts_per_tok=2, moe_intermediate_size=32, first_k_dense_replace=1, moe_layer_freq=1,
                    routed_scaling_factor=2.5 if v3 else 1.0, norm_topk_prob=v3, n_group=2 if v3 else 1,
                    topk_group=1, topk_method="noaux_tc" if v3 else "greedy",
                    scoring_func="sigmoid" if v3 else "softmax",
                    rope_scaling={"type": "yarn", "factor": 4.0, "original_max_position_embeddings": 64,
                                  "beta_fast": 32, "beta_slow": 1, "mscale": 1.0, "mscale_all_dim": 1.0})
    c.pop("head_dim")
    t = {"model.embed_tokens.weight": (V, H), "model.norm.weight": (H,), "lm_head.weight": (V, H)}
    for i in range(layers):
        p = f"model.layers.{i}"
        t[f"{p}.input_layernorm.weight"] = (H,)
        t[f"{p}.post_attention_layernorm.weight"] = (H,)
        a = f"{p}.self_attn"
        # the runtime reads a q LoRA rank unless the file has the Lite's 27 blocks
        t.update(mla_attn(a, nh, q_lora, kv_lora, nope, rope, vhd))
        if i == 0:
            t.update(mlp(f"{p}.mlp"))
        else:
            t.update(experts(f"{p}.mlp", n_exp, 32))
            t.update(mlp(f"{p}.mlp.shared_experts", ff=32))
            if v3:
                t[f"{p}.mlp.gate.e_score_correction_bias"] = (n_exp,)
    return c, t, "bpe", "deepseek-v3" if v3 else "deepseek-llm"


@family("mamba2")
def _mamba2():
    d_inner, d_state, hd, ng = 2 * H, 16, 16, 1
    nheads = d_inner // hd
    c = {"architectures": ["Mamba2ForCausalLM"], "model_type": "mamba2", "vocab_size": V, "hidden_size": H,
         "state_size": d_state, "num_hidden_layers": L, "expand": 2, "conv_kernel": 4, "head_dim": hd,
         "n_groups": ng, "num_heads": nheads, "layer_norm_epsilon": 1e-5, "use_bias": False,
         "use_conv_bias": True, "tie_word_embeddings": False, "pad_vocab_size_multiple": 16,
         "bos_token_id": V - 4, "eos_token_id": V - 4, "rope_theta": 0.0}
    t = {"backbone.embeddings.weight": (V, H), "backbone.norm_f.weight": (H,), "lm_head.weight": (V, H)}
    for i in range(L):
        t.update(mamba2_layer(f"backbone.layers.{i}", "mixer", d_inner, d_state, ng, nheads))
        t[f"backbone.layers.{i}.norm.weight"] = (H,)
    return c, t, "bpe", "gpt-2"


def mamba2_layer(p, mixer, d_inner, d_state, ng, nheads, conv=4):
    m = f"{p}.{mixer}"
    return {f"{m}.in_proj.weight": (2 * d_inner + 2 * ng * d_state + nheads, H),
            f"{m}.conv1d.weight": (d_inner + 2 * ng * d_state, 1, conv), f"{m}.conv1d.bias": (d_inner + 2 * ng * d_state,),
            f"{m}.dt_bias": (nheads,), f"{m}.A_log": (nheads,), f"{m}.D": (nheads,), f"{m}.norm.weight": (d_inner,),
            f"{m}.out_proj.weight": (H, d_inner)}


@family("granite-hybrid")
def _granite_hybrid():
    layer_types = ["mamba", "attention"]
    d_inner, d_state, hd, ng = 2 * H, 16, 16, 1
    nheads = d_inner // hd
    c = base_config("GraniteMoeHybridForCausalLM", "granitemoehybrid", layer_types=layer_types,
                    mamba_n_heads=nheads, mamba_d_head=hd, mamba_n_groups=ng, mamba_d_state=d_state,
                    mamba_d_conv=4, mamba_expand=2, mamba_chunk_size=256, mamba_conv_bias=True,
                    mamba_proj_bias=False, num_local_experts=0, num_experts_per_tok=0,
                    shared_intermediate_size=FF, embedding_multiplier=12.0, residual_multiplier=0.22,
                    attention_multiplier=0.0625, logits_scaling=4.0, position_embedding_type="nope",
                    tie_word_embeddings=True, hidden_act="silu")
    c.pop("head_dim")
    t = {"model.embed_tokens.weight": (V, H), "model.norm.weight": (H,)}
    for i, kind in enumerate(layer_types):
        p = f"model.layers.{i}"
        t[f"{p}.input_layernorm.weight"] = (H,)
        t[f"{p}.post_attention_layernorm.weight"] = (H,)
        t[f"{p}.shared_mlp.input_linear.weight"] = (2 * FF, H)
        t[f"{p}.shared_mlp.output_linear.weight"] = (H, FF)
        if kind == "mamba":
            t.update(mamba2_layer(p, "mamba", d_inner, d_state, ng, nheads))
        else:
            t.update(attn(f"{p}.self_attn"))
    return c, t, "bpe", "granite-docling"


@family("jamba")
def _jamba():
    layers, n_exp, d_state, dt_rank = 4, 4, 8, 4
    d_inner = 2 * H
    c = base_config("JambaForCausalLM", "jamba", num_hidden_layers=layers, attn_layer_offset=1, attn_layer_period=2,
                    expert_layer_offset=1, expert_layer_period=2, num_experts=n_exp, num_experts_per_tok=2,
                    mamba_d_state=d_state, mamba_d_conv=4, mamba_expand=2, mamba_dt_rank=dt_rank,
                    mamba_conv_bias=True, mamba_proj_bias=False, rope_theta=0.0, bos_token_id=1, eos_token_id=2)
    c.pop("head_dim")
    t = {"model.embed_tokens.weight": (V, H), "model.final_layernorm.weight": (H,), "lm_head.weight": (V, H)}
    for i in range(layers):
        p = f"model.layers.{i}"
        t[f"{p}.input_layernorm.weight"] = (H,)
        t[f"{p}.pre_ff_layernorm.weight"] = (H,)
        if i % 2 == 1:
            t.update(attn(f"{p}.self_attn"))
            t.update(experts(f"{p}.feed_forward", n_exp, FF, router="router"))
        else:
            m = f"{p}.mamba"
            t.update({f"{m}.in_proj.weight": (2 * d_inner, H), f"{m}.conv1d.weight": (d_inner, 1, 4),
                      f"{m}.conv1d.bias": (d_inner,), f"{m}.x_proj.weight": (dt_rank + 2 * d_state, d_inner),
                      f"{m}.dt_proj.weight": (d_inner, dt_rank), f"{m}.dt_proj.bias": (d_inner,),
                      f"{m}.A_log": (d_inner, d_state), f"{m}.D": (d_inner,), f"{m}.out_proj.weight": (H, d_inner),
                      f"{m}.dt_layernorm.weight": (dt_rank,), f"{m}.b_layernorm.weight": (d_state,),
                      f"{m}.c_layernorm.weight": (d_state,)})
            t.update(mlp(f"{p}.feed_forward"))
    return c, t, "spm", None


@family("falcon-h1")
def _falcon_h1():
    d_ssm, d_state, hd, ng = 2 * H, 16, 16, 1
    nheads = d_ssm // hd
    c = base_config("FalconH1ForCausalLM", "falcon_h1", mamba_d_ssm=d_ssm, mamba_n_heads=nheads, mamba_d_head=hd,
                    mamba_n_groups=ng, mamba_d_state=d_state, mamba_d_conv=4, mamba_expand=2,
                    mamba_chunk_size=128, mamba_conv_bias=True, mamba_proj_bias=False, mamba_norm_before_gate=False,
                    mamba_rms_norm=True, attention_in_multiplier=1.0, attention_out_multiplier=0.9,
                    ssm_in_multiplier=1.1, ssm_out_multiplier=0.8, mlp_multipliers=[1.0, 0.7],
                    ssm_multipliers=[1.0, 1.0, 1.0, 1.0, 1.0], key_multiplier=1.0, lm_head_multiplier=0.5,
                    embedding_multiplier=2.0, projectors_bias=False, hidden_act="silu")
    t = {"model.embed_tokens.weight": (V, H), "model.final_layernorm.weight": (H,), "lm_head.weight": (V, H)}
    for i in range(L):
        p = f"model.layers.{i}"
        t[f"{p}.input_layernorm.weight"] = (H,)
        t[f"{p}.pre_ff_layernorm.weight"] = (H,)
        t.update(attn(f"{p}.self_attn"))
        t.update(mlp(f"{p}.feed_forward"))
        t.update(mamba2_layer(p, "mamba", d_ssm, d_state, ng, nheads))
    return c, t, "bpe", "falcon-h1"


def nemotron_h_config(pattern, mhd, mnh, d_state, ng, **extra):
    """The config of a Nemotron-H stack whose layers follow pattern (see nemotron_h_tensors)."""
    return base_config("NemotronHForCausalLM", "nemotron_h", num_hidden_layers=len(pattern),
                       hybrid_override_pattern=pattern, mamba_head_dim=mhd, mamba_num_heads=mnh, n_groups=ng,
                       ssm_state_size=d_state, conv_kernel=4, expand=2, layer_norm_epsilon=1e-5,
                       mamba_hidden_act="silu", mlp_hidden_act="relu2", use_conv_bias=True, use_bias=False,
                       residual_in_fp32=False, attention_head_dim=HD, **extra)


def nemotron_h_tensors(pattern, mhd, mnh, d_state, ng, ffn):
    # one mixer a layer: "M" Mamba-2, "*" attention, any other letter the feed-forward ffn(mixer prefix)
    t = {"backbone.embeddings.weight": (V, H), "backbone.norm_f.weight": (H,), "lm_head.weight": (V, H)}
    for i, kind in enumerate(pattern):
        p = f"backbone.layers.{i}"
        t[f"{p}.norm.weight"] = (H,)
        if kind == "M":
            t.update(mamba2_layer(p, "mixer", mhd * mnh, d_state, ng, mnh))
        elif kind == "*":
            t.update(attn(f"{p}.mixer"))
        else:
            t.update(ffn(f"{p}.mixer"))
    return t


@family("nemotron-h")
def _nemotron_h():
    pattern = "M-M*-"
    mhd, mnh, d_state, ng = 16, 8, 16, 1
    c = nemotron_h_config(pattern, mhd, mnh, d_state, ng, rescale_prenorm_residual=True)
    def ffn(m):
        return {f"{m}.up_proj.weight": (FF, H), f"{m}.down_proj.weight": (H, FF)}
    return c, nemotron_h_tensors(pattern, mhd, mnh, d_state, ng, ffn), "bpe", "gpt-2"


@family("qwen3-next")
def _qwen3next():
    layers, nk, nv, dk, dv, kernel, n_exp = 4, 2, 4, 16, 16, 4, 4
    c = base_config("Qwen3NextForCausalLM", "qwen3_next", num_hidden_layers=layers, full_attention_interval=4,
                    linear_num_key_heads=nk, linear_num_value_heads=nv, linear_key_head_dim=dk,
                    linear_value_head_dim=dv, linear_conv_kernel_dim=kernel, partial_rotary_factor=0.25,
                    num_experts=n_exp, num_experts_per_tok=2, moe_intermediate_size=32,
                    shared_expert_intermediate_size=32, decoder_sparse_step=1, mlp_only_layers=[],
                    norm_topk_prob=True, head_dim=HD,
                    layer_types=["linear_attention"] * 3 + ["full_attention"])
    t = {"model.embed_tokens.weight": (V, H), "model.norm.weight": (H,), "lm_head.weight": (V, H)}
    for i in range(layers):
        p = f"model.layers.{i}"
        t[f"{p}.input_layernorm.weight"] = (H,)
        t[f"{p}.post_attention_layernorm.weight"] = (H,)
        if (i + 1) % 4 == 0:
            a = f"{p}.self_attn"
            t.update({f"{a}.q_proj.weight": (2 * NH * HD, H), f"{a}.k_proj.weight": (NKV * HD, H),
                      f"{a}.v_proj.weight": (NKV * HD, H), f"{a}.o_proj.weight": (H, NH * HD),
                      f"{a}.q_norm.weight": (HD,), f"{a}.k_norm.weight": (HD,)})
        else:
            a = f"{p}.linear_attn"
            t.update({f"{a}.in_proj_qkvz.weight": (2 * nk * dk + 2 * nv * dv, H),
                      f"{a}.in_proj_ba.weight": (2 * nv, H),
                      f"{a}.conv1d.weight": (2 * nk * dk + nv * dv, 1, kernel),
                      f"{a}.dt_bias": (nv,), f"{a}.A_log": (nv,), f"{a}.norm.weight": (dv,),
                      f"{a}.out_proj.weight": (H, nv * dv)})
        t.update(experts(f"{p}.mlp", n_exp, 32))
        t.update(mlp(f"{p}.mlp.shared_expert", ff=32))
        t[f"{p}.mlp.shared_expert_gate.weight"] = (1, H)
    return c, t, "bpe", "qwen2"


@family("grok")
def _grok():
    n_exp = 4
    c = base_config("Grok1ForCausalLM", "grok-1", num_local_experts=n_exp, num_experts_per_tok=2,
                    attn_logit_softcapping=30.0, router_logit_softcapping=30.0, final_logit_softcapping=None,
                    embedding_multiplier_scale=78.38, output_multiplier_scale=0.577, head_dim=HD,
                    moe_intermediate_size=32, intermediate_size=FF)
    t = {"model.embed_tokens.weight": (V, H), "model.norm.weight": (H,), "lm_head.weight": (V, H)}
    for i in range(L):
        p = f"model.layers.{i}"
        for n in ("pre_attn_norm", "post_attn_norm", "pre_moe_norm", "post_moe_norm"):
            t[f"{p}.{n}.weight"] = (H,)
        t.update(attn(f"{p}.self_attn"))
        t.update(experts(f"{p}.block_sparse_moe", n_exp, 32, names=("w1", "w3", "w2")))
        t.update(mlp(f"{p}.mlp", ff=FF))
    return c, t, "spm", None



@family("mixtral")
def _mixtral():
    c = base_config("MixtralForCausalLM", "mixtral", num_local_experts=4, num_experts_per_tok=2, head_dim=None,
                    sliding_window=None, intermediate_size=32)
    return c, llama_like(ffn=lambda p: experts(f"{p}.block_sparse_moe", 4, 32, names=("w1", "w3", "w2"))), "spm", None


@family("granite")
def _granite():
    c = base_config("GraniteForCausalLM", "granite", embedding_multiplier=12.0, residual_multiplier=0.22,
                    attention_multiplier=0.0625, logits_scaling=8.0, tie_word_embeddings=True, head_dim=None)
    return c, llama_like(tied=True), "bpe", "granite-docling"


@family("olmoe")
def _olmoe():
    # as the released OLMoE: as many key-value heads as heads
    c = base_config("OlmoeForCausalLM", "olmoe", num_experts=4, num_experts_per_tok=2, head_dim=None,
                    clip_qkv=None, norm_topk_prob=False, intermediate_size=32, num_key_value_heads=NH)
    t = llama_like(ffn=lambda p: experts(f"{p}.mlp", 4, 32), attn_kw={"nkv": NH})
    for i in range(L):
        t[f"model.layers.{i}.self_attn.q_norm.weight"] = (NH * HD,)
        t[f"model.layers.{i}.self_attn.k_norm.weight"] = (NH * HD,)
    return c, t, "bpe", "olmo"


@family("stablelm")
def _stablelm():
    c = base_config("StableLmForCausalLM", "stablelm", partial_rotary_factor=0.25, layer_norm_eps=1e-5,
                    use_qkv_bias=True, qk_layernorm=False, use_parallel_residual=False, head_dim=None)
    t = {"model.embed_tokens.weight": (V, H), "model.norm.weight": (H,), "model.norm.bias": (H,),
         "lm_head.weight": (V, H)}
    for i in range(L):
        p = f"model.layers.{i}"
        t.update(biased_norms(p, ("input_layernorm", "post_attention_layernorm")))
        t.update(attn(f"{p}.self_attn", bias=True))
        t.update(mlp(f"{p}.mlp"))
    return c, t, "bpe", "stablelm2"


@family("gpt-neox")
def _gptneox():
    c = {"architectures": ["GPTNeoXForCausalLM"], "model_type": "gpt_neox", "vocab_size": V, "hidden_size": H,
         "num_hidden_layers": L, "num_attention_heads": NH, "intermediate_size": FF, "rotary_pct": 0.25,
         "max_position_embeddings": CTX, "layer_norm_eps": 1e-5, "use_parallel_residual": True,
         "rotary_emb_base": 10000, "bos_token_id": V - 4, "eos_token_id": V - 4, "tie_word_embeddings": False}
    t = {"gpt_neox.embed_in.weight": (V, H), "gpt_neox.final_layer_norm.weight": (H,),
         "gpt_neox.final_layer_norm.bias": (H,), "embed_out.weight": (V, H)}
    for i in range(L):
        p = f"gpt_neox.layers.{i}"
        t.update(biased_norms(p, ("input_layernorm", "post_attention_layernorm")))
        t.update({f"{p}.attention.query_key_value.weight": (3 * H, H), f"{p}.attention.query_key_value.bias": (3 * H,),
                  f"{p}.attention.dense.weight": (H, H), f"{p}.attention.dense.bias": (H,),
                  f"{p}.mlp.dense_h_to_4h.weight": (FF, H), f"{p}.mlp.dense_h_to_4h.bias": (FF,),
                  f"{p}.mlp.dense_4h_to_h.weight": (H, FF), f"{p}.mlp.dense_4h_to_h.bias": (H,)})
    return c, t, "bpe", "gpt-2"


@family("falcon")
def _falcon():
    c = {"architectures": ["FalconForCausalLM"], "model_type": "falcon", "vocab_size": V, "hidden_size": H,
         "num_hidden_layers": L, "num_attention_heads": NH, "num_kv_heads": 1, "multi_query": True,
         "new_decoder_architecture": False, "parallel_attn": True, "bias": False, "alibi": False,
         "layer_norm_epsilon": 1e-5, "bos_token_id": V - 4, "eos_token_id": V - 4}
    t = {"transformer.word_embeddings.weight": (V, H), "transformer.ln_f.weight": (H,),
         "transformer.ln_f.bias": (H,), "lm_head.weight": (V, H)}
    for i in range(L):
        p = f"transformer.h.{i}"
        t[f"{p}.input_layernorm.weight"] = (H,)
        t[f"{p}.input_layernorm.bias"] = (H,)
        t.update({f"{p}.self_attention.query_key_value.weight": ((NH + 2) * HD, H),
                  f"{p}.self_attention.dense.weight": (H, H),
                  f"{p}.mlp.dense_h_to_4h.weight": (4 * H, H), f"{p}.mlp.dense_4h_to_h.weight": (H, 4 * H)})
    return c, t, "bpe", "falcon"


@family("phi2")
def _phi2():
    c = {"architectures": ["PhiForCausalLM"], "model_type": "phi", "vocab_size": V, "hidden_size": H,
         "num_hidden_layers": L, "num_attention_heads": NH, "intermediate_size": 4 * H, "partial_rotary_factor": 0.5,
         "max_position_embeddings": CTX, "layer_norm_eps": 1e-5, "rope_theta": 10000.0, "bos_token_id": V - 4,
         "eos_token_id": V - 4, "tie_word_embeddings": False}
    t = {"model.embed_tokens.weight": (V, H), "model.final_layernorm.weight": (H,),
         "model.final_layernorm.bias": (H,), "lm_head.weight": (V, H), "lm_head.bias": (V,)}
    for i in range(L):
        p = f"model.layers.{i}"
        t[f"{p}.input_layernorm.weight"] = (H,)
        t[f"{p}.input_layernorm.bias"] = (H,)
        t.update(attn(f"{p}.self_attn", nkv=NH, bias=True, o="dense"))
        t[f"{p}.self_attn.dense.bias"] = (H,)
        t.update({f"{p}.mlp.fc1.weight": (4 * H, H), f"{p}.mlp.fc1.bias": (4 * H,),
                  f"{p}.mlp.fc2.weight": (H, 4 * H), f"{p}.mlp.fc2.bias": (H,)})
    return c, t, "bpe", "phi-2"


@family("qwen3-vl")
def _qwen3vl():
    text = base_config("Qwen3VLForConditionalGeneration", "qwen3_vl_text", tie_word_embeddings=True,
                       rope_scaling={"rope_type": "default", "mrope_section": [4, 2, 2], "mrope_interleaved": True})
    for k in ("architectures", "model_type"):
        text.pop(k)
    c = {"architectures": ["Qwen3VLForConditionalGeneration"], "model_type": "qwen3_vl", "text_config": text,
         "vision_config": {"deepstack_visual_indexes": [0], "depth": 2, "hidden_size": 32, "num_heads": 2,
                           "out_hidden_size": H, "patch_size": 16, "spatial_merge_size": 2,
                           "temporal_patch_size": 2, "in_channels": 3, "intermediate_size": 64},
         "tie_word_embeddings": True, "image_token_id": V - 1, "vocab_size": V}
    t = {k.replace("model.", "model.language_model.", 1): v
         for k, v in llama_like(qk_norm=("q_norm", "k_norm"), tied=True).items()}
    return c, t, "bpe", "qwen2"



@family("rwkv6")
def _rwkv6():
    hs, ff, mix, decay = 16, 224, 32, 64
    c = {"architectures": ["Rwkv6ForCausalLM"], "model_type": "rwkv6", "vocab_size": V, "hidden_size": H,
         "num_hidden_layers": L, "head_size": hs, "attention_hidden_size": H, "intermediate_size": ff,
         "layer_norm_epsilon": 1e-5, "rescale_every": 6, "tie_word_embeddings": False,
         "bos_token_id": 0, "eos_token_id": 0, "context_length": 4096}
    t = {"rwkv.embeddings.weight": (V, H), "rwkv.blocks.0.pre_ln.weight": (H,), "rwkv.blocks.0.pre_ln.bias": (H,),
         "rwkv.ln_out.weight": (H,), "rwkv.ln_out.bias": (H,), "head.weight": (V, H)}
    for i in range(L):
        p = f"rwkv.blocks.{i}"
        t.update(biased_norms(p, ("ln1", "ln2", "attention.ln_x")))
        a = f"{p}.attention"
        for n in ("x", "w", "k", "v", "r", "g"):
            t[f"{a}.time_maa_{n}"] = (1, 1, H)
        t.update({f"{a}.time_maa_w1": (H, 5 * mix), f"{a}.time_maa_w2": (5, mix, H), f"{a}.time_decay": (1, 1, H),
                  f"{a}.time_decay_w1": (H, decay), f"{a}.time_decay_w2": (decay, H),
                  f"{a}.time_faaaa": (H // hs, hs)})
        for n in ("receptance", "key", "value", "gate", "output"):
            t[f"{a}.{n}.weight"] = (H, H)
        f = f"{p}.feed_forward"
        t.update({f"{f}.time_maa_k": (1, 1, H), f"{f}.time_maa_r": (1, 1, H), f"{f}.key.weight": (ff, H),
                  f"{f}.receptance.weight": (H, H), f"{f}.value.weight": (H, ff)})
    return c, t, "rwkv", None



@family("rwkv7")
def _rwkv7():
    hs, ff, rank = 16, 4 * H, 32
    c = {"architectures": ["RWKV7ForCausalLM"], "model_type": "rwkv7", "vocab_size": V, "hidden_size": H,
         "num_hidden_layers": L, "head_size": hs, "intermediate_size": ff, "layer_norm_epsilon": 1e-5,
         "lora_rank_decay": rank, "lora_rank_iclr": rank, "lora_rank_value_residual_mix": rank,
         "lora_rank_gate": rank, "tie_word_embeddings": False, "bos_token_id": 0, "eos_token_id": 0}
    t = {"model.embeddings.weight": (V, H), "model.layers.0.pre_norm.weight": (H,),
         "model.layers.0.pre_norm.bias": (H,), "model.ln_out.weight": (H,), "model.ln_out.bias": (H,),
         "head.weight": (V, H)}
    for i in range(L):
        p = f"model.layers.{i}"
        t.update(biased_norms(p, ("ln1", "ln2", "attention.ln_x")))
        a = f"{p}.attention"
        for n in ("r", "w", "k", "v", "a", "g"):
            t[f"{a}.x_{n}"] = (1, 1, H)
        loras = ("w", "a", "v") if i else ("w", "a")
        for n in loras:
            t.update({f"{a}.{n}0": (1, 1, H), f"{a}.{n}1": (H, rank), f"{a}.{n}2": (rank, H)})
        t.update({f"{a}.g1": (H, rank), f"{a}.g2": (rank, H), f"{a}.k_k": (1, 1, H), f"{a}.k_a": (1, 1, H),
                  f"{a}.r_k": (H // hs, hs)})
        for n in ("receptance", "key", "value", "output"):
            t[f"{a}.{n}.weight"] = (H, H)
        f = f"{p}.feed_forward"
        t.update({f"{f}.x_k": (1, 1, H), f"{f}.key.weight": (ff, H), f"{f}.value.weight": (H, ff)})
    return c, t, "rwkv", None



@family("smollm3")
def _smollm3():
    # every fourth layer without rope, as the released model
    c = base_config("SmolLM3ForCausalLM", "smollm3", no_rope_layers=[1, 0], no_rope_layer_interval=4,
                    tie_word_embeddings=True, head_dim=None)
    return c, llama_like(tied=True), "bpe", "llama-bpe"


@family("seed-oss")
def _seed_oss():
    c = base_config("SeedOssForCausalLM", "seed_oss", attention_bias=True, attention_out_bias=False)
    return c, llama_like(bias=True), "bpe", "seed-coder"


@family("ernie4.5")
def _ernie45():
    c = base_config("Ernie4_5ForCausalLM", "ernie4_5", tie_word_embeddings=True, use_bias=False)
    return c, llama_like(tied=True), "spm", None


@family("arcee")
def _arcee():
    c = base_config("ArceeForCausalLM", "arcee", hidden_act="relu2", head_dim=None)
    return c, llama_like(ffn=lambda p: {f"{p}.mlp.up_proj.weight": (FF, H),
                                        f"{p}.mlp.down_proj.weight": (H, FF)}), "bpe", "afmoe"


@family("kimi-linear")
def _kimi_linear():
    # the released model's layout: layers of Kimi delta attention (KDA) with every other one of MLA
    # without q compression and without rope, a dense first layer and experts after it; head_dim is
    # the hidden size over the heads (so the value length the converter writes is not the kv rank)
    layers, nh, nope, rope, vhd, kv_lora, kda_hd, n_exp = 4, NH, 16, 8, 16, 32, 16, 4
    full = [2, 4]
    c = base_config("KimiLinearForCausalLM", "kimi_linear", num_hidden_layers=layers, num_attention_heads=nh,
                    num_key_value_heads=nh, head_dim=H // nh, q_lora_rank=None, kv_lora_rank=kv_lora,
                    qk_nope_head_dim=nope, qk_rope_head_dim=rope, v_head_dim=vhd, mla_use_nope=True,
                    num_experts=n_exp, num_experts_per_token=2, num_shared_experts=1, moe_intermediate_size=32,
                    first_k_dense_replace=1, moe_layer_freq=1, moe_renormalize=True,
                    moe_router_activation_func="sigmoid", routed_scaling_factor=2.446, use_grouped_topk=True,
                    num_expert_group=1, topk_group=1, rope_scaling=None, rms_norm_eps=1e-5,
                    linear_attn_config={"full_attn_layers": full,
                                        "kda_layers": [i + 1 for i in range(layers) if i + 1 not in full],
                                        "head_dim": kda_hd, "num_heads": nh, "short_conv_kernel_size": 4})
    t = {"model.embed_tokens.weight": (V, H), "model.norm.weight": (H,), "lm_head.weight": (V, H)}
    proj = nh * kda_hd
    for i in range(layers):
        p = f"model.layers.{i}"
        t[f"{p}.input_layernorm.weight"] = (H,)
        t[f"{p}.post_attention_layernorm.weight"] = (H,)
        a = f"{p}.self_attn"
        if i + 1 in full:
            t.update({f"{a}.q_proj.weight": (nh * (nope + rope), H), f"{a}.kv_a_proj_with_mqa.weight": (kv_lora + rope, H),
                      f"{a}.kv_a_layernorm.weight": (kv_lora,), f"{a}.kv_b_proj.weight": (nh * (nope + vhd), kv_lora),
                      f"{a}.o_proj.weight": (H, nh * vhd)})
        else:
            t.update({f"{a}.q_proj.weight": (proj, H), f"{a}.k_proj.weight": (proj, H), f"{a}.v_proj.weight": (proj, H),
                      f"{a}.q_conv1d.weight": (proj, 1, 4), f"{a}.k_conv1d.weight": (proj, 1, 4),
                      f"{a}.v_conv1d.weight": (proj, 1, 4), f"{a}.A_log": (1, 1, nh, 1),
                      f"{a}.f_a_proj.weight": (kda_hd, H), f"{a}.f_b_proj.weight": (proj, kda_hd),
                      f"{a}.dt_bias": (proj,), f"{a}.b_proj.weight": (nh, H), f"{a}.g_a_proj.weight": (kda_hd, H),
                      f"{a}.g_b_proj.weight": (proj, kda_hd), f"{a}.o_norm.weight": (kda_hd,),
                      f"{a}.o_proj.weight": (H, proj)})
        if i == 0:
            t.update(mlp(f"{p}.mlp"))
        else:
            m = f"{p}.block_sparse_moe"
            t.update(experts(m, n_exp, 32, names=("w1", "w3", "w2")))
            t[f"{m}.gate.e_score_correction_bias"] = (n_exp,)
            t.update(mlp(f"{m}.shared_experts", ff=32))
    return c, t, "bpe", "kimi-k2"


# --- driver --------------------------------------------------------------------------------------


def write_family(out, name):
    config, shapes, tok, pre = FAMILIES[name]()
    d = Path(out) / name
    d.mkdir(parents=True, exist_ok=True)
    (d / "config.json").write_text(json.dumps(config, indent=1))
    seed = sum(ord(c) for c in name)
    write_safetensors(d / "model.safetensors", random_weights(shapes, seed))
    vocab = config.get("vocab_size", V)
    if tok == "bpe":
        write_bpe_tokenizer(d, vocab)
    elif tok == "wordpiece":
        write_wordpiece_tokenizer(d, vocab)
    elif tok == "spm":
        write_spm_tokenizer(d, vocab, unigram=False, specials=("<unk>", "<s>", "</s>"))
    elif tok == "spm-t5":
        write_spm_tokenizer(d, vocab)
    elif tok == "rwkv":
        write_rwkv_tokenizer(d, vocab)
    elif callable(tok):  # a family's own tokenizer files
        tok(d, vocab)
    (d / "corpus.json").write_text(json.dumps({"family": name, "pre": pre}))
    return d


def main(argv):
    out = argv[1]
    names = argv[2:] or sorted(FAMILIES)
    for n in names:
        write_family(out, n)
        print(n)


if __name__ == "__main__":
    import hf_tiny  # as a module, which the other family files register into
    hf_tiny.main(sys.argv)
else:
    # the other families, grouped by kind, register themselves through `family`
    import families_dense, families_encoder, families_hybrid, families_moe, families_other  # noqa: E402,F401

"""More decoder families of the corpus: the text towers of vision-language
checkpoints, diffusion decoders, ternary and per-layer-shaped models, and
decoders with layouts of their own (GLM's, JAIS's, OpenELM's...), as each
released checkpoint lays them out, at the tiny sizes of hf_tiny."""
import json

import numpy as np

from families_dense import glm_tokenizer
from hf_tiny import (CTX, FF, H, HD, L, MEMORYLESS_FAMILIES, NH, NKV, UPSTREAM_FAILS, V, attn, base_config,
                     biased_norms, experts, family, llama_like, mla_attn, mlp)

MEMORYLESS_FAMILIES.update({"dream", "llada"})

NE, EFF = 4, 32


def language_model(t, prefix="model.language_model."):
    """A text tower's tensors moved under a vision-language checkpoint's prefix."""
    return {(prefix + k[len("model."):] if k.startswith("model.") else k): v for k, v in t.items()}


def vl_config(arch, mt, text, vision):
    for k in ("architectures",):
        text.pop(k, None)
    return {"architectures": [arch], "model_type": mt, "text_config": text, "vision_config": vision,
            "tie_word_embeddings": text.get("tie_word_embeddings", False), "image_token_id": V - 1,
            "vocab_size": V}


@family("chatglm")
def _chatglm():
    # GLM-4-9B as first released: transformer.encoder layers, fused qkv with bias, grouped heads
    c = {"architectures": ["ChatGLMModel"], "model_type": "chatglm", "vocab_size": V, "padded_vocab_size": V,
         "hidden_size": H, "num_layers": L, "num_attention_heads": NH, "multi_query_attention": True,
         "multi_query_group_num": NKV, "kv_channels": HD, "ffn_hidden_size": FF, "seq_length": CTX,
         "layernorm_epsilon": 1.5625e-07, "rope_ratio": 500, "add_qkv_bias": True, "add_bias_linear": False,
         "rmsnorm": True, "original_rope": True, "apply_residual_connection_post_layernorm": False,
         "post_layer_norm": True, "tie_word_embeddings": False, "eos_token_id": [V - 10, V - 3],
         "pad_token_id": V - 10}
    qkv = (NH + 2 * NKV) * HD
    t = {"transformer.embedding.word_embeddings.weight": (V, H), "transformer.encoder.final_layernorm.weight": (H,),
         "transformer.output_layer.weight": (V, H), "transformer.rotary_pos_emb.inv_freq": (HD // 4,)}
    for i in range(L):
        p = f"transformer.encoder.layers.{i}"
        t.update({f"{p}.input_layernorm.weight": (H,), f"{p}.post_attention_layernorm.weight": (H,),
                  f"{p}.self_attention.query_key_value.weight": (qkv, H),
                  f"{p}.self_attention.query_key_value.bias": (qkv,), f"{p}.self_attention.dense.weight": (H, NH * HD),
                  f"{p}.mlp.dense_h_to_4h.weight": (2 * FF, H), f"{p}.mlp.dense_4h_to_h.weight": (H, FF)})
    return c, t, glm_tokenizer, "chatglm-bpe"


@family("openelm")
def _openelm():
    # heads and feed-forward widths grow layer by layer
    layers = 4
    q_heads, kv_heads, mults = [2, 4, 4, 6], [1, 1, 2, 2], [0.5, 1.0, 1.5, 2.0]
    c = {"architectures": ["OpenELMForCausalLM"], "model_type": "openelm", "vocab_size": V, "model_dim": H,
         "num_transformer_layers": layers, "head_dim": HD, "num_query_heads": q_heads, "num_kv_heads": kv_heads,
         "ffn_multipliers": mults, "ffn_dim_divisor": 16, "ffn_with_glu": True, "max_context_length": CTX,
         "rope_freq_constant": 10000, "rope_max_length": 2 * CTX, "normalize_qk_projections": True,
         "share_input_output_layers": True, "normalization_layer_name": "rms_norm", "activation_fn_name": "swish",
         "qkv_multipliers": [0.5, 1.0], "bos_token_id": 1, "eos_token_id": 2}
    t = {"transformer.token_embeddings.weight": (V, H), "transformer.norm.weight": (H,)}
    for i in range(layers):
        p = f"transformer.layers.{i}"
        ff = int(mults[i] * H)
        t.update({f"{p}.attn_norm.weight": (H,), f"{p}.ffn_norm.weight": (H,),
                  f"{p}.attn.qkv_proj.weight": ((q_heads[i] + 2 * kv_heads[i]) * HD, H),
                  f"{p}.attn.q_norm.weight": (HD,), f"{p}.attn.k_norm.weight": (HD,),
                  f"{p}.attn.out_proj.weight": (H, q_heads[i] * HD),
                  f"{p}.ffn.proj_1.weight": (2 * ff, H), f"{p}.ffn.proj_2.weight": (H, ff)})
    return c, t, "spm", None


def alibi_slopes(n):
    return np.array([2.0 ** (-8.0 * (i + 1) / n) for i in range(n)], dtype=np.float32)


@family("jais")
def _jais():
    # GPT-2 layout (Conv1D weights) with a SwiGLU c_fc/c_fc2 pair, ALiBi slopes stored as a tensor
    # and muP scales in the config
    c = {"architectures": ["JAISLMHeadModel"], "model_type": "jais", "vocab_size": V, "n_embd": H, "n_head": NH,
         "n_layer": L, "n_inner": FF, "n_positions": CTX, "layer_norm_epsilon": 1e-5,
         "activation_function": "swiglu", "position_embedding_type": "alibi", "mup_embeddings_scale": 14.6,
         "mup_output_alpha": 2.22, "mup_width_scale": 0.0625, "mup_scale_qk_dot_by_d": True,
         "scale_qk_dot_by_d": True, "bos_token_id": V - 4, "eos_token_id": V - 4, "tie_word_embeddings": False}
    t = {"transformer.wte.weight": (V, H), "transformer.ln_f.weight": (H,), "transformer.ln_f.bias": (H,),
         "lm_head.weight": (V, H),
         "transformer.relative_pe.slopes": alibi_slopes(NH)}
    for i in range(L):
        p = f"transformer.h.{i}"
        t.update(biased_norms(p, ("ln_1", "ln_2")))
        t.update({f"{p}.attn.c_attn.weight": (H, 3 * H), f"{p}.attn.c_attn.bias": (3 * H,),
                  f"{p}.attn.c_proj.weight": (H, H), f"{p}.attn.c_proj.bias": (H,),
                  f"{p}.mlp.c_fc.weight": (H, FF), f"{p}.mlp.c_fc.bias": (FF,), f"{p}.mlp.c_fc2.weight": (H, FF),
                  f"{p}.mlp.c_fc2.bias": (FF,), f"{p}.mlp.c_proj.weight": (FF, H), f"{p}.mlp.c_proj.bias": (H,)})
    return c, t, "bpe", "jais"


@family("jais2")
def _jais2():
    # layer norms with a bias, a squared-ReLU up/down feed-forward, biased projections
    c = base_config("Jais2ForCausalLM", "jais2", layer_norm_eps=1e-5, hidden_act="relu2", attention_bias=True,
                    mlp_bias=True, tie_word_embeddings=False, num_key_value_heads=NH)
    t = {"model.embed_tokens.weight": (V, H), "model.norm.weight": (H,), "model.norm.bias": (H,),
         "lm_head.weight": (V, H)}
    for i in range(L):
        p = f"model.layers.{i}"
        t.update(biased_norms(p, ("input_layernorm", "post_attention_layernorm")))
        t.update(attn(f"{p}.self_attn", nkv=NH, bias=True))
        t[f"{p}.self_attn.o_proj.bias"] = (H,)
        t.update({f"{p}.mlp.up_proj.weight": (FF, H), f"{p}.mlp.up_proj.bias": (FF,),
                  f"{p}.mlp.down_proj.weight": (H, FF), f"{p}.mlp.down_proj.bias": (H,)})
    return c, t, "bpe", "jais-2"


@family("dream")
def _dream():
    # a diffusion decoder on Qwen2's layout, attention over the whole sequence
    c = base_config("DreamModel", "Dream", mask_token_id=V - 1, attention_bias=True, tie_word_embeddings=False)
    c.pop("head_dim")
    return c, llama_like(bias=True), "bpe", "qwen2"


@family("llada")
def _llada():
    c = {"architectures": ["LLaDAModelLM"], "model_type": "llada", "vocab_size": V, "embedding_size": V,
         "d_model": H, "n_heads": NH, "n_kv_heads": NH, "n_layers": L, "mlp_hidden_size": FF, "mlp_ratio": 2,
         "max_sequence_length": CTX, "rope_theta": 500000.0, "rms_norm_eps": 1e-5, "activation_type": "silu",
         "block_type": "llama", "include_bias": False, "include_qkv_bias": False, "layer_norm_type": "rms",
         "weight_tying": False, "mask_token_id": V - 1, "eos_token_id": V - 2, "pad_token_id": V - 3}
    t = {"model.transformer.wte.weight": (V, H), "model.transformer.ln_f.weight": (H,),
         "model.transformer.ff_out.weight": (V, H)}
    for i in range(L):
        p = f"model.transformer.blocks.{i}"
        t.update({f"{p}.attn_norm.weight": (H,), f"{p}.ff_norm.weight": (H,), f"{p}.q_proj.weight": (H, H),
                  f"{p}.k_proj.weight": (H, H), f"{p}.v_proj.weight": (H, H), f"{p}.attn_out.weight": (H, H),
                  f"{p}.ff_proj.weight": (FF, H), f"{p}.up_proj.weight": (FF, H), f"{p}.ff_out.weight": (H, FF)})
    return c, t, "bpe", "llada-moe"


@family("bitnet")
def _bitnet():
    # sub-norms inside attention and the feed-forward; the converter rounds the projections to ternary
    c = base_config("BitnetForCausalLM", "bitnet", num_key_value_heads=NH, hidden_act="relu2",
                    tie_word_embeddings=True)
    c.pop("head_dim")

    def ffn(p):
        t = mlp(f"{p}.mlp")
        t[f"{p}.mlp.ffn_layernorm.weight"] = (FF,)
        return t
    t = llama_like(tied=True, ffn=ffn, attn_kw={"nkv": NH})
    for i in range(L):
        t[f"model.layers.{i}.self_attn.inner_attn_ln.weight"] = (H,)
    return c, t, "spm", None


@family("talkie")
def _talkie():
    # no norm weights; gains on heads, attention, feed-forward, the skip from the embedding and the head
    c = base_config("TalkieForCausalLM", "talkie", num_key_value_heads=NH, tie_word_embeddings=False)
    t = {"model.embed.weight": (V, H), "lm_head.weight": (V, H), "lm_head_gain.w_g": (1,)}
    for i in range(L):
        p = f"model.blocks.{i}"
        t.update({f"{p}.attn.attn_query.weight": (NH * HD, H), f"{p}.attn.attn_key.weight": (NH * HD, H),
                  f"{p}.attn.attn_value.weight": (NH * HD, H), f"{p}.attn.attn_resid.weight": (H, NH * HD),
                  f"{p}.attn.head_gain.head_g": (NH,), f"{p}.attn_gain.a_g": (1,),
                  f"{p}.mlp.mlp_linear.weight": (FF, H), f"{p}.mlp.mlp_gate.weight": (FF, H),
                  f"{p}.mlp.mlp_resid.weight": (H, FF), f"{p}.mlp_gain.a_g": (1,), f"{p}.embed_skip.a_g": (1,)})
    return c, t, "bpe", "llama-bpe"


@family("maincoder")
def _maincoder():
    c = base_config("MaincoderForCausalLM", "maincoder", tie_word_embeddings=False)
    return c, llama_like(qk_norm=("q_norm", "k_norm")), "bpe", "qwen2"


@family("mellum")
def _mellum():
    layers = 4
    c = base_config("MellumForCausalLM", "mellum", num_hidden_layers=layers, num_experts=NE, num_experts_per_tok=2,
                    moe_intermediate_size=EFF, norm_topk_prob=True, use_sliding_window=True, sliding_window=32,
                    layer_types=["sliding_attention"] * 3 + ["full_attention"])
    return (c, llama_like(layers=layers, qk_norm=("q_norm", "k_norm"), ffn=lambda p: experts(f"{p}.mlp", NE, EFF)),
            "bpe", "qwen2")


@family("deci")
def _deci():
    # Nemotron-NAS: per-layer blocks with grouped attention, a linear replacement or none at all
    layers = 4
    blocks = [{"attention": {"n_heads_in_group": 2, "no_op": False, "replace_with_linear": False},
               "ffn": {"ffn_mult": 1.0, "no_op": False, "replace_with_linear": False}},
              {"attention": {"n_heads_in_group": None, "no_op": False, "replace_with_linear": True},
               "ffn": {"ffn_mult": 1.0, "no_op": False, "replace_with_linear": False}},
              {"attention": {"n_heads_in_group": None, "no_op": True, "replace_with_linear": False},
               "ffn": {"ffn_mult": 0.5, "no_op": False, "replace_with_linear": False}},
              {"attention": {"n_heads_in_group": 4, "no_op": False, "replace_with_linear": False},
               "ffn": {"ffn_mult": 2.0, "no_op": False, "replace_with_linear": False}}]
    c = base_config("DeciLMForCausalLM", "nemotron-nas", num_hidden_layers=layers, block_configs=blocks)
    c.pop("head_dim")
    c.pop("num_key_value_heads")
    t = {"model.embed_tokens.weight": (V, H), "model.norm.weight": (H,), "lm_head.weight": (V, H)}
    for i, b in enumerate(blocks):
        p = f"model.layers.{i}"
        g = b["attention"]["n_heads_in_group"]
        if g is not None:
            t[f"{p}.input_layernorm.weight"] = (H,)
            t.update(attn(f"{p}.self_attn", nkv=NH // g))
        elif b["attention"]["replace_with_linear"]:
            t[f"{p}.input_layernorm.weight"] = (H,)
            t[f"{p}.self_attn.linear_attn.weight"] = (H, H)
        ff = 256 * ((int(2 * b["ffn"]["ffn_mult"] * H / 3) + 255) // 256)
        t[f"{p}.post_attention_layernorm.weight"] = (H,)
        t.update(mlp(f"{p}.mlp", ff=ff))
    return c, t, llama_hf_tokenizer, None


def llama_hf_tokenizer(d, size):
    """Llama's SentencePiece model saved as a fast tokenizer: BPE over \u2581-joined pieces with
    byte fallback, the form the converter reads through its Llama-HF vocabulary."""
    from hf_tiny import MERGE_TEXT
    vocab = {"<unk>": 0, "<s>": 1, "</s>": 2}
    vocab.update({f"<0x{b:02X}>": 3 + b for b in range(256)})
    merges = []
    for w in dict.fromkeys(MERGE_TEXT.replace(",", "").replace(":", "").split()):
        piece = "\u2581"
        for ch in w:
            if ch not in vocab and len(vocab) < size:
                vocab[ch] = len(vocab)
        for ch in w:
            if len(vocab) >= size or piece + ch in vocab:
                piece += ch
                continue
            merges.append(f"{piece} {ch}")
            vocab[piece + ch] = len(vocab)
            piece += ch
        if "\u2581" not in vocab and len(vocab) < size:
            vocab["\u2581"] = len(vocab)
    k = 0
    while len(vocab) < size:
        vocab[f"\u2581w{k}"] = len(vocab)
        k += 1
    merges = [m for m in merges if all(x in vocab for x in m.split(" "))]
    added = [{"id": i, "content": s, "special": True, "normalized": False} for s, i in list(vocab.items())[:3]]
    spec = {"version": "1.0", "added_tokens": added,
            "normalizer": {"type": "Sequence", "normalizers": [{"type": "Prepend", "prepend": "\u2581"},
                                                               {"type": "Replace", "pattern": {"String": " "},
                                                                "content": "\u2581"}]},
            "pre_tokenizer": None,
            "decoder": {"type": "Sequence", "decoders": [{"type": "Replace", "pattern": {"String": "\u2581"},
                                                          "content": " "}, {"type": "ByteFallback"},
                                                         {"type": "Fuse"}, {"type": "Strip", "content": " ",
                                                                            "start": 1, "stop": 0}]},
            "model": {"type": "BPE", "dropout": None, "unk_token": "<unk>", "byte_fallback": True,
                      "fuse_unk": True, "vocab": vocab, "merges": merges}}
    (d / "tokenizer.json").write_text(json.dumps(spec, ensure_ascii=False))
    cfg = {"bos_token": "<s>", "eos_token": "</s>", "unk_token": "<unk>", "add_bos_token": True,
           "model_max_length": CTX, "tokenizer_class": "LlamaTokenizerFast"}
    (d / "tokenizer_config.json").write_text(json.dumps(cfg))


@family("gemma3n")
def _gemma3n():
    # the text tower of Gemma 3n: per-layer token embeddings, AltUp with four streams, LAuReL,
    # activation sparsity in the first layers; the runtime's fixed widths (256 per layer, rank 64)
    layers, pl, laurel = 4, 256, 64
    text = base_config("Gemma3nForConditionalGeneration", "gemma3n_text", num_hidden_layers=layers, head_dim=HD,
                       hidden_size_per_layer_input=pl, vocab_size_per_layer_input=V - 16, laurel_rank=laurel,
                       altup_active_idx=0, altup_num_inputs=4, altup_coef_clip=120.0, altup_correct_scale=True,
                       altup_lr_multiplier=1.0, num_kv_shared_layers=0, hidden_activation="gelu_pytorch_tanh",
                       activation_sparsity_pattern=[0.95, 0.95, 0.0, 0.0], intermediate_size=[FF] * layers,
                       sliding_window=32, layer_types=["sliding_attention"] * 3 + ["full_attention"],
                       rope_local_base_freq=10000.0, rope_theta=1000000.0, final_logit_softcapping=30.0,
                       query_pre_attn_scalar=HD, tie_word_embeddings=True, bos_token_id=2, eos_token_id=1)
    c = vl_config("Gemma3nForConditionalGeneration", "gemma3n", text,
                  {"model_type": "gemma3n_vision", "hidden_size": 32, "num_hidden_layers": 1})
    c["audio_config"] = {"model_type": "gemma3n_audio", "hidden_size": 32}
    lm = "model.language_model"
    t = {f"{lm}.embed_tokens.weight": (V, H), f"{lm}.norm.weight": (H,),
         f"{lm}.embed_tokens_per_layer.weight": (V - 16, layers * pl),
         f"{lm}.per_layer_model_projection.weight": (layers * pl, H), f"{lm}.per_layer_projection_norm.weight": (pl,)}
    for k in range(3):
        t[f"{lm}.altup_projections.{k}.weight"] = (H, H)
        t[f"{lm}.altup_unembed_projections.{k}.weight"] = (H, H)
    for i in range(layers):
        p = f"{lm}.layers.{i}"
        for n in ("input_layernorm", "post_attention_layernorm", "pre_feedforward_layernorm",
                  "post_feedforward_layernorm", "post_per_layer_input_norm"):
            t[f"{p}.{n}.weight"] = (H,)
        t.update(attn(f"{p}.self_attn", qk_norm=("q_norm", "k_norm")))
        t.update(mlp(f"{p}.mlp"))
        t.update({f"{p}.per_layer_input_gate.weight": (pl, H), f"{p}.per_layer_projection.weight": (H, pl),
                  f"{p}.altup.correction_coefs.weight": (4, 4), f"{p}.altup.correct_output_scale": (H,),
                  f"{p}.altup.prediction_coefs.weight": (16, 4), f"{p}.altup.modality_router.weight": (4, H),
                  f"{p}.altup.router_norm.weight": (H,), f"{p}.laurel.linear_left.weight": (laurel, H),
                  f"{p}.laurel.linear_right.weight": (H, laurel), f"{p}.laurel.post_laurel_norm.weight": (H,)})
    return c, t, "spm", None


def _qwen2vl(arch, mt, mrope):
    text = base_config(arch, mt, attention_bias=True, use_sliding_window=False, tie_word_embeddings=False,
                       rope_scaling={"type": "mrope", "mrope_section": mrope})
    text.pop("head_dim")
    vision = {"depth": 1, "embed_dim": 32, "hidden_size": 32, "num_heads": 2, "mlp_ratio": 2, "patch_size": 14,
              "spatial_merge_size": 2, "temporal_patch_size": 2, "in_chans": 3, "out_hidden_size": H}
    c = dict(text, vision_config=vision, vocab_size=V, image_token_id=V - 1)
    # the released checkpoints of transformers 4.x: the text tower at the top level
    return c, llama_like(bias=True), "bpe", "qwen2"


@family("qwen2-vl")
def _qwen2_vl():
    return _qwen2vl("Qwen2VLForConditionalGeneration", "qwen2_vl", [2, 3, 3])


@family("qwen2.5-vl")
def _qwen25_vl():
    c, t, tok, pre = _qwen2vl("Qwen2_5_VLForConditionalGeneration", "qwen2_5_vl", [2, 3, 3])
    # the newer layout: the text tower under model.language_model
    return c, language_model(t), tok, pre


@family("ministral3")
def _ministral3():
    text = base_config("Ministral3ForCausalLM", "ministral3", tie_word_embeddings=False,
                       rope_parameters={"rope_type": "yarn", "rope_theta": 1000000.0, "factor": 16.0,
                                        "original_max_position_embeddings": 64, "beta_fast": 32.0,
                                        "beta_slow": 1.0, "mscale": 1.0, "mscale_all_dim": 1.0,
                                        "llama_4_scaling_beta": 0.1})
    text.pop("rope_theta")
    c = vl_config("Mistral3ForConditionalGeneration", "mistral3", text,
                  {"model_type": "pixtral", "hidden_size": 32, "num_hidden_layers": 1, "num_attention_heads": 2,
                   "intermediate_size": 64, "patch_size": 14, "image_size": 56, "head_dim": 16})
    return c, language_model(llama_like()), "spm", None


@family("mistral4")
def _mistral4():
    # MLA attention and stacked experts with a shared expert, no leading dense layer
    nh, q_lora, kv_lora, nope, rope = 4, 32, 32, 16, 8
    text = base_config("Mistral3ForConditionalGeneration", "mistral4", num_attention_heads=nh,
                       num_key_value_heads=nh, q_lora_rank=q_lora, kv_lora_rank=kv_lora, qk_nope_head_dim=nope,
                       qk_rope_head_dim=rope, v_head_dim=nope, n_routed_experts=NE, n_shared_experts=1,
                       num_experts_per_tok=2, moe_intermediate_size=EFF, first_k_dense_replace=0,
                       routed_scaling_factor=1.0, norm_topk_prob=True, n_group=1, topk_group=1,
                       topk_method="greedy", scoring_func="softmax", tie_word_embeddings=False,
                       rope_parameters={"rope_type": "yarn", "rope_theta": 10000.0, "factor": 4.0,
                                        "original_max_position_embeddings": 64, "beta_fast": 32.0,
                                        "beta_slow": 1.0, "mscale": 1.0, "mscale_all_dim": 1.0,
                                        "llama_4_scaling_beta": 0.1})
    text.pop("head_dim")
    text.pop("rope_theta")
    c = vl_config("Mistral3ForConditionalGeneration", "mistral3", text,
                  {"model_type": "pixtral", "hidden_size": 32, "num_hidden_layers": 1, "num_attention_heads": 2,
                   "intermediate_size": 64, "patch_size": 14, "image_size": 56, "head_dim": 16})
    c["model_type"] = "mistral4"
    t = {"model.embed_tokens.weight": (V, H), "model.norm.weight": (H,), "lm_head.weight": (V, H)}
    for i in range(L):
        p = f"model.layers.{i}"
        a = f"{p}.self_attn"
        t.update({f"{p}.input_layernorm.weight": (H,), f"{p}.post_attention_layernorm.weight": (H,)})
        t.update(mla_attn(a, nh, q_lora, kv_lora, nope, rope, nope))
        t.update({f"{p}.mlp.gate.weight": (NE, H), f"{p}.mlp.experts.gate_up_proj": (NE, 2 * EFF, H),
                  f"{p}.mlp.experts.down_proj": (NE, H, EFF)})
        t.update(mlp(f"{p}.mlp.shared_experts", ff=EFF))
    return c, language_model(t), "bpe", "tekken"


UPSTREAM_FAILS["cogvlm"] = ("refuses the load: missing tensor 'blk.0.vis_attn_qkv.weight' (the converter drops "
                            "every tensor named vision_*, the vision experts among them)")


@family("cogvlm")
def _cogvlm():
    # every layer has a language and a vision expert (attention and feed-forward)
    c = base_config("CogVLMForCausalLM", "cogvlm", num_key_value_heads=NH, template_version="chat",
                    vision_config={"hidden_size": 32, "num_hidden_layers": 1, "num_heads": 2, "patch_size": 14,
                                   "image_size": 56, "intermediate_size": 64, "in_channels": 3})
    c.pop("head_dim")
    t = {"model.embed_tokens.weight": (V, H), "model.norm.weight": (H,), "lm_head.weight": (V, H)}
    for i in range(L):
        p = f"model.layers.{i}"
        t.update({f"{p}.input_layernorm.weight": (H,), f"{p}.post_attention_layernorm.weight": (H,)})
        for e in ("language", "vision"):
            t.update({f"{p}.self_attn.{e}_expert_query_key_value.weight": (3 * H, H),
                      f"{p}.self_attn.{e}_expert_dense.weight": (H, H)})
            t.update(mlp(f"{p}.mlp.{e}_mlp"))
    return c, t, "spm", None


@family("paddleocr")
def _paddleocr():
    # the ERNIE-4.5 text tower of PaddleOCR-VL, with 3-section M-RoPE
    c = base_config("PaddleOCRVLForConditionalGeneration", "paddleocr_vl", tie_word_embeddings=False,
                    use_bias=False, rope_scaling={"type": "default", "mrope_section": [2, 3, 3]},
                    vision_config={"hidden_size": 32, "num_hidden_layers": 1, "num_attention_heads": 2,
                                   "intermediate_size": 64, "patch_size": 14, "image_size": 56})
    return c, llama_like(), "spm", None


@family("hunyuan-vl")
def _hunyuan_vl():
    c = base_config("HunYuanVLForConditionalGeneration", "hunyuan_vl", use_qk_norm=True, attention_bias=False,
                    tie_word_embeddings=True, max_position_embeddings=32768,
                    rope_scaling={"alpha": 1000.0, "beta_fast": 32, "beta_slow": 1, "factor": 1.0, "mscale": 1.0,
                                  "mscale_all_dim": 1.0, "type": "xdrope", "xdrope_section": [2, 2, 2, 2]},
                    vision_config={"hidden_size": 32, "num_hidden_layers": 1, "num_attention_heads": 2,
                                   "intermediate_size": 64, "patch_size": 16, "max_image_size": 64,
                                   "out_hidden_size": H})
    t = llama_like(tied=True, qk_norm=("query_layernorm", "key_layernorm"))
    return c, t, "bpe", "hunyuan-dense"


@family("glm4-moe-lite")
def _glm4_moe_lite():
    # GLM-4.7-Flash: DeepSeek-V3's MLA and routed experts under GLM's names
    nh, q_lora, kv_lora, nope, rope, vhd = 4, 32, 32, 16, 8, 16
    layers = 3
    c = base_config("Glm4MoeLiteForCausalLM", "glm4_moe_lite", num_hidden_layers=layers, num_attention_heads=nh,
                    num_key_value_heads=nh, q_lora_rank=q_lora, kv_lora_rank=kv_lora, qk_nope_head_dim=nope,
                    qk_rope_head_dim=rope, v_head_dim=vhd, n_routed_experts=NE, n_shared_experts=1,
                    num_experts_per_tok=2, moe_intermediate_size=EFF, first_k_dense_replace=1,
                    routed_scaling_factor=1.8, norm_topk_prob=True, n_group=1, topk_group=1,
                    topk_method="noaux_tc", scoring_func="sigmoid", num_nextn_predict_layers=0,
                    partial_rotary_factor=1.0, pad_token_id=V - 10, eos_token_id=[V - 10, V - 3])
    c.pop("head_dim")
    t = {"model.embed_tokens.weight": (V, H), "model.norm.weight": (H,), "lm_head.weight": (V, H)}
    for i in range(layers):
        p = f"model.layers.{i}"
        a = f"{p}.self_attn"
        t.update({f"{p}.input_layernorm.weight": (H,), f"{p}.post_attention_layernorm.weight": (H,)})
        t.update(mla_attn(a, nh, q_lora, kv_lora, nope, rope, vhd))
        if i == 0:
            t.update(mlp(f"{p}.mlp"))
        else:
            t.update(experts(f"{p}.mlp", NE, EFF))
            t.update(mlp(f"{p}.mlp.shared_experts", ff=EFF))
            t[f"{p}.mlp.gate.e_score_correction_bias"] = (NE,)
    return c, t, glm_tokenizer, "glm4"


@family("gemma4")
def _gemma4():
    # the text tower of Gemma 4 (E2B's shape): window and global layers with their own head widths
    # and key-value head counts, proportional rope on the global ones, per-layer token embeddings,
    # the last layers reading earlier layers' keys and values with a feed-forward twice as wide
    layers, shared, pl, hd_swa, hd_full = 6, 3, 32, 16, 32  # the last own layers: a window one, then a global one
    types = ["sliding_attention", "sliding_attention", "full_attention"] * 2
    text = base_config("Gemma4ForConditionalGeneration", "gemma4_text", num_hidden_layers=layers, head_dim=hd_swa,
                       global_head_dim=hd_full, num_key_value_heads=NKV, num_global_key_value_heads=1,
                       hidden_size_per_layer_input=pl, vocab_size_per_layer_input=V, num_kv_shared_layers=shared,
                       use_double_wide_mlp=True, layer_types=types, sliding_window=32,
                       hidden_activation="gelu_pytorch_tanh", final_logit_softcapping=30.0,
                       tie_word_embeddings=True, attention_k_eq_v=False, enable_moe_block=False,
                       moe_intermediate_size=None, num_experts=None, top_k_experts=None,
                       rope_parameters={"full_attention": {"rope_type": "proportional", "partial_rotary_factor": 0.25,
                                                           "rope_theta": 1000000.0},
                                        "sliding_attention": {"rope_type": "default", "rope_theta": 10000.0}},
                       bos_token_id=1, eos_token_id=2, pad_token_id=0)
    text.pop("rope_theta")
    c = vl_config("Gemma4ForConditionalGeneration", "gemma4", text,
                  {"model_type": "gemma4_vision", "hidden_size": 32, "num_hidden_layers": 1})
    lm = "model.language_model"
    t = {f"{lm}.embed_tokens.weight": (V, H), f"{lm}.norm.weight": (H,),
         f"{lm}.embed_tokens_per_layer.weight": (V, layers * pl),
         f"{lm}.per_layer_model_projection.weight": (layers * pl, H), f"{lm}.per_layer_projection_norm.weight": (pl,)}
    for i, kind in enumerate(types):
        p = f"{lm}.layers.{i}"
        full = kind == "full_attention"
        hd, nkv = (hd_full, 1) if full else (hd_swa, NKV)
        for n in ("input_layernorm", "post_attention_layernorm", "pre_feedforward_layernorm",
                  "post_feedforward_layernorm", "post_per_layer_input_norm"):
            t[f"{p}.{n}.weight"] = (H,)
        t.update(attn(f"{p}.self_attn", hd=hd, nkv=nkv, qk_norm=("q_norm", "k_norm")))
        t.update(mlp(f"{p}.mlp", ff=FF * (2 if i >= layers - shared else 1)))
        t.update({f"{p}.per_layer_input_gate.weight": (pl, H), f"{p}.per_layer_projection.weight": (H, pl),
                  f"{p}.layer_scalar": (1,)})
    return c, t, llama_hf_tokenizer, None

"""Recurrent and hybrid families of the corpus: Mamba and RWKV mixers, gated
delta-net layers beside attention, as each released checkpoint lays them
out, at the tiny sizes of hf_tiny."""
import json

from hf_tiny import (CTX, FF, H, HD, L, NH, NKV, V, attn, base_config, family, mamba1_layers, mamba2_layer,
                     mlp, nemotron_h_config, nemotron_h_tensors)

NE, EFF = 4, 32


def plamo_tokenizer(d, size):
    """PLaMo's tokenizer.jsonl: `[piece, score, type, ...]` a line, bytes as <0xXX> pieces."""
    from hf_tiny import MERGE_TEXT
    rows = [["<|plamo:unk|>", 0.0, "UNKNOWN"], ["<|plamo:bos|>", 0.0, "CONTROL"], ["<|plamo:eos|>", 0.0, "CONTROL"],
            ["<|plamo:pad|>", 0.0, "CONTROL"]]
    rows += [[f"<0x{b:02X}>", 0.0, "BYTE"] for b in range(256)]
    score = -1.0
    for w in dict.fromkeys(MERGE_TEXT.replace(",", "").replace(":", "").split()):
        for piece in ("\u2581" + w, w):
            if len(rows) < size and piece not in [r[0] for r in rows]:
                rows.append([piece, score, "NORMAL"])
                score -= 0.5
    (d / "tokenizer.jsonl").write_text("\n".join(json.dumps(r, ensure_ascii=False) for r in rows) + "\n")
    cfg = {"bos_token": "<|plamo:bos|>", "eos_token": "<|plamo:eos|>", "pad_token": "<|plamo:pad|>",
           "unk_token": "<|plamo:unk|>", "model_max_length": CTX, "tokenizer_class": "Plamo2Tokenizer",
           "chat_template": "{% for m in messages %}{{ m['content'] }}\n{% endfor %}"}
    (d / "tokenizer_config.json").write_text(json.dumps(cfg))


@family("plamo2")
def _plamo2():
    # Mamba layers with B/C/dt norms alternate with attention layers; norms before and after each
    # mixer and feed-forward, all under model.layers.layers
    layers, mnh, d_state, dt_dim = 4, 8, 16, 64
    d_inner = mnh * HD
    c = {"architectures": ["Plamo2ForCausalLM"], "model_type": "plamo2", "vocab_size": V, "hidden_size": H,
         "num_hidden_layers": layers, "num_attention_heads": NH, "num_key_value_heads": NKV,
         "hidden_size_per_head": HD, "intermediate_size": FF, "max_position_embeddings": CTX,
         "rms_norm_eps": 1e-6, "rope_theta": 10000.0, "mamba_d_state": d_state, "mamba_d_conv": 4,
         "mamba_num_heads": mnh, "mamba_step": 2, "mamba_enabled": True, "mamba_chunk_size": 256,
         "sliding_window": None, "tie_word_embeddings": True, "bos_token_id": 1, "eos_token_id": 2}
    t = {"model.embed_tokens.weight": (V, H), "model.norm.weight": (H,)}
    for i in range(layers):
        p = f"model.layers.layers.{i}"
        for n in ("pre_mixer_norm", "post_mixer_norm", "pre_mlp_norm", "post_mlp_norm"):
            t[f"{p}.{n}.weight"] = (H,)
        m = f"{p}.mixer"
        if i % 2 == 0:
            t.update({f"{m}.in_proj.weight": (2 * d_inner, H), f"{m}.conv1d.weight": (d_inner, 1, 4),
                      f"{m}.bcdt_proj.weight": (dt_dim + 2 * d_state, d_inner), f"{m}.dt_proj.weight": (mnh, dt_dim),
                      f"{m}.dt_bias": (mnh,), f"{m}.A_log": (mnh,), f"{m}.D": (mnh,),
                      f"{m}.dt_norm_weight": (dt_dim,), f"{m}.B_norm_weight": (d_state,),
                      f"{m}.C_norm_weight": (d_state,), f"{m}.out_proj.weight": (H, d_inner)})
        else:
            t.update({f"{m}.qkv_proj.weight": ((NH + 2 * NKV) * HD, H), f"{m}.q_weight": (NH, HD),
                      f"{m}.k_weight": (NKV, HD), f"{m}.o_proj.weight": (H, NH * HD)})
        t[f"{p}.mlp.gate_up_proj.weight"] = (2 * FF, H)
        t[f"{p}.mlp.down_proj.weight"] = (H, FF)
    return c, t, plamo_tokenizer, None


@family("plamo3")
def _plamo3():
    layers = 4
    c = {"architectures": ["Plamo3ForCausalLM"], "model_type": "plamo3", "vocab_size": V, "hidden_size": H,
         "num_hidden_layers": layers, "num_attention_heads": NH, "num_key_value_heads": NKV, "head_dim": HD,
         "hidden_size_per_head": HD, "intermediate_size": FF, "max_position_embeddings": CTX,
         "rms_norm_eps": 1e-6, "rope_theta": 1000000.0, "rope_local_theta": 10000.0, "window_size": 32,
         "sliding_window": 32, "sliding_window_pattern": 4, "tie_word_embeddings": True,
         "bos_token_id": 1, "eos_token_id": 2}
    t = {"model.embed_tokens.weight": (V, H), "model.norm.weight": (H,)}
    for i in range(layers):
        p = f"model.layers.layers.{i}"
        for n in ("pre_mixer_norm", "post_mixer_norm", "pre_mlp_norm", "post_mlp_norm"):
            t[f"{p}.{n}.weight"] = (H,)
        m = f"{p}.mixer"
        t.update({f"{m}.qkv_proj.weight": ((NH + 2 * NKV) * HD, H), f"{m}.q_norm.weight": (HD,),
                  f"{m}.k_norm.weight": (HD,), f"{m}.o_proj.weight": (H, NH * HD)})
        t[f"{p}.mlp.gate_up_proj.weight"] = (2 * FF, H)
        t[f"{p}.mlp.down_proj.weight"] = (H, FF)
    return c, t, plamo_tokenizer, None


@family("nemotron-h-moe")
def _nemotron_h_moe():
    # Mamba-2, attention and MoE layers (squared-ReLU experts without gates, a shared expert,
    # a sigmoid router with a score bias)
    pattern = "MEM*E"
    mhd, mnh, d_state, ng = 16, 8, 16, 1
    c = nemotron_h_config(pattern, mhd, mnh, d_state, ng, n_routed_experts=NE, n_shared_experts=1,
                          num_experts_per_tok=2, moe_intermediate_size=EFF, moe_shared_expert_intermediate_size=EFF,
                          norm_topk_prob=True, routed_scaling_factor=2.5, n_group=1, topk_group=1)
    def ffn(m):
        t = {f"{m}.gate.weight": (NE, H), f"{m}.gate.e_score_correction_bias": (NE,)}
        for e in range(NE):
            t[f"{m}.experts.{e}.up_proj.weight"] = (EFF, H)
            t[f"{m}.experts.{e}.down_proj.weight"] = (H, EFF)
        t[f"{m}.shared_experts.up_proj.weight"] = (EFF, H)
        t[f"{m}.shared_experts.down_proj.weight"] = (H, EFF)
        return t
    return c, nemotron_h_tensors(pattern, mhd, mnh, d_state, ng, ffn), "bpe", "gpt-2"


@family("bamba")
def _bamba():
    layers = 4
    d_state, mhd, ng = 16, 16, 1
    mnh = 2 * H // mhd
    c = base_config("BambaForCausalLM", "bamba", num_hidden_layers=layers, attn_layer_indices=[1],
                    mamba_n_heads=mnh, mamba_d_head=mhd, mamba_n_groups=ng, mamba_d_state=d_state,
                    mamba_d_conv=4, mamba_expand=2, mamba_chunk_size=256, mamba_conv_bias=True,
                    mamba_proj_bias=False, hidden_act="silu", tie_word_embeddings=False)
    c.pop("head_dim")
    t = {"model.embed_tokens.weight": (V, H), "model.final_layernorm.weight": (H,), "lm_head.weight": (V, H)}
    for i in range(layers):
        p = f"model.layers.{i}"
        t[f"{p}.input_layernorm.weight"] = (H,)
        t[f"{p}.pre_ff_layernorm.weight"] = (H,)
        t.update(mlp(f"{p}.feed_forward"))
        if i == 1:
            t.update(attn(f"{p}.self_attn"))
        else:
            t.update(mamba2_layer(p, "mamba", mnh * mhd, d_state, ng, mnh))
    return c, t, "bpe", "gpt-2"


@family("falcon-mamba")
def _falcon_mamba():
    # Mamba-1 with weightless RMS norms on B, C and dt
    d_inner, d_state, d_conv, dt_rank = 2 * H, 8, 4, 4
    c = {"architectures": ["FalconMambaForCausalLM"], "model_type": "falcon_mamba", "vocab_size": V,
         "hidden_size": H, "state_size": d_state, "num_hidden_layers": L, "expand": 2, "conv_kernel": d_conv,
         "time_step_rank": dt_rank, "layer_norm_epsilon": 1e-5, "mixer_rms_eps": 1e-6, "intermediate_size": d_inner,
         "use_bias": False, "use_conv_bias": True, "tie_word_embeddings": False, "use_mambapy": False,
         "bos_token_id": V - 4, "eos_token_id": V - 4, "pad_token_id": V - 4}
    t = {"backbone.embeddings.weight": (V, H), "backbone.norm_f.weight": (H,), "lm_head.weight": (V, H)}
    for i in range(L):
        t.update(mamba1_layers(f"backbone.layers.{i}", d_inner, d_state, d_conv, dt_rank))
    return c, t, "bpe", "falcon"


@family("rwkv6qwen2")
def _rwkv6qwen2():
    # RWKV-6 time mixing in place of a Qwen2 model's attention (grouped key/value heads, biased
    # k/v/r projections), Qwen2's SwiGLU feed-forward
    mix, decay = 32, 64
    kv = NKV * (H // NH)
    c = base_config("RWKV6Qwen2ForCausalLM", "rwkv6qwen2", lora_rank_tokenshift=mix, lora_rank_decay=decay,
                    head_size=H // NH, rescale_every=0, attention_bias=True, tie_word_embeddings=False)
    c.pop("head_dim")
    t = {"model.embed_tokens.weight": (V, H), "model.norm.weight": (H,), "lm_head.weight": (V, H)}
    for i in range(L):
        p = f"model.layers.{i}"
        t[f"{p}.input_layernorm.weight"] = (H,)
        t[f"{p}.post_attention_layernorm.weight"] = (H,)
        a = f"{p}.self_attn"
        for n in ("x", "w", "k", "v", "r", "g"):
            t[f"{a}.time_maa_{n}"] = (1, 1, H)
        t.update({f"{a}.time_maa_w1": (H, 5 * mix), f"{a}.time_maa_w2": (5, mix, H), f"{a}.time_decay": (1, 1, H),
                  f"{a}.time_decay_w1": (H, decay), f"{a}.time_decay_w2": (decay, H),
                  f"{a}.q_proj.weight": (H, H), f"{a}.q_proj.bias": (H,), f"{a}.k_proj.weight": (kv, H),
                  f"{a}.k_proj.bias": (kv,), f"{a}.v_proj.weight": (kv, H), f"{a}.v_proj.bias": (kv,),
                  f"{a}.gate.weight": (H, H), f"{a}.o_proj.weight": (H, H)})
        t.update(mlp(f"{p}.mlp"))
    return c, t, "bpe", "qwen2"


@family("arwkv7")
def _arwkv7():
    # RWKV-7 time mixing distilled into a Qwen-style stack, without the gate
    hs, r_decay, r_iclr, r_mix = 16, 64, 64, 32
    c = base_config("RwkvHybridForCausalLM", "rwkv_hybrid", head_size=hs, wkv_has_gate=False, wkv_version=7,
                    tie_word_embeddings=False)
    c.pop("head_dim")
    t = {"model.embed_tokens.weight": (V, H), "model.norm.weight": (H,), "lm_head.weight": (V, H)}
    for i in range(L):
        p = f"model.layers.{i}"
        t[f"{p}.input_layernorm.weight"] = (H,)
        t[f"{p}.post_attention_layernorm.weight"] = (H,)
        a = f"{p}.self_attn.time_mixer"
        for n in ("r", "w", "k", "v", "a"):
            t[f"{a}.x_{n}"] = (1, 1, H)
        t.update({f"{a}.w0": (1, 1, H), f"{a}.w1": (H, r_decay), f"{a}.w2": (r_decay, H),
                  f"{a}.a0": (1, 1, H), f"{a}.a1": (H, r_iclr), f"{a}.a2": (r_iclr, H)})
        if i:
            t.update({f"{a}.v0": (1, 1, H), f"{a}.v1": (H, r_mix), f"{a}.v2": (r_mix, H)})
        t.update({f"{a}.k_k": (1, 1, H), f"{a}.k_a": (1, 1, H), f"{a}.r_k": (H // hs, hs)})
        for n in ("receptance", "key", "value", "output"):
            t[f"{a}.{n}.weight"] = (H, H)
        t.update(mlp(f"{p}.mlp"))
    return c, t, "bpe", "qwen2"


def qwen35_config(arch, mt, layers, **kw):
    text = base_config(arch, mt + "_text", num_hidden_layers=layers, full_attention_interval=4,
                       linear_num_key_heads=2, linear_num_value_heads=4, linear_key_head_dim=16,
                       linear_value_head_dim=16, linear_conv_kernel_dim=4, attn_output_gate=True,
                       layer_types=(["linear_attention"] * 3 + ["full_attention"]) * (layers // 4),
                       mtp_num_hidden_layers=1, tie_word_embeddings=False,
                       rope_parameters={"rope_type": "default", "rope_theta": 10000000.0,
                                        "partial_rotary_factor": 0.25, "mrope_section": [1, 1, 0],
                                        "mrope_interleaved": True}, **kw)
    for k in ("architectures", "rope_theta"):
        text.pop(k)
    return {"architectures": [arch], "model_type": mt, "text_config": text, "tie_word_embeddings": False,
            "vision_config": {"depth": 1, "hidden_size": 32, "num_heads": 2, "out_hidden_size": H,
                              "patch_size": 16, "spatial_merge_size": 2, "temporal_patch_size": 2,
                              "in_channels": 3, "intermediate_size": 64, "deepstack_visual_indexes": []},
            "image_token_id": V - 1, "vocab_size": V}


def qwen35_layers(layers, ffn):
    """Qwen3.5's text tower under model.language_model: gated delta-net layers with separate q/k/v,
    z, b and a projections, every fourth layer gated attention; one next-token block under mtp."""
    nk, nv, dk, dv, kernel = 2, 4, 16, 16, 4
    lm = "model.language_model"
    t = {f"{lm}.embed_tokens.weight": (V, H), f"{lm}.norm.weight": (H,), "lm_head.weight": (V, H)}

    def block(p, full):
        b = {f"{p}.input_layernorm.weight": (H,), f"{p}.post_attention_layernorm.weight": (H,)}
        if full:
            a = f"{p}.self_attn"
            b.update({f"{a}.q_proj.weight": (2 * NH * HD, H), f"{a}.k_proj.weight": (NKV * HD, H),
                      f"{a}.v_proj.weight": (NKV * HD, H), f"{a}.o_proj.weight": (H, NH * HD),
                      f"{a}.q_norm.weight": (HD,), f"{a}.k_norm.weight": (HD,)})
        else:
            a = f"{p}.linear_attn"
            b.update({f"{a}.in_proj_qkv.weight": (2 * nk * dk + nv * dv, H), f"{a}.in_proj_z.weight": (nv * dv, H),
                      f"{a}.in_proj_b.weight": (nv, H), f"{a}.in_proj_a.weight": (nv, H),
                      f"{a}.conv1d.weight": (2 * nk * dk + nv * dv, 1, kernel), f"{a}.dt_bias": (nv,),
                      f"{a}.A_log": (nv,), f"{a}.norm.weight": (dv,), f"{a}.out_proj.weight": (H, nv * dv)})
        b.update(ffn(p))
        return b
    for i in range(layers):
        t.update(block(f"{lm}.layers.{i}", (i + 1) % 4 == 0))
    t.update(block("mtp.layers.0", True))
    t.update({"mtp.fc.weight": (H, 2 * H), "mtp.pre_fc_norm_embedding.weight": (H,),
              "mtp.pre_fc_norm_hidden.weight": (H,), "mtp.norm.weight": (H,)})
    return t


@family("qwen3.5")
def _qwen35():
    c = qwen35_config("Qwen3_5ForConditionalGeneration", "qwen3_5", 4)
    return c, qwen35_layers(4, lambda p: mlp(f"{p}.mlp")), "bpe", "qwen35"


@family("qwen3.5-moe")
def _qwen35moe():
    c = qwen35_config("Qwen3_5MoeForConditionalGeneration", "qwen3_5_moe", 4, num_experts=NE,
                      num_experts_per_tok=2, moe_intermediate_size=EFF, shared_expert_intermediate_size=EFF)

    def ffn(p):
        t = {f"{p}.mlp.gate.weight": (NE, H), f"{p}.mlp.experts.gate_up_proj": (NE, 2 * EFF, H),
             f"{p}.mlp.experts.down_proj": (NE, H, EFF), f"{p}.mlp.shared_expert_gate.weight": (1, H)}
        t.update(mlp(f"{p}.mlp.shared_expert", ff=EFF))
        return t
    return c, qwen35_layers(4, ffn), "bpe", "qwen35"

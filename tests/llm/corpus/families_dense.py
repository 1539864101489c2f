"""Dense decoder families of the corpus: attention and a feed-forward per
layer, each laid out as its released checkpoint (tensor names, fused
projections, extra norms, config keys), at the tiny sizes of hf_tiny."""
from hf_tiny import (CTX, FF, H, HD, L, NH, NKV, UPSTREAM_FAILS, V, attn, base_config, biased_norms, family,
                     llama_like, mla_attn, mlp, olmo2_tensors)


def _no_head_dim(c):
    c.pop("head_dim", None)
    return c


@family("apertus")
def _apertus():
    # xIELU activation with per-layer parameters, an up/down feed-forward, q/k norms
    c = base_config("ApertusForCausalLM", "apertus", hidden_act="xielu", qk_norm=True, post_norm=False,
                    rope_scaling={"rope_type": "llama3", "factor": 8.0, "low_freq_factor": 1.0,
                                  "high_freq_factor": 4.0, "original_max_position_embeddings": 64})

    def ffn(p):
        return {f"{p}.mlp.up_proj.weight": (FF, H), f"{p}.mlp.down_proj.weight": (H, FF),
                f"{p}.mlp.act_fn.alpha_p": (1,), f"{p}.mlp.act_fn.alpha_n": (1,),
                f"{p}.mlp.act_fn.beta": (), f"{p}.mlp.act_fn.eps": ()}
    t = {"model.embed_tokens.weight": (V, H), "model.norm.weight": (H,), "lm_head.weight": (V, H)}
    for i in range(L):
        p = f"model.layers.{i}"
        t[f"{p}.attention_layernorm.weight"] = (H,)
        t[f"{p}.feedforward_layernorm.weight"] = (H,)
        t.update(attn(f"{p}.self_attn", qk_norm=("q_norm", "k_norm")))
        t.update(ffn(p))
    return c, t, "bpe", "llama-bpe"


@family("exaone")
def _exaone():
    c = {"architectures": ["ExaoneForCausalLM"], "model_type": "exaone", "vocab_size": V, "hidden_size": H,
         "num_layers": L, "num_attention_heads": NH, "num_key_value_heads": NKV, "intermediate_size": FF,
         "layer_norm_epsilon": 1e-5, "rope_theta": 10000.0, "max_position_embeddings": CTX,
         "activation_function": "silu", "tie_word_embeddings": False, "bos_token_id": V - 4,
         "eos_token_id": V - 2, "rope_scaling": None,
         # not in the released config: the pinned converter writes the RMS epsilon the runtime
         # requires only from rms_norm_eps (from layer_norm_epsilon it writes a plain one)
         "rms_norm_eps": 1e-5}
    t = {"transformer.wte.weight": (V, H), "transformer.ln_f.weight": (H,), "lm_head.weight": (V, H)}
    for i in range(L):
        p = f"transformer.h.{i}"
        t[f"{p}.ln_1.weight"] = (H,)
        t[f"{p}.ln_2.weight"] = (H,)
        t.update(attn(f"{p}.attn.attention", o="out_proj"))
        t.update(mlp(f"{p}.mlp", names=("c_fc_0", "c_fc_1", "c_proj")))
    return c, t, "bpe", "exaone"


def exaone4_layers(layers):
    """EXAONE 4: norms after attention and after the feed-forward, none before; q/k norms."""
    t = {"model.embed_tokens.weight": (V, H), "model.norm.weight": (H,), "lm_head.weight": (V, H)}
    for i in range(layers):
        p = f"model.layers.{i}"
        t[f"{p}.post_attention_layernorm.weight"] = (H,)
        t[f"{p}.post_feedforward_layernorm.weight"] = (H,)
        t.update(attn(f"{p}.self_attn", qk_norm=("q_norm", "k_norm")))
        t.update(mlp(f"{p}.mlp"))
    return t


@family("exaone4")
def _exaone4():
    layers = 4
    c = base_config("Exaone4ForCausalLM", "exaone4", num_hidden_layers=layers, sliding_window=32,
                    sliding_window_pattern="LLLG",
                    layer_types=["sliding_attention"] * 3 + ["full_attention"], hidden_act="silu",
                    rope_scaling={"rope_type": "llama3", "factor": 16.0, "low_freq_factor": 1.0,
                                  "high_freq_factor": 4.0, "original_max_position_embeddings": 64})
    return c, exaone4_layers(layers), "bpe", "exaone4"


@family("glm4")
def _glm4():
    c = base_config("Glm4ForCausalLM", "glm4", partial_rotary_factor=0.5, attention_bias=True,
                    hidden_act="silu", pad_token_id=V - 4, eos_token_id=[V - 4, V - 3])
    t = {"model.embed_tokens.weight": (V, H), "model.norm.weight": (H,), "lm_head.weight": (V, H)}
    for i in range(L):
        p = f"model.layers.{i}"
        for n in ("input_layernorm", "post_self_attn_layernorm", "post_attention_layernorm", "post_mlp_layernorm"):
            t[f"{p}.{n}.weight"] = (H,)
        t.update(attn(f"{p}.self_attn", bias=True))
        t[f"{p}.mlp.gate_up_proj.weight"] = (2 * FF, H)
        t[f"{p}.mlp.down_proj.weight"] = (H, FF)
    return c, t, glm_tokenizer, "glm4"


GLM_SPECIALS = ["<|endoftext|>", "[MASK]", "[gMASK]", "[sMASK]", "<sop>", "<eop>", "<|system|>", "<|user|>",
                "<|assistant|>", "<|observation|>"]


def glm_tokenizer(d, size):
    """GLM's byte-level BPE with its special tokens past the merges."""
    from hf_tiny import write_bpe_tokenizer
    import json
    write_bpe_tokenizer(d, size, bos="<|endoftext|>", eos="<|endoftext|>")
    spec = json.loads((d / "tokenizer.json").read_text())
    vocab = spec["model"]["vocab"]
    # the last of the byte-level pieces give way to GLM's markers
    base = size - len(GLM_SPECIALS)
    for tok, i in list(vocab.items()):
        if i >= base:
            del vocab[tok]
    spec["added_tokens"] = [{"id": base + i, "content": s, "special": True, "normalized": False,
                             "single_word": False, "lstrip": False, "rstrip": False}
                            for i, s in enumerate(GLM_SPECIALS)]
    spec["model"]["merges"] = [m for m in spec["model"]["merges"] if "".join(m.split(" ")) in vocab]
    (d / "tokenizer.json").write_text(json.dumps(spec, ensure_ascii=False))
    cfg = json.loads((d / "tokenizer_config.json").read_text())
    cfg.update({"bos_token": None, "eos_token": "<|endoftext|>", "pad_token": "<|endoftext|>",
                "chat_template": "[gMASK]<sop>{% for m in messages %}<|{{ m['role'] }}|>\n{{ m['content'] }}"
                                 "{% endfor %}{% if add_generation_prompt %}<|assistant|>{% endif %}"})
    (d / "tokenizer_config.json").write_text(json.dumps(cfg))


@family("hunyuan-dense")
def _hunyuan_dense():
    c = base_config("HunYuanDenseV1ForCausalLM", "hunyuan_v1_dense", max_position_embeddings=32768, use_qk_norm=True, attention_bias=False,
                    mlp_bias=False, tie_word_embeddings=True, use_cla=False,
                    rope_scaling={"alpha": 1000.0, "beta_fast": 32, "beta_slow": 1, "factor": 1.0,
                                  "mscale": 1.0, "mscale_all_dim": 1.0, "type": "dynamic"})
    t = llama_like(tied=True, qk_norm=("query_layernorm", "key_layernorm"))
    return c, t, "bpe", "hunyuan-dense"


@family("olmo3")
def _olmo3():
    layers = 4
    c = base_config("Olmo3ForCausalLM", "olmo3", num_hidden_layers=layers, sliding_window=32,
                    layer_types=["sliding_attention"] * 3 + ["full_attention"], rope_scaling=None)
    c.pop("head_dim")
    return c, olmo2_tensors(layers), "bpe", "dbrx"


@family("nemotron")
def _nemotron():
    # layer norms with a bias, a squared-ReLU up/down feed-forward, half the head rotated
    c = base_config("NemotronForCausalLM", "nemotron", norm_eps=1e-5, partial_rotary_factor=0.5,
                    hidden_act="relu2", rope_percent=0.5, head_dim=HD, kv_channels=HD)
    t = {"model.embed_tokens.weight": (V, H), "lm_head.weight": (V, H)}
    t.update({"model.norm.weight": (H,), "model.norm.bias": (H,)})
    for i in range(L):
        p = f"model.layers.{i}"
        t.update(biased_norms(p, ("input_layernorm", "post_attention_layernorm")))
        t.update(attn(f"{p}.self_attn"))
        t.update({f"{p}.mlp.up_proj.weight": (FF, H), f"{p}.mlp.down_proj.weight": (H, FF)})
    return c, t, "spm", None


@family("internlm2")
def _internlm2():
    c = base_config("InternLM2ForCausalLM", "internlm2", bias=False, rope_scaling=None)
    c.pop("head_dim")
    t = {"model.tok_embeddings.weight": (V, H), "model.norm.weight": (H,), "output.weight": (V, H)}
    for i in range(L):
        p = f"model.layers.{i}"
        t[f"{p}.attention_norm.weight"] = (H,)
        t[f"{p}.ffn_norm.weight"] = (H,)
        t[f"{p}.attention.wqkv.weight"] = ((NH + 2 * NKV) * HD, H)
        t[f"{p}.attention.wo.weight"] = (H, NH * HD)
        t.update(mlp(f"{p}.feed_forward", names=("w1", "w3", "w2")))
    return c, t, "spm", None


@family("orion")
def _orion():
    c = base_config("OrionForCausalLM", "orion", num_key_value_heads=NH, hidden_act="silu")
    c.pop("head_dim")
    t = {"model.embed_tokens.weight": (V, H), "model.norm.weight": (H,), "model.norm.bias": (H,),
         "lm_head.weight": (V, H)}
    for i in range(L):
        p = f"model.layers.{i}"
        t.update(biased_norms(p, ("input_layernorm", "post_attention_layernorm")))
        t.update(attn(f"{p}.self_attn", nkv=NH))
        t.update(mlp(f"{p}.mlp"))
    return c, t, "spm", None


@family("minicpm")
def _minicpm():
    c = base_config("MiniCPMForCausalLM", "minicpm", scale_emb=12, scale_depth=1.4, dim_model_base=32,
                    tie_word_embeddings=True)
    c.pop("head_dim")
    return c, llama_like(tied=True), "spm", None


@family("minicpm3")
def _minicpm3():
    nh, q_lora, kv_lora, nope, rope = 4, 32, 32, 16, 8
    c = base_config("MiniCPM3ForCausalLM", "minicpm3", num_attention_heads=nh, num_key_value_heads=nh,
                    q_lora_rank=q_lora, kv_lora_rank=kv_lora, qk_nope_head_dim=nope, qk_rope_head_dim=rope,
                    v_head_dim=nope, scale_emb=12, scale_depth=1.4, dim_model_base=32, tie_word_embeddings=True,
                    rope_scaling={"type": "longrope", "long_factor": [1.0 + 0.1 * i for i in range(rope // 2)],
                                  "short_factor": [1.0] * (rope // 2), "original_max_position_embeddings": 64})
    c.pop("head_dim")
    t = {"model.embed_tokens.weight": (V, H), "model.norm.weight": (H,)}
    for i in range(L):
        p = f"model.layers.{i}"
        t[f"{p}.input_layernorm.weight"] = (H,)
        t[f"{p}.post_attention_layernorm.weight"] = (H,)
        a = f"{p}.self_attn"
        t.update(mla_attn(a, nh, q_lora, kv_lora, nope, rope, nope))
        t.update(mlp(f"{p}.mlp"))
    return c, t, "spm", None


UPSTREAM_FAILS["plm"] = ("aborts making a context: GGML_ASSERT(a->ne[0] == b->ne[0]) in ggml_set_rows from "
                         "build_attn, the value heads being narrower than the key heads")


@family("plm")
def _plm():
    # MLA without a q LoRA, a squared-ReLU up/down feed-forward
    nh, kv_lora, nope, rope = 4, 32, 16, 8
    c = base_config("PLMForCausalLM", "plm", num_attention_heads=nh, num_key_value_heads=nh, q_lora_rank=None,
                    kv_lora_rank=kv_lora, qk_nope_head_dim=nope, qk_rope_head_dim=rope, v_head_dim=nope,
                    hidden_act="relu2", tie_word_embeddings=True)
    c.pop("head_dim")
    t = {"model.embed_tokens.weight": (V, H), "model.norm.weight": (H,)}
    for i in range(L):
        p = f"model.layers.{i}"
        t[f"{p}.input_layernorm.weight"] = (H,)
        t[f"{p}.post_attention_layernorm.weight"] = (H,)
        a = f"{p}.self_attn"
        t.update({f"{a}.q_proj.weight": (nh * (nope + rope), H),
                  f"{a}.kv_a_proj_with_mqa.weight": (kv_lora + rope, H), f"{a}.kv_a_layernorm.weight": (kv_lora,),
                  f"{a}.kv_b_proj.weight": (nh * (nope + nope), kv_lora), f"{a}.o_proj.weight": (H, nh * nope)})
        t.update({f"{p}.mlp.up_proj.weight": (FF, H), f"{p}.mlp.down_proj.weight": (H, FF)})
    return c, t, "bpe", "qwen2"


@family("pangu-embedded")
def _pangu():
    c = base_config("PanguEmbeddedForCausalLM", "PanGu", bias=True)
    t = llama_like(bias=True)
    for i in range(L):
        t[f"model.layers.{i}.self_attn.o_proj.bias"] = (H,)
    return c, t, "spm", None


@family("deepseek")
def _deepseek_v1():
    n_exp = 4
    c = base_config("DeepseekForCausalLM", "deepseek", n_routed_experts=n_exp, n_shared_experts=1,
                    num_experts_per_tok=2, moe_intermediate_size=32, first_k_dense_replace=1, moe_layer_freq=1,
                    norm_topk_prob=False, scoring_func="softmax", num_key_value_heads=NH)
    c.pop("head_dim")

    def ffn(p):
        if p.endswith(".0"):
            return mlp(f"{p}.mlp")
        from hf_tiny import experts
        t = experts(f"{p}.mlp", n_exp, 32)
        t.update(mlp(f"{p}.mlp.shared_experts", ff=32))
        return t
    return c, llama_like(ffn=ffn, attn_kw={"nkv": NH}), "bpe", "deepseek-llm"


@family("olmo")
def _olmo():
    # non-parametric layer norms: no norm weights at all
    c = base_config("OLMoForCausalLM", "olmo", clip_qkv=None, num_key_value_heads=NH)
    c.pop("head_dim")
    t = {"model.embed_tokens.weight": (V, H), "lm_head.weight": (V, H)}
    for i in range(L):
        p = f"model.layers.{i}"
        t.update(attn(f"{p}.self_attn", nkv=NH))
        t.update(mlp(f"{p}.mlp"))
    return c, t, "bpe", "olmo"


@family("xverse")
def _xverse():
    c = base_config("XverseForCausalLM", "xverse", num_key_value_heads=NH)
    c.pop("head_dim")
    return c, llama_like(attn_kw={"nkv": NH}), "bpe", "llama-bpe"


def bigcode_layer(p, qkv):
    # GPTBigCode's block: biased layer norms, q/k/v fused into c_attn (qkv wide), a 4H feed-forward
    t = biased_norms(p, ("ln_1", "ln_2"))
    t.update({f"{p}.attn.c_attn.weight": (qkv, H), f"{p}.attn.c_attn.bias": (qkv,),
              f"{p}.attn.c_proj.weight": (H, H), f"{p}.attn.c_proj.bias": (H,),
              f"{p}.mlp.c_fc.weight": (4 * H, H), f"{p}.mlp.c_fc.bias": (4 * H,),
              f"{p}.mlp.c_proj.weight": (H, 4 * H), f"{p}.mlp.c_proj.bias": (H,)})
    return t


@family("codeshell")
def _codeshell():
    c = {"architectures": ["CodeShellForCausalLM"], "model_type": "codeshell", "vocab_size": V, "n_embd": H,
         "n_layer": L, "n_head": NH, "num_query_groups": NKV, "n_positions": CTX, "layer_norm_epsilon": 1e-5,
         "rope_scaling": None, "position_embedding_type": "rope", "group_query_attention": True,
         "bos_token_id": V - 4, "eos_token_id": V - 4, "tie_word_embeddings": False}
    t = {"transformer.wte.weight": (V, H), "transformer.ln_f.weight": (H,), "transformer.ln_f.bias": (H,),
         "lm_head.weight": (V, H)}
    for i in range(L):
        p = f"transformer.h.{i}"
        t.update(bigcode_layer(p, (NH + 2 * NKV) * HD))
    return c, t, "bpe", "gpt-2"


@family("starcoder")
def _starcoder():
    # GPTBigCode: multi-query attention fused into c_attn, learnt positions
    c = {"architectures": ["GPTBigCodeForCausalLM"], "model_type": "gpt_bigcode", "vocab_size": V, "n_embd": H,
         "n_layer": L, "n_head": NH, "n_inner": 4 * H, "n_positions": CTX, "multi_query": True,
         "layer_norm_epsilon": 1e-5, "bos_token_id": V - 4, "eos_token_id": V - 4}
    t = {"transformer.wte.weight": (V, H), "transformer.wpe.weight": (CTX, H), "transformer.ln_f.weight": (H,),
         "transformer.ln_f.bias": (H,), "lm_head.weight": (V, H)}
    for i in range(L):
        p = f"transformer.h.{i}"
        t.update(bigcode_layer(p, H + 2 * (H // NH)))
    return c, t, "bpe", "starcoder"


@family("refact")
def _refact():
    c = {"architectures": ["GPTRefactForCausalLM"], "model_type": "gpt_refact", "vocab_size": V, "n_embd": H,
         "n_layer": L, "n_head": NH, "n_positions": CTX, "multi_query": True, "layer_norm_epsilon": 1e-5,
         "bos_token_id": V - 4, "eos_token_id": V - 4}
    hd = H // NH
    ff = 256
    t = {"transformer.wte.weight": (V, H), "transformer.ln_f.weight": (H,), "lm_head.weight": (V, H)}
    for i in range(L):
        p = f"transformer.h.{i}"
        t[f"{p}.ln_1.weight"] = (H,)
        t[f"{p}.ln_2.weight"] = (H,)
        t.update({f"{p}.attn.q.weight": (H, H), f"{p}.attn.kv.weight": (2 * hd, H), f"{p}.attn.c_proj.weight": (H, H),
                  f"{p}.mlp.gate_up_proj.weight": (2 * ff, H), f"{p}.mlp.c_proj.weight": (H, ff)})
    return c, t, "bpe", "refact"


@family("mpt")
def _mpt():
    c = {"architectures": ["MPTForCausalLM"], "model_type": "mpt", "vocab_size": V, "d_model": H, "n_layers": L,
         "n_heads": NH, "expansion_ratio": 4, "max_seq_len": CTX, "no_bias": True, "learned_pos_emb": False,
         "attn_config": {"alibi": True, "alibi_bias_max": 8, "clip_qkv": None, "qk_ln": False, "attn_type":
                         "multihead_attention", "kv_n_heads": NH},
         "logit_scale": None, "bos_token_id": V - 4, "eos_token_id": V - 4}
    t = {"transformer.wte.weight": (V, H), "transformer.norm_f.weight": (H,)}
    for i in range(L):
        p = f"transformer.blocks.{i}"
        t.update({f"{p}.norm_1.weight": (H,), f"{p}.norm_2.weight": (H,), f"{p}.attn.Wqkv.weight": (3 * H, H),
                  f"{p}.attn.out_proj.weight": (H, H), f"{p}.ffn.up_proj.weight": (4 * H, H),
                  f"{p}.ffn.down_proj.weight": (H, 4 * H)})
    return c, t, "bpe", "mpt"


@family("qwen")
def _qwen():
    # the first Qwen: fused c_attn with bias, w1/w2 halves of a SwiGLU
    c = {"architectures": ["QWenLMHeadModel"], "model_type": "qwen", "vocab_size": V, "hidden_size": H,
         "num_hidden_layers": L, "num_attention_heads": NH, "intermediate_size": 2 * FF, "kv_channels": HD,
         "seq_length": CTX, "max_position_embeddings": CTX, "layer_norm_epsilon": 1e-6, "rotary_emb_base": 10000,
         "rotary_pct": 1.0, "no_bias": True, "tie_word_embeddings": False,
         "rms_norm_eps": 1e-6}  # not in the released config: as EXAONE's, for the RMS epsilon
    t = {"transformer.wte.weight": (V, H), "transformer.ln_f.weight": (H,), "lm_head.weight": (V, H)}
    for i in range(L):
        p = f"transformer.h.{i}"
        t.update({f"{p}.ln_1.weight": (H,), f"{p}.ln_2.weight": (H,), f"{p}.attn.c_attn.weight": (3 * H, H),
                  f"{p}.attn.c_attn.bias": (3 * H,), f"{p}.attn.c_proj.weight": (H, H),
                  f"{p}.mlp.w1.weight": (FF, H), f"{p}.mlp.w2.weight": (FF, H), f"{p}.mlp.c_proj.weight": (H, FF)})
    return c, t, "bpe", "qwen2"

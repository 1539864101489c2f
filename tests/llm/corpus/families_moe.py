"""Mixture-of-experts families of the corpus: routers, per-expert or stacked
expert weights, shared experts and leading dense layers as each released
checkpoint lays them out, at the tiny sizes of hf_tiny."""
from families_dense import glm_tokenizer
from hf_tiny import (CTX, FF, H, HD, L, MEMORYLESS_FAMILIES, NH, NKV, V, attn, base_config, biased_norms,
                     experts, family, lfm2_mixer, llama_like, mlp)

MEMORYLESS_FAMILIES.update({"llada-moe", "rnd1"})

NE, EFF = 4, 32  # experts per layer, an expert's feed-forward length


def shared(p, ff=EFF, name="shared_experts"):
    return mlp(f"{p}.{name}", ff=ff)


@family("llama4")
def _llama4():
    # the text tower of Llama 4: every other layer MoE with stacked experts and a shared expert,
    # every fourth layer without rope, chunked attention, q/k L2 norms
    layers = 4
    text = base_config("Llama4ForConditionalGeneration", "llama4_text", num_hidden_layers=layers,
                       intermediate_size=EFF, intermediate_size_mlp=FF, num_local_experts=NE,
                       num_experts_per_tok=1, interleave_moe_layer_step=2, moe_layers=[1, 3],
                       no_rope_layers=[1, 1, 1, 0], attention_chunk_size=32, use_qk_norm=True,
                       attn_temperature_tuning=True, floor_scale=8192, attn_scale=0.1,
                       rope_scaling={"rope_type": "llama3", "factor": 8.0, "low_freq_factor": 1.0,
                                     "high_freq_factor": 4.0, "original_max_position_embeddings": 64})
    for k in ("architectures",):
        text.pop(k)
    c = {"architectures": ["Llama4ForConditionalGeneration"], "model_type": "llama4", "text_config": text,
         "vision_config": {"hidden_size": 32, "num_hidden_layers": 1, "num_attention_heads": 2,
                           "intermediate_size": 64, "image_size": 32, "patch_size": 16,
                           "vision_output_dim": 32, "projector_input_dim": 32, "projector_output_dim": H,
                           "pixel_shuffle_ratio": 0.5, "model_type": "llama4_vision_model"},
         "tie_word_embeddings": False, "image_token_index": V - 1}
    t = {"language_model.model.embed_tokens.weight": (V, H), "language_model.model.norm.weight": (H,),
         "language_model.lm_head.weight": (V, H)}
    for i in range(layers):
        p = f"language_model.model.layers.{i}"
        t[f"{p}.input_layernorm.weight"] = (H,)
        t[f"{p}.post_attention_layernorm.weight"] = (H,)
        t.update(attn(f"{p}.self_attn"))
        f = f"{p}.feed_forward"
        if i % 2:
            t.update({f"{f}.router.weight": (NE, H), f"{f}.experts.gate_up_proj": (NE, H, 2 * EFF),
                      f"{f}.experts.down_proj": (NE, EFF, H)})
            t.update(mlp(f"{f}.shared_expert", ff=EFF))
        else:
            t.update(mlp(f, ff=FF))
    return c, t, "bpe", "llama4"


@family("cohere2-moe")
def _cohere2moe():
    layers = 4
    c = base_config("Cohere2MoeForCausalLM", "cohere2_moe", num_hidden_layers=layers, layer_norm_eps=1e-5,
                    logit_scale=0.25, sliding_window=32, intermediate_size=EFF, num_experts=NE,
                    num_experts_per_tok=2, num_shared_experts=1, shared_expert_combination_strategy="average",
                    mlp_layer_types=["dense"] + ["sparse"] * (layers - 1), norm_topk_prob=True,
                    layer_types=["sliding_attention"] * 3 + ["full_attention"], tie_word_embeddings=True)
    t = {"model.embed_tokens.weight": (V, H), "model.norm.weight": (H,)}
    for i in range(layers):
        p = f"model.layers.{i}"
        t[f"{p}.input_layernorm.weight"] = (H,)
        t.update(attn(f"{p}.self_attn"))
        if i == 0:
            t.update(mlp(f"{p}.mlp", ff=EFF))
        else:
            t.update(experts(f"{p}.mlp", NE, EFF))
            t.update(shared(f"{p}.mlp"))
    return c, t, "bpe", "command-r"


@family("exaone-moe")
def _exaone_moe():
    layers = 4
    c = base_config("ExaoneMoEForCausalLM", "exaone_moe", num_hidden_layers=layers, sliding_window=32,
                    sliding_window_pattern="LLLG", layer_types=["sliding_attention"] * 3 + ["full_attention"],
                    num_experts=NE, num_experts_per_tok=2, moe_intermediate_size=EFF, num_shared_experts=1,
                    routed_scaling_factor=2.5, norm_topk_prob=True, first_k_dense_replace=1,
                    num_nextn_predict_layers=0, topk_method="noaux_tc", scoring_func="sigmoid", n_group=1,
                    topk_group=1)

    def ffn(p):
        if p.endswith(".0"):
            return mlp(f"{p}.mlp")
        t = experts(f"{p}.mlp", NE, EFF)
        t.update(shared(f"{p}.mlp"))
        t[f"{p}.mlp.e_score_correction_bias"] = (NE,)
        return t
    # unlike EXAONE 4, norms before attention and feed-forward
    return c, llama_like(layers=layers, qk_norm=("q_norm", "k_norm"), ffn=ffn), "bpe", "exaone4"


@family("glm4-moe")
def _glm4moe():
    layers = 3
    c = base_config("Glm4MoeForCausalLM", "glm4_moe", num_hidden_layers=layers, partial_rotary_factor=0.5,
                    attention_bias=True, use_qk_norm=True, n_routed_experts=NE, n_shared_experts=1,
                    num_experts_per_tok=2, moe_intermediate_size=EFF, first_k_dense_replace=1,
                    routed_scaling_factor=2.5, norm_topk_prob=True, n_group=1, topk_group=1,
                    num_nextn_predict_layers=1, pad_token_id=V - 10, eos_token_id=[V - 10, V - 3])
    t = {"model.embed_tokens.weight": (V, H), "model.norm.weight": (H,), "lm_head.weight": (V, H)}
    for i in range(layers + 1):  # the last is the next-token prediction layer
        p = f"model.layers.{i}"
        t[f"{p}.input_layernorm.weight"] = (H,)
        t[f"{p}.post_attention_layernorm.weight"] = (H,)
        t.update(attn(f"{p}.self_attn", bias=True, qk_norm=("q_norm", "k_norm")))
        if i == 0:
            t.update(mlp(f"{p}.mlp"))
        else:
            t.update(experts(f"{p}.mlp", NE, EFF))
            t.update(shared(f"{p}.mlp"))
            t[f"{p}.mlp.gate.e_score_correction_bias"] = (NE,)
        if i == layers:
            t.update({f"{p}.eh_proj.weight": (H, 2 * H), f"{p}.enorm.weight": (H,), f"{p}.hnorm.weight": (H,),
                      f"{p}.shared_head.norm.weight": (H,)})
    c["num_hidden_layers"] = layers
    return c, t, glm_tokenizer, "glm4"


@family("hunyuan-moe")
def _hunyuan_moe():
    c = base_config("HunYuanMoEV1ForCausalLM", "hunyuan_v1_moe", num_experts=NE, moe_topk=[2] * L,
                    moe_intermediate_size=[EFF] * L, num_shared_expert=[1] * L, intermediate_size=EFF,
                    use_qk_norm=True, use_mixed_mlp_moe=True, tie_word_embeddings=True, use_cla=False,
                    rope_scaling=None)  # the converter's NTK-alpha rule is for 128-wide heads only

    def ffn(p):
        t = experts(f"{p}.mlp", NE, EFF)
        t[f"{p}.mlp.gate.wg.weight"] = t.pop(f"{p}.mlp.gate.weight")
        t.update(mlp(f"{p}.mlp.shared_mlp", ff=EFF))
        return t
    t = llama_like(tied=True, qk_norm=("query_layernorm", "key_layernorm"), ffn=ffn)
    return c, t, tiktoken_dir, "hunyuan"


def tiktoken_dir(d, size):
    """A tokenizer that ships as a tiktoken rank file (`base64 rank` a line) with its special
    tokens in tokenizer_config.json, no tokenizer.json."""
    import base64
    import json
    from hf_tiny import SPECIALS, bpe_vocab, bytes_to_unicode
    vocab, _ = bpe_vocab(size)
    unbyte = {c: b for b, c in bytes_to_unicode().items()}
    lines = [f"{base64.b64encode(bytes(unbyte[c] for c in piece)).decode()} {i}"
             for piece, i in vocab.items() if not piece.startswith("<unused")]
    (d / "hy.tiktoken").write_text("\n".join(lines) + "\n")
    cfg = {"bos_token": SPECIALS[0], "eos_token": SPECIALS[2], "pad_token": SPECIALS[3], "model_max_length": CTX,
           "added_tokens_decoder": {str(len(vocab) + i): {"content": s, "special": True}
                                    for i, s in enumerate(SPECIALS)}}
    (d / "tokenizer_config.json").write_text(json.dumps(cfg))


@family("dots1")
def _dots1():
    layers = 3
    c = base_config("Dots1ForCausalLM", "dots1", num_hidden_layers=layers, n_routed_experts=NE,
                    n_shared_experts=1, num_experts_per_tok=2, moe_intermediate_size=EFF, first_k_dense_replace=1,
                    routed_scaling_factor=2.5, norm_topk_prob=True, scoring_func="sigmoid", n_group=1,
                    topk_group=1, moe_layer_freq=1, num_key_value_heads=NH)

    def ffn(p):
        if p.endswith(".0"):
            return mlp(f"{p}.mlp")
        t = experts(f"{p}.mlp", NE, EFF)
        t.update(shared(f"{p}.mlp"))
        t[f"{p}.mlp.gate.e_score_correction_bias"] = (NE,)
        return t
    return c, llama_like(layers=layers, qk_norm=("q_norm", "k_norm"), ffn=ffn, attn_kw={"nkv": NH}), "bpe", "qwen2"


@family("ernie4.5-moe")
def _ernie45_moe():
    layers = 3
    c = base_config("Ernie4_5_MoeForCausalLM", "ernie4_5_moe", num_hidden_layers=layers, moe_num_experts=NE,
                    moe_k=2, moe_intermediate_size=EFF, moe_num_shared_experts=2, moe_layer_start_index=1,
                    moe_layer_end_index=layers - 1, moe_layer_interval=1, use_bias=False,
                    tie_word_embeddings=True)

    def ffn(p):
        if p.endswith(".0"):
            return mlp(f"{p}.mlp")
        t = experts(f"{p}.mlp", NE, EFF)
        # two shared experts as one MLP; the converter takes its width as intermediate_size over the
        # key-value head count, which is the released model's rule
        t.update(shared(f"{p}.mlp", ff=FF // NKV))
        t[f"{p}.mlp.moe_statics.e_score_correction_bias"] = (1, NE)
        return t
    return c, llama_like(layers=layers, tied=True, ffn=ffn), "spm", None


def bailing_layers(layers, dense, qk_norm, bias_name):
    t = {"model.word_embeddings.weight": (V, H), "model.norm.weight": (H,), "lm_head.weight": (V, H)}
    for i in range(layers):
        p = f"model.layers.{i}"
        t[f"{p}.input_layernorm.weight"] = (H,)
        t[f"{p}.post_attention_layernorm.weight"] = (H,)
        t[f"{p}.attention.query_key_value.weight"] = ((NH + 2 * NKV) * HD, H)
        t[f"{p}.attention.dense.weight"] = (H, NH * HD)
        if qk_norm:
            t[f"{p}.attention.query_layernorm.weight"] = (HD,)
            t[f"{p}.attention.key_layernorm.weight"] = (HD,)
        if i < dense:
            t.update(mlp(f"{p}.mlp"))
        else:
            t.update(experts(f"{p}.mlp", NE, EFF))
            t.update(shared(f"{p}.mlp"))
            if bias_name:
                t[f"{p}.mlp.gate.{bias_name}"] = (NE,)
    return t


@family("bailing-moe")
def _bailing():
    c = base_config("BailingMoeForCausalLM", "bailing_moe", num_experts=NE, num_experts_per_tok=2,
                    moe_intermediate_size=EFF, num_shared_experts=1, first_k_dense_replace=0,
                    norm_topk_prob=True, norm_head=True, use_qkv_bias=False, use_bias=False,
                    embedding_dropout=0.0, output_dropout=0.0)
    return c, bailing_layers(L, 0, False, None), "bpe", "bailingmoe"


@family("bailing-moe2")
def _bailing2():
    layers = 3
    c = base_config("BailingMoeV2ForCausalLM", "bailing_moe", num_hidden_layers=layers, num_experts=NE,
                    num_experts_per_tok=2, moe_intermediate_size=EFF, num_shared_experts=1,
                    first_k_dense_replace=1, norm_topk_prob=True, routed_scaling_factor=2.5, n_group=1,
                    topk_group=1, score_function="sigmoid", moe_router_enable_expert_bias=True,
                    use_qk_norm=True, partial_rotary_factor=0.5, num_nextn_predict_layers=0,
                    use_qkv_bias=False, use_bias=False)
    return c, bailing_layers(layers, 1, True, "expert_bias"), "bpe", "bailingmoe2"


@family("phimoe")
def _phimoe():
    c = base_config("PhiMoEForCausalLM", "phimoe", num_local_experts=NE, num_experts_per_tok=2,
                    intermediate_size=EFF, attention_bias=True, lm_head_bias=True, rms_norm_eps=1e-5,
                    sliding_window=None, rope_scaling=None, original_max_position_embeddings=CTX)
    c.pop("head_dim")
    t = {"model.embed_tokens.weight": (V, H), "model.norm.weight": (H,), "model.norm.bias": (H,),
         "lm_head.weight": (V, H), "lm_head.bias": (V,)}
    for i in range(L):
        p = f"model.layers.{i}"
        t.update(biased_norms(p, ("input_layernorm", "post_attention_layernorm")))
        t.update(attn(f"{p}.self_attn", bias=True))
        t[f"{p}.self_attn.o_proj.bias"] = (H,)
        t.update(experts(f"{p}.block_sparse_moe", NE, EFF, names=("w1", "w3", "w2")))
    return c, t, "spm", None


@family("arctic")
def _arctic():
    # every layer: a dense residual feed-forward beside the experts
    c = base_config("ArcticForCausalLM", "arctic", num_local_experts=NE, num_experts_per_tok=2,
                    intermediate_size=EFF, moe_layer_frequency=1, parallel_attn_mlp_res=True,
                    enable_expert_tensor_parallelism=False, rms_norm_eps=1e-5)
    c.pop("head_dim")
    t = {"model.embed_tokens.weight": (V, H), "model.norm.weight": (H,), "lm_head.weight": (V, H)}
    for i in range(L):
        p = f"model.layers.{i}"
        for n in ("input_layernorm", "post_attention_layernorm", "residual_layernorm"):
            t[f"{p}.{n}.weight"] = (H,)
        t.update(attn(f"{p}.self_attn"))
        t.update(experts(f"{p}.block_sparse_moe", NE, EFF, names=("w1", "w3", "w2")))
        t.update(mlp(f"{p}.residual_mlp", ff=H, names=("w1", "w3", "w2")))  # as wide as the model
    return c, t, arctic_tokenizer, None


def arctic_tokenizer(d, size):
    from hf_tiny import write_spm_tokenizer
    write_spm_tokenizer(d, size, unigram=False, specials=("<unk>", "<s>", "</s>"))


@family("dbrx")
def _dbrx():
    c = {"architectures": ["DbrxForCausalLM"], "model_type": "dbrx", "vocab_size": V, "d_model": H, "n_heads": NH,
         "n_layers": L, "max_seq_len": CTX, "tie_word_embeddings": False,
         "attn_config": {"clip_qkv": 8.0, "kv_n_heads": NKV, "rope_theta": 500000.0, "model_type": ""},
         "ffn_config": {"ffn_hidden_size": EFF, "moe_jitter_eps": 0.0, "moe_loss_weight": 0.05,
                        "moe_num_experts": NE, "moe_top_k": 2, "model_type": ""}}
    qkv = (NH + 2 * NKV) * (H // NH)
    t = {"transformer.wte.weight": (V, H), "transformer.norm_f.weight": (H,), "lm_head.weight": (V, H)}
    for i in range(L):
        p = f"transformer.blocks.{i}"
        t.update({f"{p}.norm_attn_norm.norm_1.weight": (H,), f"{p}.norm_attn_norm.norm_2.weight": (H,),
                  f"{p}.norm_attn_norm.attn.Wqkv.weight": (qkv, H),
                  f"{p}.norm_attn_norm.attn.out_proj.weight": (H, H),
                  f"{p}.ffn.router.layer.weight": (NE, H),
                  f"{p}.ffn.experts.mlp.w1": (NE * EFF, H), f"{p}.ffn.experts.mlp.v1": (NE * EFF, H),
                  f"{p}.ffn.experts.mlp.w2": (NE * EFF, H)})
    return c, t, "bpe", "dbrx"


@family("grovemoe")
def _grovemoe():
    # experts in groups of two share a small chunk expert
    c = base_config("GroveMoeForCausalLM", "grove_moe", num_experts=NE, num_experts_per_tok=2,
                    moe_intermediate_size=EFF, head_dim=HD, experts_per_group=2, parallel_expert_intermediate_size=HD,
                    small_experts_weight=0.05, norm_topk_prob=True, decoder_sparse_step=1, mlp_only_layers=[])

    def ffn(p):
        t = experts(f"{p}.mlp", NE, EFF)
        for e in range(NE // 2):
            t.update(mlp(f"{p}.mlp.chunk_experts.{e}", ff=HD))
        return t
    return c, llama_like(qk_norm=("q_norm", "k_norm"), ffn=ffn), "bpe", "qwen2"


@family("lfm2-moe")
def _lfm2moe():
    layer_types = ["conv", "full_attention", "conv", "full_attention"]
    c = base_config("Lfm2MoeForCausalLM", "lfm2_moe", num_hidden_layers=len(layer_types), layer_types=layer_types,
                    conv_L_cache=3, conv_bias=False, norm_eps=1e-5, num_experts=NE, num_experts_per_tok=2,
                    moe_intermediate_size=EFF, num_dense_layers=1, norm_topk_prob=True, use_expert_bias=True,
                    routed_scaling_factor=1.0, tie_word_embeddings=True, rope_theta=1000000.0)
    c.pop("head_dim")
    t = {"model.embed_tokens.weight": (V, H), "model.embedding_norm.weight": (H,)}
    for i, kind in enumerate(layer_types):
        p = f"model.layers.{i}"
        t[f"{p}.operator_norm.weight"] = (H,)
        t[f"{p}.ffn_norm.weight"] = (H,)
        if i == 0:
            t.update(mlp(f"{p}.feed_forward", ff=FF, names=("w1", "w3", "w2")))
        else:
            t.update(experts(f"{p}.feed_forward", NE, EFF, names=("w1", "w3", "w2")))
            t[f"{p}.feed_forward.expert_bias"] = (NE,)
        t.update(lfm2_mixer(p, kind))
    return c, t, "bpe", "lfm2"


@family("qwen3-vl-moe")
def _qwen3vlmoe():
    text = base_config("Qwen3VLMoeForConditionalGeneration", "qwen3_vl_moe_text", num_experts=NE,
                       num_experts_per_tok=2, moe_intermediate_size=EFF, decoder_sparse_step=1,
                       mlp_only_layers=[], norm_topk_prob=True,
                       rope_scaling={"rope_type": "default", "mrope_section": [4, 2, 2], "mrope_interleaved": True})
    for k in ("architectures", "model_type"):
        text.pop(k)
    c = {"architectures": ["Qwen3VLMoeForConditionalGeneration"], "model_type": "qwen3_vl_moe", "text_config": text,
         "vision_config": {"deepstack_visual_indexes": [0], "depth": 2, "hidden_size": 32, "num_heads": 2,
                           "out_hidden_size": H, "patch_size": 16, "spatial_merge_size": 2,
                           "temporal_patch_size": 2, "in_channels": 3, "intermediate_size": 64},
         "tie_word_embeddings": False, "image_token_id": V - 1, "vocab_size": V}

    def ffn(p):
        # the released checkpoint stacks its experts: gate and up fused, [experts, hidden, 2*ff]
        return {f"{p}.mlp.gate.weight": (NE, H), f"{p}.mlp.experts.gate_up_proj": (NE, H, 2 * EFF),
                f"{p}.mlp.experts.down_proj": (NE, EFF, H)}
    t = {k.replace("model.", "model.language_model.", 1): v
         for k, v in llama_like(qk_norm=("q_norm", "k_norm"), ffn=ffn).items()}
    return c, t, "bpe", "qwen2"


@family("smallthinker")
def _smallthinker():
    layers = 4
    c = base_config("SmallThinkerForCausalLM", "smallthinker", num_hidden_layers=layers,
                    moe_num_primary_experts=NE, moe_num_active_primary_experts=2, moe_ffn_hidden_size=EFF,
                    moe_primary_router_apply_softmax=True, sliding_window_layout=[1, 1, 1, 0],
                    sliding_window_size=32, rope_layout=[1, 1, 1, 0], tie_word_embeddings=False)

    def ffn(p):
        t = {f"{p}.block_sparse_moe.primary_router.weight": (NE, H)}
        for e in range(NE):
            t.update(mlp(f"{p}.block_sparse_moe.experts.{e}", ff=EFF, names=("gate", "up", "down")))
        return t
    return c, llama_like(layers=layers, ffn=ffn), "bpe", "qwen2"


@family("afmoe")
def _afmoe():
    layers = 4
    c = base_config("AfmoeForCausalLM", "afmoe", num_hidden_layers=layers, num_experts=NE, num_experts_per_tok=2,
                    moe_intermediate_size=EFF, num_shared_experts=1, num_dense_layers=1, route_norm=True,
                    route_scale=2.8, score_func="sigmoid", n_group=1, topk_group=1, sliding_window=32,
                    global_attn_every_n_layers=4, mup_enabled=True,
                    layer_types=["sliding_attention"] * 3 + ["full_attention"])
    t = {"model.embed_tokens.weight": (V, H), "model.norm.weight": (H,), "lm_head.weight": (V, H)}
    for i in range(layers):
        p = f"model.layers.{i}"
        for n in ("input_layernorm", "post_attention_layernorm", "pre_mlp_layernorm", "post_mlp_layernorm"):
            t[f"{p}.{n}.weight"] = (H,)
        t.update(attn(f"{p}.self_attn", qk_norm=("q_norm", "k_norm")))
        t[f"{p}.self_attn.gate_proj.weight"] = (NH * HD, H)
        if i == 0:
            t.update(mlp(f"{p}.mlp"))
        else:
            for e in range(NE):
                t.update(mlp(f"{p}.mlp.experts.{e}", ff=EFF))
            t[f"{p}.mlp.router.gate.weight"] = (NE, H)
            t[f"{p}.mlp.expert_bias"] = (NE,)
            t.update(shared(f"{p}.mlp"))
    return c, t, "bpe", "afmoe"


@family("llada-moe")
def _llada_moe():
    c = base_config("LLaDAMoEModelLM", "lladamoe", num_experts=NE, num_experts_per_tok=2,
                    expert_intermediate_size=EFF, moe_intermediate_size=EFF, norm_topk_prob=False,
                    qk_layernorm=True, rope_scaling=None, num_key_value_heads=NH)
    t = llama_like(qk_norm=("q_norm", "k_norm"), ffn=lambda p: experts(f"{p}.mlp", NE, EFF), attn_kw={"nkv": NH})
    return c, t, "bpe", "llada-moe"


@family("rnd1")
def _rnd1():
    c = base_config("RND1", "rnd1", num_experts=NE, num_experts_per_tok=2, moe_intermediate_size=EFF,
                    decoder_sparse_step=1, mlp_only_layers=[], norm_topk_prob=True, is_causal=False)
    return c, llama_like(qk_norm=("q_norm", "k_norm"), ffn=lambda p: experts(f"{p}.mlp", NE, EFF)), "bpe", "qwen2"


@family("granite-moe")
def _granitemoe():
    c = base_config("GraniteMoeSharedForCausalLM", "granitemoeshared", num_local_experts=NE,
                    num_experts_per_tok=2, intermediate_size=EFF, shared_intermediate_size=EFF,
                    embedding_multiplier=12.0, residual_multiplier=0.22, attention_multiplier=0.0625,
                    logits_scaling=8.0, tie_word_embeddings=True)
    c.pop("head_dim")

    def ffn(p):
        return {f"{p}.block_sparse_moe.router.layer.weight": (NE, H),
                f"{p}.block_sparse_moe.input_linear.weight": (NE, 2 * EFF, H),
                f"{p}.block_sparse_moe.output_linear.weight": (NE, H, EFF),
                f"{p}.shared_mlp.input_linear.weight": (2 * EFF, H),
                f"{p}.shared_mlp.output_linear.weight": (H, EFF)}
    return c, llama_like(tied=True, ffn=ffn), "bpe", "granite-docling"


@family("mimo2")
def _mimo2():
    # MiMo-V2-Flash: sliding-window and full layers with their own key-value head counts and
    # attention-sink biases on the window layers, a dense first layer then routed experts; three
    # next-token blocks under model.mtp
    layers, hd, vhd = 4, 16, 8
    pattern = [0, 1, 1, 1]  # 1: sliding window
    c = base_config("MiMoV2FlashForCausalLM", "mimo_v2_flash", num_hidden_layers=layers, head_dim=hd,
                    v_head_dim=vhd, swa_head_dim=hd, swa_v_head_dim=vhd, swa_num_attention_heads=NH,
                    num_key_value_heads=1, swa_num_key_value_heads=NKV, hybrid_layer_pattern=pattern,
                    sliding_window=32, n_routed_experts=NE, num_experts_per_tok=2, moe_intermediate_size=EFF,
                    moe_layer_freq=[0, 1, 1, 1], topk_method="noaux_tc", scoring_func="sigmoid", n_group=1,
                    topk_group=1, norm_topk_prob=True, partial_rotary_factor=0.5, layernorm_epsilon=1e-5,
                    attention_value_scale=0.707, add_swa_attention_sink_bias=True,
                    add_full_attention_sink_bias=False, swa_rope_theta=10000.0)

    def block(p, swa, dense):
        nkv = NKV if swa else 1
        t = {f"{p}.input_layernorm.weight": (H,), f"{p}.post_attention_layernorm.weight": (H,),
             f"{p}.self_attn.q_proj.weight": (NH * hd, H), f"{p}.self_attn.k_proj.weight": (nkv * hd, H),
             f"{p}.self_attn.v_proj.weight": (nkv * vhd, H), f"{p}.self_attn.o_proj.weight": (H, NH * vhd)}
        if swa:
            t[f"{p}.self_attn.attention_sink_bias"] = (NH,)
        if dense:
            t.update(mlp(f"{p}.mlp"))
        else:
            t.update(experts(f"{p}.mlp", NE, EFF))
            t[f"{p}.mlp.gate.e_score_correction_bias"] = (NE,)
        return t
    t = {"model.embed_tokens.weight": (V, H), "model.norm.weight": (H,), "lm_head.weight": (V, H)}
    for i in range(layers):
        t.update(block(f"model.layers.{i}", pattern[i] == 1, i == 0))
    for k in range(3):
        p = f"model.mtp.layers.{k}"
        t.update(block(p, True, True))
        t.update({f"{p}.enorm.weight": (H,), f"{p}.hnorm.weight": (H,), f"{p}.eh_proj.weight": (H, 2 * H),
                  f"{p}.final_layernorm.weight": (H,)})
    return c, t, "bpe", "qwen2"


@family("step3.5")
def _step35():
    # Step-3.5: window layers with more heads and a whole-head rope, full layers rotating half the head,
    # a per-head attention gate, stacked experts under moe.* with a router bias, a shared expert
    layers, n_head_swa = 4, 2 * NH
    types = ["full_attention", "sliding_attention", "sliding_attention", "full_attention"]
    c = base_config("Step3p5ForCausalLM", "step3p5", num_hidden_layers=layers, num_attention_groups=NKV,
                    attention_other_setting={"num_attention_heads": n_head_swa, "num_attention_groups": NKV},
                    layer_types=types, partial_rotary_factors=[1.0 if t == "sliding_attention" else 0.5 for t in types],
                    sliding_window=32, rope_theta=[5000000.0, 10000.0], moe_num_experts=NE, moe_top_k=2,
                    moe_intermediate_size=EFF, share_expert_dim=EFF, moe_router_scaling_factor=3.0,
                    norm_expert_weight=True, moe_layers_enum="1,2,3", moe_every_n_layer=1, use_qk_norm=True,
                    use_head_wise_attn_gate=True, swiglu_limits=[0.0, 7.0, 7.0, 7.0],
                    swiglu_limits_shared=[0.0, 16.0, 16.0, 16.0], num_nextn_predict_layers=0)
    c.pop("num_key_value_heads")
    t = {"model.embed_tokens.weight": (V, H), "model.norm.weight": (H,), "lm_head.weight": (V, H)}
    for i, kind in enumerate(types):
        p = f"model.layers.{i}"
        nh = n_head_swa if kind == "sliding_attention" else NH
        t.update({f"{p}.input_layernorm.weight": (H,), f"{p}.post_attention_layernorm.weight": (H,)})
        t.update(attn(f"{p}.self_attn", nh=nh, qk_norm=("q_norm", "k_norm")))
        t[f"{p}.self_attn.g_proj.weight"] = (nh, H)
        if i == 0:
            t.update(mlp(f"{p}.mlp"))
        else:
            t.update({f"{p}.moe.gate.weight": (NE, H), f"{p}.moe.router_bias": (NE,),
                      f"{p}.moe.gate_proj.weight": (NE, EFF, H), f"{p}.moe.up_proj.weight": (NE, EFF, H),
                      f"{p}.moe.down_proj.weight": (NE, H, EFF)})
            t.update(mlp(f"{p}.share_expert", ff=EFF))
    return c, t, "bpe", "qwen2"


def with_dsa(c, t, layers, q_lora=32, n_heads=4, head_dim=64, topk=64, nextn=1):
    """DeepSeek sparse attention on an MLA model: an indexer per layer (and next-token layer). As in
    the released models the indexer heads are twice the rope width (the runtime rotates their keys
    in blocks of 64 and splits each head into a rotated and a plain half), so the MLA rope part
    widens to half an indexer head."""
    rope, old = head_dim // 2, c["qk_rope_head_dim"]
    nh, nope, kv_lora = c["num_attention_heads"], c["qk_nope_head_dim"], c["kv_lora_rank"]
    c.update(qk_rope_head_dim=rope, index_n_heads=n_heads, index_head_dim=head_dim, index_topk=topk,
             num_nextn_predict_layers=nextn)
    for name in list(t):
        if name.endswith(".q_b_proj.weight"):
            t[name] = (nh * (nope + rope), t[name][1])
        elif name.endswith(".kv_a_proj_with_mqa.weight"):
            assert t[name][0] == kv_lora + old
            t[name] = (kv_lora + rope, t[name][1])
    for i in range(layers + nextn):
        a = f"model.layers.{i}.self_attn.indexer"
        t.update({f"{a}.wq_b.weight": (n_heads * head_dim, q_lora), f"{a}.wk.weight": (head_dim, H),
                  f"{a}.k_norm.weight": (head_dim,), f"{a}.k_norm.bias": (head_dim,),
                  f"{a}.weights_proj.weight": (n_heads, H)})
    return c, t


def with_nextn(t, layers, block):
    """One next-token prediction layer after the model's own: a whole block plus its projections."""
    p = f"model.layers.{layers}"
    t.update({k.replace("model.layers.1.", p + ".", 1): v for k, v in block.items() if k.startswith("model.layers.1.")})
    t.update({f"{p}.eh_proj.weight": (H, 2 * H), f"{p}.enorm.weight": (H,), f"{p}.hnorm.weight": (H,),
              f"{p}.shared_head.norm.weight": (H,)})
    return t


@family("deepseek-v3.2")
def _deepseek32():
    import hf_tiny
    c, t, _, pre = hf_tiny._deepseek("DeepseekV32ForCausalLM", "deepseek_v32", v3=True)
    c, t = with_dsa(c, with_nextn(t, 3, t), 3)
    return c, t, lambda d, size: hf_tiny.write_bpe_tokenizer(d, size, add_bos=True), pre


@family("glm-dsa")
def _glm_dsa():
    # GLM-5: DeepSeek-V3.2's layout under GLM's names and tokenizer
    import hf_tiny
    c, t, _, _ = hf_tiny._deepseek("GlmMoeDsaForCausalLM", "glm_moe_dsa", v3=True)
    c.update(pad_token_id=V - 10, eos_token_id=[V - 10, V - 3])
    c, t = with_dsa(c, with_nextn(t, 3, t), 3)
    return c, t, glm_tokenizer, "glm4"


@family("deepseek-ocr")
def _deepseek_ocr():
    # DeepSeek-OCR's decoder: DeepSeek-V2's routed and shared experts under plain multi-head
    # attention (no MLA), its config under language_config beside the vision towers' own
    layers = 3
    text = base_config("DeepseekV2ForCausalLM", "deepseek_v2", num_hidden_layers=layers, num_key_value_heads=NH,
                       n_routed_experts=NE, n_shared_experts=2, num_experts_per_tok=2, moe_intermediate_size=EFF,
                       first_k_dense_replace=1, moe_layer_freq=1, use_mla=False, kv_lora_rank=None, q_lora_rank=None,
                       qk_nope_head_dim=0, qk_rope_head_dim=0, v_head_dim=0, topk_method="greedy",
                       scoring_func="softmax", norm_topk_prob=False, routed_scaling_factor=1.0, n_group=1,
                       topk_group=1)
    text.pop("head_dim")
    c = {"architectures": ["DeepseekOCRForCausalLM"], "model_type": "deepseek_vl_v2", "language_config": text,
         "vision_config": {"width": {"sam_vit_b": {"width": 32}, "clip-l-14-224": {"width": 32}},
                           "image_size": 64, "patch_size": 16, "model_type": "vision"},
         "projector_config": {"input_dim": 64, "n_embed": H, "projector_type": "linear"},
         "vocab_size": V, "tile_tag": "2D", "global_view_pos": "head"}
    t = {"model.embed_tokens.weight": (V, H), "model.norm.weight": (H,), "lm_head.weight": (V, H),
         # a few of the vision towers' tensors, which the text conversion leaves out
         "model.sam_model.patch_embed.proj.weight": (32, 3, 16, 16), "model.vision_model.embeddings.class_embedding": (32,),
         "model.projector.layers.weight": (H, 64), "model.image_newline": (H,), "model.view_seperator": (H,)}
    for i in range(layers):
        p = f"model.layers.{i}"
        t.update({f"{p}.input_layernorm.weight": (H,), f"{p}.post_attention_layernorm.weight": (H,)})
        t.update(attn(f"{p}.self_attn", nkv=NH))
        if i == 0:
            t.update(mlp(f"{p}.mlp"))
        else:
            t.update(experts(f"{p}.mlp", NE, EFF))
            t.update(mlp(f"{p}.mlp.shared_experts", ff=2 * EFF))
    return c, t, "bpe", "deepseek-v3"

"""Encoder families of the corpus (their files make embeddings, not logits):
BERT's descendants, bidirectional decoders used as embedders and T5's
encoder, as each released checkpoint lays them out, at the tiny sizes of
hf_tiny."""
import json

from hf_tiny import (CTX, EMBEDDING_FAMILIES, FF, H, L, NH, V, base_config, biased_norms, family,
                     llama_like, write_spm_tokenizer)


def embedding(name):
    """A family whose files are checked through a pooled embedding."""
    def add(fn):
        EMBEDDING_FAMILIES.add(name)
        return family(name)(fn)
    return add


def bert_layers(p, layers, ff=FF):
    t = {}
    for i in range(layers):
        q = f"{p}.{i}"
        for n in ("query", "key", "value"):
            t[f"{q}.attention.self.{n}.weight"] = (H, H)
            t[f"{q}.attention.self.{n}.bias"] = (H,)
        t.update({f"{q}.attention.output.dense.weight": (H, H), f"{q}.attention.output.dense.bias": (H,),
                  f"{q}.attention.output.LayerNorm.weight": (H,), f"{q}.attention.output.LayerNorm.bias": (H,),
                  f"{q}.intermediate.dense.weight": (ff, H), f"{q}.intermediate.dense.bias": (ff,),
                  f"{q}.output.dense.weight": (H, ff), f"{q}.output.dense.bias": (H,),
                  f"{q}.output.LayerNorm.weight": (H,), f"{q}.output.LayerNorm.bias": (H,)})
    return t


def roberta_config(arch, mt, **kw):
    # positions start past the padding id, so the table is two rows longer
    c = {"architectures": [arch], "model_type": mt, "vocab_size": V, "hidden_size": H, "num_hidden_layers": L,
         "num_attention_heads": NH, "intermediate_size": FF, "max_position_embeddings": CTX + 2,
         "type_vocab_size": 1, "layer_norm_eps": 1e-5, "hidden_act": "gelu", "pad_token_id": 1,
         "bos_token_id": 0, "eos_token_id": 2, "position_embedding_type": "absolute"}
    c.update(kw)
    return c


def roberta_tensors():
    t = {"embeddings.word_embeddings.weight": (V, H), "embeddings.position_embeddings.weight": (CTX + 2, H),
         "embeddings.token_type_embeddings.weight": (1, H), "embeddings.LayerNorm.weight": (H,),
         "embeddings.LayerNorm.bias": (H,), "pooler.dense.weight": (H, H), "pooler.dense.bias": (H,)}
    t.update(bert_layers("encoder.layer", L))
    return t


def xlmr_tokenizer(d, size):
    """XLM-R's fairseq SentencePiece model (unigram), one piece short of the vocabulary: the
    converter realigns the first pieces and the mask token takes the last id."""
    write_spm_tokenizer(d, size - 1, unigram=True, specials=("<unk>", "<s>", "</s>"))
    (d / "tokenizer.model").rename(d / "sentencepiece.bpe.model")
    cfg = json.loads((d / "tokenizer_config.json").read_text())
    cfg.update({"bos_token": "<s>", "eos_token": "</s>", "cls_token": "<s>", "sep_token": "</s>",
                "pad_token": "<pad>", "mask_token": "<mask>", "tokenizer_class": "XLMRobertaTokenizer"})
    cfg.pop("added_tokens_decoder")
    (d / "tokenizer_config.json").write_text(json.dumps(cfg))


@embedding("xlm-roberta")
def _xlmr():
    return roberta_config("XLMRobertaModel", "xlm-roberta"), roberta_tensors(), xlmr_tokenizer, None


@embedding("roberta")
def _roberta():
    return roberta_config("RobertaModel", "roberta"), roberta_tensors(), "bpe", "gpt-2"


@embedding("distilbert")
def _distilbert():
    c = {"architectures": ["DistilBertModel"], "model_type": "distilbert", "vocab_size": V, "dim": H,
         "n_layers": L, "n_heads": NH, "hidden_dim": FF, "max_position_embeddings": CTX, "activation": "gelu",
         "pad_token_id": 0, "sinusoidal_pos_embds": False}
    t = {"embeddings.word_embeddings.weight": (V, H), "embeddings.position_embeddings.weight": (CTX, H),
         "embeddings.LayerNorm.weight": (H,), "embeddings.LayerNorm.bias": (H,)}
    for i in range(L):
        p = f"transformer.layer.{i}"
        for n in ("q_lin", "k_lin", "v_lin", "out_lin"):
            t[f"{p}.attention.{n}.weight"] = (H, H)
            t[f"{p}.attention.{n}.bias"] = (H,)
        t.update(biased_norms(p, ("sa_layer_norm", "output_layer_norm")))
        t.update({f"{p}.ffn.lin1.weight": (FF, H), f"{p}.ffn.lin1.bias": (FF,), f"{p}.ffn.lin2.weight": (H, FF),
                  f"{p}.ffn.lin2.bias": (H,)})
    return c, t, "wordpiece", "bert-bge"


@embedding("nomic-bert")
def _nomic_bert():
    # nomic-embed-text v1.5: fused qkv without bias, SwiGLU, rope, post-norm
    c = {"architectures": ["NomicBertModel"], "model_type": "nomic_bert", "vocab_size": V, "n_embd": H,
         "n_head": NH, "n_layer": L, "n_inner": FF, "n_positions": 8192, "max_trained_positions": 2048,
         "activation_function": "swiglu", "causal": False, "qkv_proj_bias": False, "mlp_fc1_bias": False,
         "mlp_fc2_bias": False, "prenorm": False, "rotary_emb_fraction": 1.0, "rotary_emb_interleaved": False,
         "rotary_emb_scale_base": None, "rotary_emb_base": 1000, "type_vocab_size": 2,
         "layer_norm_epsilon": 1e-12, "pad_token_id": 0,
         # not in the released config: the pinned converter looks the expert count up for the
         # dense model too (and ends with a KeyError without it)
         "num_experts": 0}
    t = {"embeddings.word_embeddings.weight": (V, H), "embeddings.token_type_embeddings.weight": (2, H),
         "emb_ln.weight": (H,), "emb_ln.bias": (H,)}
    for i in range(L):
        p = f"encoder.layers.{i}"
        t.update({f"{p}.attn.Wqkv.weight": (3 * H, H), f"{p}.attn.out_proj.weight": (H, H),
                  f"{p}.mlp.fc11.weight": (FF, H), f"{p}.mlp.fc12.weight": (FF, H), f"{p}.mlp.fc2.weight": (H, FF)})
        t.update(biased_norms(p, ("norm1", "norm2")))
    return c, t, "wordpiece", "bert-bge"


@embedding("neo-bert")
def _neobert():
    # NeoBERT: pre-norm, fused qkv, a SwiGLU whose gate and up share one matrix
    c = {"architectures": ["NeoBERTLMHead"], "model_type": "neobert", "vocab_size": V, "hidden_size": H,
         "num_hidden_layers": L, "num_attention_heads": NH, "intermediate_size": 3 * FF // 2,
         "max_length": CTX, "max_position_embeddings": CTX, "norm_eps": 1e-6, "pad_token_id": 0,
         "embedding_size": H, "decoder_init_range": 0.02, "rope": True}
    ff = FF
    t = {"model.encoder.weight": (V, H), "model.layer_norm.weight": (H,), "decoder.weight": (V, H),
         "decoder.bias": (V,)}
    for i in range(L):
        p = f"model.transformer_encoder.{i}"
        t.update({f"{p}.qkv.weight": (3 * H, H), f"{p}.wo.weight": (H, H), f"{p}.attention_norm.weight": (H,),
                  f"{p}.ffn_norm.weight": (H,), f"{p}.ffn.w12.weight": (2 * ff, H), f"{p}.ffn.w3.weight": (H, ff)})
    return c, t, "wordpiece", "bert-bge"


@embedding("eurobert")
def _eurobert():
    c = base_config("EuroBertModel", "eurobert", clf_pooling="late", tie_word_embeddings=False, mlp_bias=False,
                    attention_bias=False, bos_token_id=V - 4, eos_token_id=V - 2)
    t = {k: v for k, v in llama_like().items() if k != "lm_head.weight"}
    return c, t, "bpe", "llama-bpe"


@embedding("jina-bert-v2")
def _jina_bert_v2():
    # ALiBi instead of positions, a GEGLU feed-forward with its own norm
    c = {"architectures": ["JinaBertModel"], "model_type": "bert", "vocab_size": V, "hidden_size": H,
         "num_hidden_layers": L, "num_attention_heads": NH, "intermediate_size": FF, "max_position_embeddings": CTX,
         "type_vocab_size": 2, "layer_norm_eps": 1e-12, "hidden_act": "gelu", "pad_token_id": 0,
         "position_embedding_type": "alibi", "feed_forward_type": "geglu", "emb_pooler": "mean"}
    t = {"embeddings.word_embeddings.weight": (V, H), "embeddings.token_type_embeddings.weight": (2, H),
         "embeddings.LayerNorm.weight": (H,), "embeddings.LayerNorm.bias": (H,)}
    for i in range(L):
        q = f"encoder.layer.{i}"
        for n in ("query", "key", "value"):
            t[f"{q}.attention.self.{n}.weight"] = (H, H)
            t[f"{q}.attention.self.{n}.bias"] = (H,)
        t.update({f"{q}.attention.output.dense.weight": (H, H), f"{q}.attention.output.dense.bias": (H,),
                  f"{q}.attention.output.LayerNorm.weight": (H,), f"{q}.attention.output.LayerNorm.bias": (H,),
                  f"{q}.mlp.gated_layers.weight": (2 * FF, H), f"{q}.mlp.wo.weight": (H, FF), f"{q}.mlp.wo.bias": (H,),
                  f"{q}.mlp.layernorm.weight": (H,), f"{q}.mlp.layernorm.bias": (H,)})
    return c, t, jina_tokenizer, "jina-v2-en"


def jina_tokenizer(d, size):
    from hf_tiny import write_wordpiece_tokenizer
    write_wordpiece_tokenizer(d, size)
    cfg = json.loads((d / "tokenizer_config.json").read_text())
    cfg["tokenizer_class"] = "BertTokenizer"
    (d / "tokenizer_config.json").write_text(json.dumps(cfg))


@embedding("modern-bert")
def _modernbert():
    # alternating local and global attention, no norm before the first layer's attention,
    # fused Wqkv and a GeGLU Wi
    layers = 3
    c = {"architectures": ["ModernBertModel"], "model_type": "modernbert", "vocab_size": V, "hidden_size": H,
         "num_hidden_layers": layers, "num_attention_heads": NH, "intermediate_size": FF,
         "max_position_embeddings": CTX, "local_attention": 32, "global_attn_every_n_layers": 3,
         "layer_norm_eps": 1e-5,  # not in the released config: the runtime wants a plain epsilon
         "global_rope_theta": 160000.0, "local_rope_theta": 10000.0, "norm_eps": 1e-5, "norm_bias": False,
         "hidden_activation": "gelu", "attention_bias": False, "mlp_bias": False, "classifier_pooling": "mean",
         "pad_token_id": V - 1, "bos_token_id": V - 4, "eos_token_id": V - 3, "cls_token_id": V - 4,
         "sep_token_id": V - 3}
    t = {"model.embeddings.tok_embeddings.weight": (V, H), "model.embeddings.norm.weight": (H,),
         "model.final_norm.weight": (H,)}
    for i in range(layers):
        p = f"model.layers.{i}"
        if i:
            t[f"{p}.attn_norm.weight"] = (H,)
        t.update({f"{p}.attn.Wqkv.weight": (3 * H, H), f"{p}.attn.Wo.weight": (H, H), f"{p}.mlp_norm.weight": (H,),
                  f"{p}.mlp.Wi.weight": (2 * FF, H), f"{p}.mlp.Wo.weight": (H, FF)})
    return c, t, "bpe", "modern-bert"


@embedding("t5encoder")
def _t5encoder():
    dkv, nh, buckets = 16, 4, 8
    c = {"architectures": ["T5EncoderModel"], "model_type": "t5", "vocab_size": V, "d_model": H, "d_kv": dkv,
         "d_ff": FF, "num_layers": L, "num_heads": nh, "relative_attention_num_buckets": buckets,
         "relative_attention_max_distance": 32, "layer_norm_epsilon": 1e-6, "feed_forward_proj": "gated-gelu",
         "is_gated_act": True, "dense_act_fn": "gelu_new", "eos_token_id": 1, "pad_token_id": 0,
         "tie_word_embeddings": False, "n_positions": CTX}
    t = {"shared.weight": (V, H), "encoder.final_layer_norm.weight": (H,),
         "encoder.block.0.layer.0.SelfAttention.relative_attention_bias.weight": (buckets, nh)}
    for i in range(L):
        e = f"encoder.block.{i}.layer"
        t.update({f"{e}.0.SelfAttention.{n}.weight": ((nh * dkv, H) if n != "o" else (H, nh * dkv)) for n in "qkvo"})
        t.update({f"{e}.0.layer_norm.weight": (H,), f"{e}.1.layer_norm.weight": (H,),
                  f"{e}.1.DenseReluDense.wi_0.weight": (FF, H), f"{e}.1.DenseReluDense.wi_1.weight": (FF, H),
                  f"{e}.1.DenseReluDense.wo.weight": (H, FF)})
    return c, t, "spm-t5", None


@embedding("llama-embed")
def _llama_embed():
    # a Llama made bidirectional for embeddings, saved as the bare model (no model. prefix, no head)
    c = base_config("LlamaBidirectionalModel", "llama_bidirec", pooling="avg", tie_word_embeddings=False)
    t = {k[len("model."):]: v for k, v in llama_like().items() if k.startswith("model.")}
    return c, t, "bpe", "llama-bpe"


@embedding("gemma-embedding")
def _gemma_embedding():
    # EmbeddingGemma: a bidirectional Gemma 3 saved as the bare text model
    layers = 6
    c = base_config("Gemma3TextModel", "gemma3_text", num_hidden_layers=layers, head_dim=16,
                    hidden_activation="gelu_pytorch_tanh", tie_word_embeddings=True, query_pre_attn_scalar=16,
                    sliding_window=32, use_bidirectional_attention=True, rope_local_base_freq=10000.0,
                    rope_theta=1000000.0, rope_scaling=None, final_logit_softcapping=None,
                    attn_logit_softcapping=None, bos_token_id=2, eos_token_id=1, pad_token_id=0,
                    layer_types=(["sliding_attention"] * 5 + ["full_attention"]))
    t = llama_like(layers=layers, tied=True, qk_norm=("q_norm", "k_norm"),
                   extra_norms=("pre_feedforward_layernorm", "post_feedforward_layernorm"))
    t = {k[len("model."):]: v for k, v in t.items() if k.startswith("model.")}
    return c, t, "spm", None


NE = 4  # experts per MoE layer


def unigram_tokenizer(d, size):
    """XLM-R's vocabulary as a tokenizer.json only (Unigram pieces with scores), as
    nomic-embed-text-v2-moe ships it."""
    from hf_tiny import MERGE_TEXT
    pieces = [["<s>", 0.0], ["<pad>", 0.0], ["</s>", 0.0], ["<unk>", 0.0]]
    score = -1.0
    for w in dict.fromkeys(MERGE_TEXT.replace(",", "").replace(":", "").split()):
        for piece in ("\u2581" + w, w):
            pieces.append([piece, score])
            score -= 0.5
    for c in ["\u2581"] + [chr(c) for c in range(0x21, 0x7f)]:
        if [c, score] not in pieces and all(p[0] != c for p in pieces):
            pieces.append([c, score])
            score -= 0.1
    while len(pieces) < size - 1:
        pieces.append([f"\u2581w{len(pieces)}", score])
        score -= 0.1
    pieces = pieces[:size - 1] + [["<mask>", 0.0]]
    added = [{"id": i, "content": p, "special": True, "normalized": False}
             for i, (p, _) in enumerate(pieces) if p in ("<s>", "<pad>", "</s>", "<unk>", "<mask>")]
    spec = {"version": "1.0", "added_tokens": added,
            "normalizer": {"type": "Precompiled", "precompiled_charsmap": ""},
            "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always"},
            "model": {"type": "Unigram", "unk_id": 3, "vocab": pieces}}
    (d / "tokenizer.json").write_text(json.dumps(spec, ensure_ascii=False))
    cfg = {"bos_token": "<s>", "eos_token": "</s>", "cls_token": "<s>", "sep_token": "</s>", "pad_token": "<pad>",
           "unk_token": "<unk>", "mask_token": "<mask>", "model_max_length": CTX,
           "tokenizer_class": "XLMRobertaTokenizer"}
    (d / "tokenizer_config.json").write_text(json.dumps(cfg))


@embedding("nomic-bert-moe")
def _nomic_bert_moe():
    # nomic-embed-text v2: every other layer mixture-of-experts (fused w1/w2 of all experts, a
    # router layer, a shared bias the converter drops), biased projections, XLM-R's vocabulary
    layers = 2
    c = {"architectures": ["NomicBertModel"], "model_type": "nomic_bert", "vocab_size": V, "n_embd": H,
         "n_head": NH, "n_layer": layers, "n_inner": FF, "n_positions": 2048, "max_trained_positions": 2048,
         "activation_function": "gelu", "causal": False, "qkv_proj_bias": True, "mlp_fc1_bias": True,
         "mlp_fc2_bias": True, "prenorm": False, "rotary_emb_fraction": 1.0, "rotary_emb_interleaved": False,
         "rotary_emb_scale_base": None, "rotary_emb_base": 10000, "moe_every_n_layers": 2, "num_experts": NE,
         "moe_top_k": 2, "type_vocab_size": 1, "layer_norm_epsilon": 1e-5, "pad_token_id": 1}
    t = {"embeddings.word_embeddings.weight": (V, H), "embeddings.token_type_embeddings.weight": (1, H),
         "emb_ln.weight": (H,), "emb_ln.bias": (H,)}
    for i in range(layers):
        p = f"encoder.layers.{i}"
        t.update({f"{p}.attn.Wqkv.weight": (3 * H, H), f"{p}.attn.Wqkv.bias": (3 * H,),
                  f"{p}.attn.out_proj.weight": (H, H), f"{p}.attn.out_proj.bias": (H,)})
        t.update(biased_norms(p, ("norm1", "norm2")))
        if i % 2:
            t.update({f"{p}.mlp.router.layer.weight": (NE, H), f"{p}.mlp.experts.mlp.w1": (NE * FF, H),
                      f"{p}.mlp.experts.mlp.w2": (NE * FF, H), f"{p}.mlp.experts.bias": (H,)})
        else:
            t.update({f"{p}.mlp.fc1.weight": (FF, H), f"{p}.mlp.fc1.bias": (FF,), f"{p}.mlp.fc2.weight": (H, FF),
                      f"{p}.mlp.fc2.bias": (H,)})
    return c, t, unigram_tokenizer, None


@embedding("jina-bert-v3")
def _jina_bert_v3():
    # jina-embeddings-v3: XLM-R with rope, fused Wqkv and task LoRAs parametrizing every projection
    # (the converter writes them to adapter files of their own beside the model)
    tasks, rank = ["retrieval.query", "retrieval.passage"], 4
    c = roberta_config("XLMRobertaModel", "xlm-roberta", position_embedding_type="rotary", rotary_emb_base=20000.0,
                       lora_adaptations=tasks, task_instructions={t: f"{t}: " for t in tasks}, lora_alpha=1,
                       lora_rank=rank, lora_dropout_p=0.0, lora_main_params_trainable=False, use_flash_attn=False)

    def lora(name, shape, out_in=True):
        out, inp = shape if out_in else (shape[1], shape[0])
        base = name.rsplit(".", 1)[0]
        return {f"{base}.parametrizations.weight.original": shape,
                f"{base}.parametrizations.weight.0.lora_A": (len(tasks), rank, inp),
                f"{base}.parametrizations.weight.0.lora_B": (len(tasks), out, rank)}
    t = {"embeddings.LayerNorm.weight": (H,), "embeddings.LayerNorm.bias": (H,)}
    t.update(lora("embeddings.word_embeddings.weight", (V, H), out_in=False))
    t.update(lora("embeddings.token_type_embeddings.weight", (1, H), out_in=False))
    for i in range(L):
        p = f"encoder.layers.{i}"
        t.update(lora(f"{p}.mixer.Wqkv.weight", (3 * H, H)))
        t.update(lora(f"{p}.mixer.out_proj.weight", (H, H)))
        t.update(lora(f"{p}.mlp.fc1.weight", (FF, H)))
        t.update(lora(f"{p}.mlp.fc2.weight", (H, FF)))
        t.update({f"{p}.mixer.Wqkv.bias": (3 * H,), f"{p}.mixer.out_proj.bias": (H,), f"{p}.mlp.fc1.bias": (FF,),
                  f"{p}.mlp.fc2.bias": (H,)})
        t.update(biased_norms(p, ("norm1", "norm2")))
    return c, {f"roberta.{k}": v for k, v in t.items()}, unigram_tokenizer, None

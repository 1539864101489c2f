"""A llama checkpoint with random weights (the corpus' writers, tests/llm/corpus/hf_tiny.py)
converted by the pinned release's convert_hf_to_gguf.py into each weight type the CPU
back ends run: F32, F16, BF16 and Q8_0 by the converter, Q4_0 and Q4_K_M by the pinned
llama-quantize from the F32 file. Dimensions are multiples of 256, so every matrix
of every type (K-quants included) takes the CPU back end's fast paths (AMX,
llamafile, repacking).

    type_models.py OUT_DIR --llama-src SRC --quantize LLAMA_QUANTIZE
                   [--hidden N --heads N --layers N --ff N --vocab N] [--types f16,bf16,...]

writes OUT_DIR/model.TYPE.gguf (kept when present, so a rerun is quick) and prints the paths.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
CORPUS = HERE / "corpus"
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
CONVERTED = ("f32", "f16", "bf16", "q8_0")
QUANTIZED = {"q4_0": "Q4_0", "q4_k_m": "Q4_K_M"}
TYPES = ("f32", "f16", "bf16", "q8_0", "q4_0", "q4_k_m")


def write_checkpoint(d, hidden, heads, layers, ff, vocab):
    sys.path.insert(0, str(CORPUS))
    import hf_tiny
    hd = hidden // heads
    shapes = {"model.embed_tokens.weight": (vocab, hidden), "model.norm.weight": (hidden,),
              "lm_head.weight": (vocab, hidden)}
    for i in range(layers):
        p = f"model.layers.{i}"
        shapes[f"{p}.input_layernorm.weight"] = (hidden,)
        shapes[f"{p}.post_attention_layernorm.weight"] = (hidden,)
        shapes.update(hf_tiny.attn(f"{p}.self_attn", h=hidden, nh=heads, nkv=heads, hd=hd))
        shapes.update(hf_tiny.mlp(f"{p}.mlp", h=hidden, ff=ff))
    config = hf_tiny.base_config("LlamaForCausalLM", "llama", vocab_size=vocab, hidden_size=hidden,
                                 intermediate_size=ff, num_hidden_layers=layers, num_attention_heads=heads,
                                 num_key_value_heads=heads, head_dim=hd, max_position_embeddings=4096,
                                 bos_token_id=vocab - 4, eos_token_id=vocab - 2)
    d.mkdir(parents=True, exist_ok=True)
    (d / "config.json").write_text(json.dumps(config, indent=1))
    hf_tiny.write_safetensors(d / "model.safetensors", hf_tiny.random_weights(shapes, 1234))
    hf_tiny.write_bpe_tokenizer(d, vocab)
    (d / "corpus.json").write_text(json.dumps({"family": "llama", "pre": "llama-bpe"}))


def ensure(out, llama_src, quantize, types, hidden=256, heads=4, layers=2, ff=512, vocab=512):
    out = Path(out)
    out.mkdir(parents=True, exist_ok=True)
    paths = {t: out / f"model.{t}.gguf" for t in types}
    need = [t for t in types if not paths[t].is_file()]
    if not need:
        return paths
    work = Path(tempfile.mkdtemp(prefix="types-", dir=out))
    try:
        ckpt = work / "hf"
        write_checkpoint(ckpt, hidden, heads, layers, ff, vocab)
        convert = sorted({t for t in need if t in CONVERTED} | ({"f32"} if any(t in QUANTIZED for t in need) else set()))
        args = []
        for t in convert:
            args += [str(ckpt), str(work / f"model.{t}.gguf"), t]
        env = dict(os.environ)
        env.pop("NO_LOCAL_GGUF", None)
        p = subprocess.run([PYTHON, str(CORPUS / "convert.py"), str(llama_src)] + args, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, env=env, timeout=1800)
        log = p.stdout.decode("utf-8", "replace")
        for t in convert:
            if not (work / f"model.{t}.gguf").is_file():
                raise RuntimeError(f"converting {ckpt} to {t} failed:\n{log[-2000:]}")
        for t in need:
            if t in QUANTIZED:
                q = subprocess.run([quantize, str(work / "model.f32.gguf"), str(work / f"model.{t}.gguf"),
                                    QUANTIZED[t], "2"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=1800)
                if q.returncode != 0:
                    raise RuntimeError(f"llama-quantize to {QUANTIZED[t]} failed:\n"
                                       + q.stdout.decode("utf-8", "replace")[-2000:])
        for t in need:
            os.replace(work / f"model.{t}.gguf", paths[t])
        return paths
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--llama-src", required=True)
    ap.add_argument("--quantize", required=True)
    ap.add_argument("--types", default=",".join(TYPES))
    for k, v in (("hidden", 256), ("heads", 4), ("layers", 2), ("ff", 512), ("vocab", 512)):
        ap.add_argument(f"--{k}", type=int, default=v)
    a = ap.parse_args()
    paths = ensure(a.out, a.llama_src, a.quantize, a.types.split(","), a.hidden, a.heads, a.layers, a.ff, a.vocab)
    for p in paths.values():
        print(p)


if __name__ == "__main__":
    main()

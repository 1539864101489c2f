"""The few names of the Hugging Face `transformers` package that the pinned
converter imports, for the corpus's tiny checkpoints: a configuration read
from config.json and a tokenizer read from our own tokenizer.json (byte-level
BPE, WordPiece or Unigram; tiktoken ranks). Nothing else of that package is provided."""
import json
from pathlib import Path

from .models.gpt2.tokenization_gpt2 import bytes_to_unicode

__all__ = ["AutoConfig", "AutoTokenizer", "PreTrainedTokenizerBase"]


class _Config:
    def __init__(self, values):
        self._values = values

    def to_dict(self):
        return json.loads(json.dumps(self._values))


class AutoConfig:
    @staticmethod
    def from_pretrained(path, **_):
        with open(Path(path) / "config.json", encoding="utf-8") as f:
            return _Config(json.load(f))


class AddedToken:
    def __init__(self, content, special, normalized):
        self.content = content
        self.special = special
        self.normalized = normalized

    def __str__(self):
        return self.content


class PreTrainedTokenizerBase:
    """Greedy longest-match tokenizer over the vocabulary of tokenizer.json:
    enough for the converter, which reads the vocabulary and hashes one encoding."""

    def __init__(self, folder):
        folder = Path(folder)
        cfg = {}
        if (folder / "tokenizer_config.json").is_file():
            with open(folder / "tokenizer_config.json", encoding="utf-8") as f:
                cfg = json.load(f)
        ranks = sorted(folder.glob("*.tiktoken"))
        if not (folder / "tokenizer.json").is_file() and ranks:
            spec = self._from_tiktoken(ranks[0], cfg)
        else:
            with open(folder / "tokenizer.json", encoding="utf-8") as f:
                spec = json.load(f)
        self._kind = spec["model"]["type"]
        if self._kind == "Unigram":  # a list of [piece, score], the id being the place
            self.vocab = {piece: i for i, (piece, _) in enumerate(spec["model"]["vocab"])}
        else:
            self.vocab = dict(spec["model"]["vocab"])
        self._added = {}
        self.added_tokens_decoder = {}
        for t in spec.get("added_tokens", []):
            self.vocab[t["content"]] = t["id"]
            self._added[t["content"]] = t["id"]
            self.added_tokens_decoder[t["id"]] = AddedToken(t["content"], t.get("special", True),
                                                            t.get("normalized", False))
        self._ids = {i: s for s, i in self.vocab.items()}
        self._byte = bytes_to_unicode()
        self._unbyte = {c: b for b, c in self._byte.items()}
        self._longest = max(len(s) for s in self.vocab)
        self.chat_template = cfg.get("chat_template")
        self.add_bos_token = cfg.get("add_bos_token", False)
        self.add_prefix_space = cfg.get("add_prefix_space", True)
        self.clean_up_tokenization_spaces = cfg.get("clean_up_tokenization_spaces", True)
        for name in ("bos_token", "eos_token", "unk_token", "pad_token", "sep_token", "cls_token", "mask_token"):
            value = cfg.get(name)
            if isinstance(value, dict):
                value = value.get("content")
            setattr(self, name, value)
            setattr(self, name + "_id", self.vocab.get(value) if value is not None else None)
        self.name_or_path = str(folder)

    @staticmethod
    def _from_tiktoken(path, cfg):
        """A tiktoken rank file (`base64 rank` a line) with its special tokens in
        tokenizer_config.json, as the same layout tokenizer.json gives."""
        import base64
        b2u = bytes_to_unicode()
        vocab = {}
        for line in path.read_text().splitlines():
            if line.strip():
                piece, rank = line.split()
                vocab["".join(b2u[b] for b in base64.b64decode(piece))] = int(rank)
        added = [{"id": int(i), "content": t["content"], "special": t.get("special", True)}
                 for i, t in cfg.get("added_tokens_decoder", {}).items()]
        return {"model": {"type": "BPE", "vocab": vocab}, "added_tokens": added}

    def __len__(self):
        return len(self.vocab)

    @property
    def vocab_size(self):
        return len(self.vocab)

    def get_vocab(self):
        return dict(self.vocab)

    def get_added_vocab(self):
        return dict(self._added)

    @property
    def mergeable_ranks(self):
        """The byte-level pieces as tiktoken's ranks (bytes -> rank), for the converters of
        tokenizers that ship as tiktoken files; the padding pieces past the merges are left out."""
        ranks = {}
        for piece, i in self.vocab.items():
            if piece in self._added or piece.startswith("<unused") or any(c not in self._unbyte for c in piece):
                continue
            ranks[bytes(self._unbyte[c] for c in piece)] = i
        return dict(sorted(ranks.items(), key=lambda kv: kv[1]))

    @property
    def special_tokens(self):
        return dict(self._added)

    is_fast = True  # read from tokenizer.json, as a fast tokenizer is

    @property
    def all_special_tokens(self):
        named = [getattr(self, n) for n in ("bos_token", "eos_token", "unk_token", "pad_token", "sep_token",
                                             "cls_token", "mask_token")]
        named += [t.content for t in self.added_tokens_decoder.values() if t.special]
        return [t for t in dict.fromkeys(named) if t is not None and t in self.vocab]

    @property
    def all_special_ids(self):
        return [self.vocab[t] for t in self.all_special_tokens]

    def _units(self, text):
        if self._kind in ("WordPiece", "Unigram"):
            return list(text)
        return [self._byte[b] for b in text.encode("utf-8")]

    def encode(self, text, add_special_tokens=True, **_):
        units = self._units(text)
        out, i = [], 0
        while i < len(units):
            for n in range(min(self._longest, len(units) - i), 0, -1):
                piece = "".join(units[i:i + n])
                if piece in self.vocab:
                    out.append(self.vocab[piece])
                    i += n
                    break
            else:
                out.append(self.unk_token_id if self.unk_token_id is not None else 0)
                i += 1
        return out

    def __call__(self, text, **kw):
        return {"input_ids": self.encode(text, **kw)}

    def _convert_id_to_token(self, i):
        return self._ids.get(i)

    def convert_ids_to_tokens(self, ids):
        return [self._ids.get(i) for i in ids]

    def decode(self, ids, **_):
        text = "".join(self._ids.get(i, "") for i in ids)
        if self._kind in ("WordPiece", "Unigram"):
            return text
        return bytes(self._unbyte.get(c, 0x3f) for c in text).decode("utf-8", errors="replace")


class AutoTokenizer:
    @staticmethod
    def from_pretrained(path, **_):
        return PreTrainedTokenizerBase(path)

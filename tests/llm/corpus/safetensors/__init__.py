"""The one name of the `safetensors` package that the pinned converter imports
(for sentence-transformers' extra modules beside a checkpoint), for the
corpus's tiny checkpoints: Debian ships no safetensors for Python."""

#!/usr/bin/python3
"""Checks the worker's spectrogram kernel and resynthesis (through
unmix_dsp_probe) against the numpy reference in unmix_reference.py."""
import os
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import unmix_reference as ref  # noqa: E402


def check(probe, tmp, name, x, masks, n_fft, hop, chunk_s, hop_s, rate, normalised):
    s_count, bins, frames_m, _ = masks.shape[0], masks.shape[1], masks.shape[2], None
    sig = os.path.join(tmp, name + ".sig")
    msk = os.path.join(tmp, name + ".mask")
    out_spec = os.path.join(tmp, name + ".spec")
    out_sig = os.path.join(tmp, name + ".out")
    x.astype("<f4").tofile(sig)
    np.stack([masks.real, masks.imag], axis=-1).astype("<f4").tofile(msk)
    res = subprocess.run([probe, sig, msk, str(s_count), str(n_fft), str(hop), repr(chunk_s), repr(hop_s),
                          str(rate), "1" if normalised else "0", out_spec, out_sig],
                         capture_output=True, text=True)
    if res.returncode != 0:
        raise SystemExit(f"{name}: probe failed: {res.stderr}")
    frames, seg, step, chunks = map(int, res.stdout.split())
    e_frames, e_seg, e_step, e_starts = ref.geometry(len(x), chunk_s, hop_s, rate, hop)
    assert (frames, seg, step, chunks) == (e_frames, e_seg, e_step, len(e_starts)), \
        f"{name}: geometry {(frames, seg, step, chunks)} != {(e_frames, e_seg, e_step, len(e_starts))}"
    assert frames == frames_m, f"{name}: mask frames {frames_m} != {frames}"

    scale = 1 / np.sqrt(n_fft) if normalised else 1.0
    spec = np.fromfile(out_spec, "<f4").reshape(chunks, bins, frames, 2)
    got = spec[..., 0].astype(np.float64) + 1j * spec[..., 1]
    peak = 0
    for i, p0 in enumerate(e_starts):
        want = ref.segment_stft(x.astype(np.float64), p0, n_fft, hop, frames, scale)
        err = np.max(np.abs(got[i] - want))
        peak = max(peak, np.max(np.abs(want)))
        assert err <= 2e-5 * max(1.0, np.max(np.abs(want))), f"{name}: segment {i} spectrogram error {err}"

    out = np.fromfile(out_sig, "<f4").astype(np.float64)
    want = ref.separate(x.astype(np.float64), masks, n_fft, hop, chunk_s, hop_s, rate, normalised)
    assert out.shape == want.shape
    err = np.max(np.abs(out - want))
    assert err <= 2e-5, f"{name}: resynthesis error {err}"
    print(f"{name}: {chunks} segments of {frames} frames, spectrogram peak {peak:.3f}, resynthesis error {err:.2e}")


def main():
    probe = sys.argv[1]
    rng = np.random.default_rng(7)
    with tempfile.TemporaryDirectory() as tmp:
        rate = 8000
        x = (0.4 * np.sin(2 * np.pi * 440 * np.arange(9000) / rate) + 0.1 * rng.standard_normal(9000)).astype(np.float32)
        n_fft, hop = 256, 64
        frames = ref.geometry(len(x), 0.25, 0.1, rate, hop)[0]
        bins = n_fft // 2 + 1
        # A random complex mask, two masks, a low-pass mask; normalised and not.
        rand = rng.uniform(0, 1, (1, bins, frames)) * np.exp(1j * rng.uniform(-3, 3, (1, bins, frames)))
        check(probe, tmp, "random-mask", x, rand, n_fft, hop, 0.25, 0.1, rate, True)
        two = rng.uniform(0, 1, (2, bins, frames)) + 1j * rng.uniform(-0.5, 0.5, (2, bins, frames))
        check(probe, tmp, "two-masks-unnormalised", x, two, n_fft, hop, 0.25, 0.1, rate, False)
        lp = np.zeros((1, bins, frames), dtype=np.complex128)
        lp[0, :20, :] = 1
        check(probe, tmp, "lowpass", x, lp, n_fft, hop, 0.25, 0.1, rate, True)
        # Short signal (one segment past the end), odd hop, large step clamped to the segment.
        short = x[:300]
        f2 = ref.geometry(len(short), 0.1, 5.0, rate, 48)[0]
        ones = np.ones((1, 65, f2), dtype=np.complex128)
        check(probe, tmp, "short-clamped-step", short, ones, 128, 48, 0.1, 5.0, rate, True)
        f3 = ref.geometry(len(x), 0.1, 5.0, rate, 48)[0]
        ones3 = np.ones((1, 65, f3), dtype=np.complex128) * (0.3 + 0.4j)
        check(probe, tmp, "long-clamped-step", x, ones3, 128, 48, 0.1, 5.0, rate, True)


if __name__ == "__main__":
    main()

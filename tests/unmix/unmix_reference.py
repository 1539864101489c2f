"""numpy reference of the worker's signal processing (float64): segment
geometry, periodic Hann analysis, reflect-padded STFT, complex masks,
inverse transform with weighted overlap-add and the cross-fade blend."""
import numpy as np


def round_half_away(x):
    return int(np.sign(x) * np.floor(abs(x) + 0.5))


def geometry(n, chunk_s, hop_s, rate, hop, model_frames=-1):
    frames = model_frames if model_frames > 0 else round_half_away(chunk_s * rate) // hop + 1
    seg = (frames - 1) * hop
    step = max(round_half_away(hop_s * rate), hop)
    if seg > 0:
        step = min(step, seg)
    starts = [0]
    while starts[-1] + seg < n:
        starts.append(starts[-1] + step)
    return frames, seg, step, starts


def hann(n):
    return 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(n) / n)


def reflect_index(i, length):
    while i < 0 or i >= length:
        m = abs(i)
        i = m if m < length else 2 * length - m - 2
    return i


def segment_stft(x, start, n_fft, hop, frames, scale):
    """[F][T] complex spectrogram of the segment centred on `start`."""
    w = hann(n_fft)
    bins = n_fft // 2 + 1
    out = np.zeros((bins, frames), dtype=np.complex128)
    s = start - n_fft // 2
    for j in range(frames):
        idx = [reflect_index(s + j * hop + k, len(x)) for k in range(n_fft)]
        out[:, j] = np.fft.rfft(x[idx] * w)[:bins] * scale
    return out


def separate(x, masks, n_fft, hop, chunk_s, hop_s, rate, normalised=True, model_frames=-1):
    """masks: [S][F][T] complex, applied to every segment. Returns the finished signal."""
    n = len(x)
    frames, seg, step, starts = geometry(n, chunk_s, hop_s, rate, hop, model_frames)
    scale = 1 / np.sqrt(n_fft) if normalised else 1.0
    w = hann(n_fft)
    v = (0.5 - 0.5 * np.cos(2 * np.pi * np.arange(seg) / seg)) * 0.999 + 0.001
    m = np.sum(masks, axis=0)
    a = np.zeros(n)
    g = np.zeros(n)
    for p0 in starts:
        spec = segment_stft(x, p0, n_fft, hop, frames, scale) / scale * m
        num = np.zeros(seg)
        den = np.zeros(seg)
        for t in range(frames):
            z = np.fft.irfft(spec[:, t], n_fft)
            for j in range(n_fft):
                q = t * hop - n_fft // 2 + j
                if 0 <= q < seg:
                    num[q] += z[j] * w[j]
                    den[q] += w[j] * w[j]
        r = np.where(den > 1e-6, num / np.where(den > 1e-6, den, 1), 0)
        end = min(seg, n - p0)
        a[p0:p0 + end] += r[:end] * v[:end]
        g[p0:p0 + end] += v[:end]
    return np.where(g > 1e-9, a / np.where(g > 1e-9, g, 1), 0)

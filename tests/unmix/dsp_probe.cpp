// Runs the worker's spectrogram kernel and resynthesis on a raw signal so the
// numpy reference (dsp_reference.py) can check them.
//   unmix_dsp_probe SIGNAL.f32 MASK.f32 S N_FFT HOP CHUNK_S HOP_S RATE NORMALISED OUT_SPEC OUT_SIGNAL
// MASK holds S masks [S][F][T][2] applied to every segment. Prints "T L step chunks".
#include "mask_resynthesis.h"
#include "segment_spectrogram.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

// Reads the whole file as raw floats in native byte order. Trailing bytes that do not fill a whole
// float are dropped, and a missing file gives an empty vector.
static std::vector<float> readFloats(const char *path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> out(bytes.size() / 4);
    std::copy(bytes.begin(), bytes.begin() + out.size() * 4, reinterpret_cast<char *>(out.data()));
    return out;
}

static void writeFloats(const char *path, const std::vector<float> &values)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(values.data()), static_cast<std::streamsize>(values.size() * 4));
}

int main(int argc, char **argv)
{
    // Eleven arguments plus the program name.
    if (argc != 12) {
        std::fprintf(stderr, "usage: unmix_dsp_probe SIGNAL MASK S N_FFT HOP CHUNK_S HOP_S RATE NORMALISED OUT_SPEC OUT_SIGNAL\n");
        return 2;
    }
    const std::vector<float> signal = readFloats(argv[1]);
    const std::vector<float> mask = readFloats(argv[2]);
    const int S = std::atoi(argv[3]);
    const int nFft = std::atoi(argv[4]);
    const int hop = std::atoi(argv[5]);
    const double chunkSeconds = std::atof(argv[6]);
    const double hopSeconds = std::atof(argv[7]);
    const int rate = std::atoi(argv[8]);
    const bool normalised = std::atoi(argv[9]) != 0;
    const int bins = nFft / 2 + 1;
    const int64_t N = static_cast<int64_t>(signal.size());

    // Passing -1 frames lets the frame count follow from the chunk length; the starts are then
    // added for this signal's length.
    SegmentGeometry g = computeSegmentGeometry(-1, chunkSeconds, hopSeconds, rate, hop);
    g.starts = segmentStarts(N, g.segmentSamples, g.stepSamples);
    const int64_t chunks = static_cast<int64_t>(g.starts.size());
    const std::vector<float> window = analysisWindow(nFft);
    const std::vector<float> fade = crossFadeWindow(g.segmentSamples);
    const float scale = spectrogramScale(nFft, normalised);
    // The mask layout is [S][bins][frames][2] and is shared by every chunk, so its size must equal
    // S·bins·frames·2 exactly.
    if (static_cast<int64_t>(mask.size()) != S * bins * g.frames * 2) {
        std::fprintf(stderr, "mask has %zu floats, expected %lld\n", mask.size(),
                     static_cast<long long>(S * bins * g.frames * 2));
        return 1;
    }

    // One work area per chunk: the spectrogram kernel fills it, and resynthesis later reads it
    // back for the same chunk, so the two calls must stay in this order.
    std::vector<std::vector<float>> work(static_cast<size_t>(chunks));
    // Each chunk's spectrum takes bins·frames·2 floats, laid out bin by bin with real and
    // imaginary parts interleaved.
    const int64_t itemSize = bins * g.frames * 2;
    std::vector<float> spectra(static_cast<size_t>(chunks * itemSize));
    SpectrogramInputs in;
    in.nFft = nFft;
    in.starts = &g.starts;
    in.bins = bins;
    in.frames = g.frames;
    in.hop = hop;
    in.signal = signal.data();
    in.signalLength = N;
    in.window = window.data();
    in.scale = scale;
    in.workAreas = &work;
    in.output = spectra.data();
    in.itemSize = itemSize;
    computeBatchSpectrograms(in, static_cast<int>(chunks));

    MaskView view;
    view.f32 = mask.data();
    view.masks = S;
    view.bins = bins;
    view.frames = g.frames;
    ResynthesisSettings settings{nFft, hop, bins, scale, window.data(), fade.data()};
    // Weighted sums and weights are accumulated in double across all chunks; finishVocals divides
    // them, giving 0 wherever no weight arrived.
    std::vector<double> a(static_cast<size_t>(N), 0.0), w(static_cast<size_t>(N), 0.0);
    // Mask item 0 serves every chunk, as the usage line describes.
    for (int64_t i = 0; i < chunks; ++i)
        resynthesizeSegment(work[i].data(), view, 0, g.starts[i], g, settings, a, w);
    writeFloats(argv[10], spectra);
    writeFloats(argv[11], finishVocals(a, w));
    // Prints frames, segment length, step and chunk count for the reference script to check.
    std::printf("%lld %lld %lld %lld\n", static_cast<long long>(g.frames), static_cast<long long>(g.segmentSamples),
                static_cast<long long>(g.stepSamples), static_cast<long long>(chunks));
    return 0;
}

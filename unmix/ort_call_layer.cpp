/*
 * Reaches the ONNX Runtime API table set by the runtime loader, turns failing statuses into
 * exceptions, formats shapes for messages and converts between 32-bit and 16-bit floats, with
 * float-to-half conversion split over the global thread pool.
 */
#include "ort_call_layer.h"

#include "runtime_envelope.h"

#include <QList>
#include <QStringList>
#include <QtConcurrent/QtConcurrentMap>

#include <cstring>
#include <stdexcept>

const OrtApi &ortApi()
{
    const OrtApi *api = LoadedOnnxRuntime().api;
    if (!api)
        throw std::logic_error("ONNX Runtime is not loaded");
    return *api;
}

void checkOrtStatus(OrtStatus *status)
{
    if (!status)
        return;
    const OrtApi &api = ortApi();
    // The message is copied out before ReleaseStatus frees the status that owns it.
    std::string message = api.GetErrorMessage(status);
    const OrtErrorCode code = api.GetErrorCode(status);
    api.ReleaseStatus(status);
    throw Ort::Exception(std::move(message), code);
}

QString describeShape(const std::vector<int64_t> &dims)
{
    QStringList parts;
    for (int64_t d : dims)
        parts.append(d > 0 ? QString::number(d) : QStringLiteral("?"));
    return QLatin1Char('[') + parts.join(QLatin1Char(',')) + QLatin1Char(']');
}

uint16_t floatToHalfTruncating(float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
    // Moves the float exponent onto the half exponent; the mantissa's low 13 bits are dropped, not
    // rounded.
    const int e = static_cast<int>((bits >> 23) & 0xFFu) - 112;
    // Values too small for a normal half, zero included, become a zero of the same sign; no half
    // subnormals are made.
    if (e <= 0)
        return sign;
    // Values beyond the half range, infinity and NaN become infinity of the same sign.
    if (e > 30)
        return sign | 0x7C00u;
    return static_cast<uint16_t>(sign | (e << 10) | ((bits >> 13) & 0x3FFu));
}

float halfToFloat(uint16_t half)
{
    const uint32_t sign = static_cast<uint32_t>(half & 0x8000u) << 16;
    const uint32_t exponent = (half >> 10) & 0x1Fu;
    uint32_t mantissa = half & 0x3FFu;
    uint32_t bits;
    if (exponent == 0) {
        if (mantissa == 0) {
            bits = sign;
        } else {
            int shift = 0;
            // A subnormal half is normalised by shifting until the implicit bit appears; 0x0001
            // shifts ten times and gets exponent 103, that is 2^-24.
            while (!(mantissa & 0x400u)) {
                mantissa <<= 1;
                ++shift;
            }
            mantissa &= 0x3FFu;
            bits = sign | (static_cast<uint32_t>(113 - shift) << 23) | (mantissa << 13);
        }
    } else if (exponent == 31) {
        bits = sign | 0x7F800000u | (mantissa << 13);
    } else {
        bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
    }
    float out;
    std::memcpy(&out, &bits, sizeof out);
    return out;
}

void convertToHalf(const float *source, uint16_t *destination, size_t count)
{
    if (count == 0)
        return;
    // At most 16 blocks: 100 values give blocks of 7 starting at 0, 7, ..., 98, the last only two
    // long.
    const size_t block = (count + 15) / 16;
    QList<size_t> starts;
    for (size_t start = 0; start < count; start += block)
        starts.append(start);
    QtConcurrent::blockingMap(starts, [=](size_t start) {
        const size_t end = std::min(start + block, count);
        for (size_t i = start; i < end; ++i)
            destination[i] = floatToHalfTruncating(source[i]);
    });
}

// Shapes, the truncating half-precision conversion and checked statuses.
#include "ort_call_layer.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

// describeShape prints dimensions comma-separated in brackets; as the expectations show, both -1
// and 0 print as "?", and an empty shape prints "[]".
TEST(OrtCallLayer, DescribeShape)
{
    EXPECT_EQ(describeShape({1, 2, -1, 2048}), QStringLiteral("[1,2,?,2048]"));
    EXPECT_EQ(describeShape({0}), QStringLiteral("[?]"));
    EXPECT_EQ(describeShape({}), QStringLiteral("[]"));
}

TEST(OrtCallLayer, HalfConversionExamples)
{
    struct Case {
        float value;
        uint16_t half;
    };
    // Each pair gives the word the truncating conversion must produce: 1.000732421875 and 65520
    // stay at the words of 1.0 and 65504 rather than rounding up, and NaN is expected to give the
    // same word as 65536.
    const Case cases[] = {
        {1.0f, 0x3C00},          {1.000732421875f, 0x3C00}, {65504.0f, 0x7BFF},
        {65520.0f, 0x7BFF},      {65536.0f, 0x7C00},        {std::ldexp(1.0f, -14), 0x0400},
        {std::ldexp(1.0f, -15), 0x0000}, {0.00001f, 0x0000}, {-0.0f, 0x8000},
        {-2.5f, 0xC100},         {std::numeric_limits<float>::quiet_NaN(), 0x7C00},
        {-std::numeric_limits<float>::infinity(), 0xFC00},
    };
    // Each example alone and at every position of arrays of several lengths.
    for (const Case &c : cases) {
        EXPECT_EQ(floatToHalfTruncating(c.value), c.half) << c.value;
        // Lengths 16 and 17 put the example on both sides of a multiple of 16, and every other
        // slot, filled with 3.0, must come out as 0x4200, so a write to the wrong index shows.
        for (size_t n : {1u, 5u, 16u, 17u, 100u}) {
            std::vector<float> in(n, 3.0f);
            std::vector<uint16_t> out(n, 0xFFFF);
            in[n / 2] = c.value;
            convertToHalf(in.data(), out.data(), n);
            for (size_t i = 0; i < n; ++i)
                EXPECT_EQ(out[i], i == n / 2 ? c.half : uint16_t(0x4200)) << c.value << " n=" << n << " i=" << i;
        }
    }
    // A zero count with null pointers must return without touching memory.
    convertToHalf(nullptr, nullptr, 0);
}

TEST(OrtCallLayer, HalfToFloatIsExactForEveryWord)
{
    // Every one of the 65536 words is compared bit for bit with the compiler's own _Float16
    // widening, so signed zeros and subnormals must match exactly; NaNs are only checked to stay
    // NaN, since payload bits may differ.
    for (uint32_t word = 0; word < 0x10000; ++word) {
        const _Float16 reference = [&] {
            _Float16 h;
            const uint16_t w = static_cast<uint16_t>(word);
            std::memcpy(&h, &w, 2);
            return h;
        }();
        const float expected = static_cast<float>(reference);
        const float got = halfToFloat(static_cast<uint16_t>(word));
        if (std::isnan(expected)) {
            EXPECT_TRUE(std::isnan(got)) << word;
        } else {
            uint32_t a, b;
            std::memcpy(&a, &expected, 4);
            std::memcpy(&b, &got, 4);
            ASSERT_EQ(a, b) << "word " << word;
        }
    }
}

TEST(OrtCallLayer, FailingStatusRaisesTheMessage)
{
    loadedEnvelopeFolder();
    const OrtApi &api = ortApi();
    // A null status must pass silently, while a real status must throw an Ort::Exception that
    // carries both its message and its error code.
    checkOrtStatus(nullptr);
    try {
        checkOrtStatus(api.CreateStatus(ORT_INVALID_ARGUMENT, "broken shape"));
        FAIL() << "no exception";
    } catch (const Ort::Exception &e) {
        EXPECT_STREQ(e.what(), "broken shape");
        EXPECT_EQ(e.GetOrtErrorCode(), ORT_INVALID_ARGUMENT);
    }
}

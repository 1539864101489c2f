// Whether this build's CPU code runs, decided on made-up processors: what
// their CPUID leaves and XCR0 answer is set here, so cases that qemu-user
// cannot show (XSAVE without the operating system's OSXSAVE) are covered too.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>

#include "cpu_support.h"

namespace {

// A processor that has every feature (all bits of every leaf set) unless a
// case clears some; a leaf above the highest one answers with the bits of
// the highest, as Intel processors do.
struct Processor {
    unsigned max_leaf = 13;
    unsigned leaf1_ecx = 0xffffffffu;
    unsigned leaf7_ebx = 0xffffffffu;
    unsigned leaf6_ebx = 0xffffffffu;
    unsigned xcr0 = 0xe7u;  // x87, SSE, YMM, opmask, ZMM
    int xcr0_reads = 0;
};

Processor cpu;

void fake_cpuid(unsigned leaf, unsigned subleaf, unsigned r[4]) {
    (void)subleaf;
    if (leaf > cpu.max_leaf) leaf = cpu.max_leaf;
    r[0] = r[1] = r[2] = r[3] = 0xffffffffu;
    if (leaf == 0) r[0] = cpu.max_leaf;
    if (leaf == 1) r[2] = cpu.leaf1_ecx;
    if (leaf == 6) r[1] = cpu.leaf6_ebx;
    if (leaf == 7) r[1] = cpu.leaf7_ebx;
}

unsigned fake_xcr0() {
    ++cpu.xcr0_reads;
    return cpu.xcr0;
}

constexpr unsigned bit(unsigned n) { return 1u << n; }
constexpr unsigned kXsave = bit(26), kOsxsave = bit(27), kAvx = bit(28), kFma = bit(12);
constexpr unsigned kAvx2 = bit(5), kBmi2 = bit(8);

std::set<std::string> words(const std::string& s) {
    std::string t = s;
    std::replace_if(t.begin(), t.end(), [](char c) { return c == ';' || c == '(' || c == ')'; }, ' ');
    std::istringstream in(t);
    std::set<std::string> w;
    for (std::string x; in >> x;) w.insert(x);
    return w;
}

}  // namespace

TEST(CpuSupport, DecisionOnMadeUpProcessors) {
    struct Case {
        const char* what;
        void (*change)(Processor&);
        const char* words;  // nullptr: the build's code runs; else the start of the refusal
        std::set<std::string> named, not_named;
        bool reads_xcr0;
    } cases[] = {
        {"every feature", [](Processor&) {}, nullptr, {}, {}, true},
        // AVX2 and BMI2 live in leaf 7: a highest leaf of exactly 7 lists them.
        {"highest leaf 7", [](Processor& p) { p.max_leaf = 7; }, nullptr, {}, {}, true},
        // Below 7, leaf 7's bits are not the processor's (here they would say yes).
        {"highest leaf 6", [](Processor& p) { p.max_leaf = 6; }, "this processor lacks", {"AVX2", "BMI2"},
         {"AVX", "FMA", "enabled"}, true},
        {"highest leaf 0", [](Processor& p) { p.max_leaf = 0; }, "this processor lacks",
         {"AVX", "AVX2", "FMA", "BMI2"}, {"enabled"}, false},
        {"no AVX2", [](Processor& p) { p.leaf7_ebx &= ~kAvx2; }, "this processor lacks", {"AVX2"},
         {"AVX", "BMI2", "FMA"}, true},
        {"AVX without AVX2, FMA and BMI2 (Sandy Bridge)",
         [](Processor& p) { p.leaf1_ecx &= ~kFma; p.leaf7_ebx &= ~(kAvx2 | kBmi2); }, "this processor lacks",
         {"AVX2", "FMA", "BMI2"}, {"AVX", "enabled"}, true},
        // The processor has XSAVE, but the operating system has not turned it
        // on (OSXSAVE clear): XCR0 cannot be read and no YMM state is saved.
        {"XSAVE without OSXSAVE", [](Processor& p) { p.leaf1_ecx &= ~kOsxsave; p.leaf1_ecx |= kXsave; },
         "the operating system has not enabled", {"AVX", "AVX2", "FMA"}, {"lacks", "BMI2"}, false},
        {"neither XSAVE nor OSXSAVE", [](Processor& p) { p.leaf1_ecx &= ~(kOsxsave | kXsave); },
         "the operating system has not enabled", {"AVX", "AVX2", "FMA"}, {"lacks", "BMI2"}, false},
        {"YMM state not enabled", [](Processor& p) { p.xcr0 = 0x3u; }, "the operating system has not enabled",
         {"AVX", "AVX2", "FMA"}, {"lacks", "BMI2"}, true},
        {"no AVX, and the YMM state off", [](Processor& p) { p.leaf1_ecx &= ~kAvx; p.xcr0 = 0x3u; },
         "this processor lacks AVX; the operating system has not enabled", {"AVX", "AVX2", "FMA"}, {"BMI2"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cpu = Processor{};
        c.change(cpu);
        const kyo_cpu_view view{fake_cpuid, fake_xcr0};
        char why[512] = "untouched";
        const int runs = kyo_cpu_supports_build_on(&view, why, sizeof why);
        EXPECT_EQ(cpu.xcr0_reads > 0, c.reads_xcr0) << "XCR0 read " << cpu.xcr0_reads << " times";
        if (!c.words) {
            EXPECT_EQ(runs, 1) << why;
            continue;
        }
        ASSERT_EQ(runs, 0);
        const std::string line = why;
        EXPECT_EQ(line.rfind(c.words, 0), 0u) << line;
        const std::set<std::string> listed = words(line);
        for (const auto& n : c.named) EXPECT_TRUE(listed.count(n)) << line << " does not name " << n;
        for (const auto& n : c.not_named) EXPECT_FALSE(listed.count(n)) << line << " names " << n;
    }
}

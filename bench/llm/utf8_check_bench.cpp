// How fast the chat output is read for bytes that are not UTF-8 before a format's parser sees it
// (a stream reads the whole output again for each token): 1 MiB of ASCII, of mixed Latin text
// with 2-, 3- and 4-byte characters, of CJK text, all well-formed (only read, not copied), and
// the mixed text with one ill-formed byte in 1,000 (copied with U+FFFD). Prints MB/s, the best of
// 5 rounds of 200 reads each.
#include "unicode.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

namespace {

std::string filled(const std::string & piece, size_t size) {
    std::string text;
    while (text.size() < size) {
        text += piece;
    }
    return text;
}

double best_mb_per_s(const std::string & text) {
    constexpr int kReads = 200;
    double best = 0.0;
    size_t sink = 0;
    for (int round = 0; round < 5; round++) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kReads; i++) {
            std::string copy_or_not = text;  // the parser's input is a copy of the output already
            common_utf8_replace_ill_formed(copy_or_not, true);
            sink += copy_or_not.size();
        }
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        best = std::max(best, kReads * (text.size() / 1e6) / s);
    }
    return sink == 0 ? 0.0 : best;
}

}  // namespace

int main() {
    constexpr size_t kSize = 1 << 20;
    const std::string mixed = filled("Caf\xC3\xA9 na\xC3\xAFve \xE2\x82\xAC 12, \xF0\x9F\x98\x80 ok. ", kSize);
    std::string ill_formed = mixed;
    for (size_t i = 500; i < ill_formed.size(); i += 1000) {
        ill_formed[i] = '\xC0';
    }
    const struct {
        const char * name;
        std::string  text;
    } kinds[] = {
        { "ascii", filled("The quick brown fox jumps over the lazy dog. ", kSize) },
        { "mixed", mixed },
        { "cjk", filled("\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE6\x96\x87\xE7\xAB\xA0\xE3\x80\x82", kSize) },
        { "mixed, 1 in 1,000 ill-formed", ill_formed },
    };
    for (const auto & kind : kinds) {
        std::printf("%-30s %8.0f MB/s\n", kind.name, best_mb_per_s(kind.text));
    }
    return 0;
}

/*
 * Copies text byte by byte, replacing each control byte with a two- or four-character escape.
 */
#include "diag_text.h"

std::string kha_escaped(const std::string& text) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        // Bytes 0x80 and above pass unchanged, so UTF-8 sequences stay intact; 0x7F becomes \x7f.
        if (c >= 0x20 && c != 0x7F) {
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

/*
 * Builds and formats chained error messages. Each Error keeps its messages outermost first, and
 * the wrapping constructor puts one context in front of a copy of its cause's chain. joined() and
 * report() then render that chain either as one line or as an indented, multi-line report.
 */
#include "error.hpp"

#include <cstring>

namespace kyo {

Error::Error(std::string message) { chain_.push_back(std::move(message)); }

// The context goes first and the cause's whole chain is copied after it, so wrapping twice gives
// outer, middle, then every message of the innermost cause.
Error::Error(std::string context, const Error& cause) {
    chain_.reserve(cause.chain_.size() + 1);
    chain_.push_back(std::move(context));
    chain_.insert(chain_.end(), cause.chain_.begin(), cause.chain_.end());
}

std::string Error::joined() const {
    std::string out;
    for (size_t i = 0; i < chain_.size(); ++i) {
        if (i) out += ": ";
        out += chain_[i];
    }
    return out;
}

namespace {
// Appends `msg`, continuing its further lines with `indent`.
void append_indented(std::string& out, const std::string& msg, const std::string& indent) {
    for (char c : msg) {
        out += c;
        if (c == '\n') out += indent;
    }
}
}  // namespace

std::string Error::report() const {
    std::string out = "Error: ";
    append_indented(out, chain_.front(), "    ");
    out += '\n';
    // The chain is never empty, so front() is safe and causes counts everything below the
    // outermost message.
    const size_t causes = chain_.size() - 1;
    if (causes == 0) return out;
    out += "\nCaused by:\n";
    if (causes == 1) {
        out += "    ";
        append_indented(out, chain_[1], "    ");
        out += '\n';
        return out;
    }
    for (size_t i = 1; i < chain_.size(); ++i) {
        std::string num = std::to_string(i - 1);
        // With two or more causes each is numbered from 0, right-aligned in five columns ("    0:
        // "). Continuation lines get seven spaces, so they line up under the text after ": ".
        if (num.size() < 5) out.append(5 - num.size(), ' ');
        out += num;
        out += ": ";
        append_indented(out, chain_[i], "       ");
        out += '\n';
    }
    return out;
}

std::string os_error_text(int errnum) {
    char buf[256];
    // GNU strerror_r returns the message pointer.
    const char* s = strerror_r(errnum, buf, sizeof buf);
    return std::string(s);
}

Error os_error(int errnum) { return Error(os_error_text(errnum)); }

}  // namespace kyo

// Error values with a chain of context messages.
//
// Every layer that can fail names its action and the path it concerns and
// wraps the cause below it: `throw Error("read transcript " + p, cause)` or,
// more commonly, `with_context("open " + p, [&] { ... })`. The innermost
// message is the first failure (often the operating system's text).
#pragma once

#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace kyo {

class Error : public std::exception {
public:
    // A first failure, without a cause below it.
    explicit Error(std::string message);
    // `context` wrapping `cause`.
    Error(std::string context, const Error& cause);

    // The outermost message.
    const std::string& message() const { return chain_.front(); }
    // Outermost first, innermost last; never empty.
    const std::vector<std::string>& chain() const { return chain_; }
    // Messages joined with ": " (outermost first), as one line.
    std::string joined() const;
    // The report printed by the program on failure: "Error: ", the outermost
    // message and, below it, "Caused by:" with one line per cause; ends with
    // one newline.
    std::string report() const;

    const char* what() const noexcept override { return chain_.front().c_str(); }

private:
    std::vector<std::string> chain_;
};

// The operating system's text for an errno value.
std::string os_error_text(int errnum);
// An Error holding the operating system's text for `errnum`.
Error os_error(int errnum);

// Runs `fn`; an Error escaping it is wrapped in `context`. Other exceptions
// (std::bad_alloc and friends) become an Error with their what() as cause.
template <class Fn>
auto with_context(const std::string& context, Fn&& fn) -> decltype(fn()) {
    try {
        return std::forward<Fn>(fn)();
    } catch (const Error& e) {
        throw Error(context, e);
    } catch (const std::exception& e) {
        throw Error(context, Error(e.what()));
    }
}

}  // namespace kyo

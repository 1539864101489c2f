#include "runner_lines.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "child_process.hpp"
#include "core/error.hpp"

namespace kyo {

void LineSplitter::feed(std::string_view bytes, const LineFn& fn) {
    // Up to 3 bytes beyond the bound are held so that a cut can fall before
    // a UTF-8 sequence instead of inside it.
    constexpr std::size_t kHold = kRunnerLineKeep + 3;
    const char* p = bytes.data();
    const char* const end = p + bytes.size();
    // The next line feed and carriage return from `p` on (null: none left).
    // Each is searched again only once `p` has passed it, so every byte is
    // looked at a bounded number of times however the two are mixed.
    const char* lf = static_cast<const char*>(std::memchr(p, '\n', bytes.size()));
    const char* cr = static_cast<const char*>(std::memchr(p, '\r', bytes.size()));
    while (p < end) {
        if (after_cr_) {
            after_cr_ = false;
            if (*p == '\n') {  // the line feed of a CR LF pair
                ++p;
                continue;
            }
        }
        if (lf && lf < p) lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        if (cr && cr < p) cr = static_cast<const char*>(std::memchr(p, '\r', static_cast<std::size_t>(end - p)));
        const char* stop = !lf ? cr : !cr ? lf : (lf < cr ? lf : cr);
        const std::size_t len = static_cast<std::size_t>((stop ? stop : end) - p);
        open_ = true;
        const std::size_t room = line_.size() < kHold ? kHold - line_.size() : 0;
        const std::size_t take = len < room ? len : room;
        line_.append(p, take);
        dropped_ += len - take;
        if (!stop) return;
        after_cr_ = *stop == '\r';
        emit(fn);
        p = stop + 1;
    }
}

void LineSplitter::finish(const LineFn& fn) {
    if (open_) emit(fn);
    after_cr_ = false;
}

void LineSplitter::emit(const LineFn& fn) {
    if (line_.size() > kRunnerLineKeep) {
        // Step back over the continuation bytes (at most 3) of a character
        // that the bound would split.
        std::size_t cut = kRunnerLineKeep;
        for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(line_[cut]) & 0xC0) == 0x80; ++back)
            --cut;
        dropped_ += line_.size() - cut;
        line_.resize(cut);
    }
    fn(line_, dropped_);
    line_.clear();
    dropped_ = 0;
    open_ = false;
}

std::string runner_line_text(std::string_view line, std::uint64_t dropped) {
    std::string text(line);
    if (dropped > 0) text += " [cut: " + std::to_string(dropped) + " more bytes]";
    return text;
}

void FirstPrefixedNumber::feed(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size() && !done_; ++i) {
        const char c = bytes[i];
        if (!found_) {
            if (c == literal_[matched_])
                ++matched_;
            else
                matched_ = c == literal_[0] ? 1 : 0;
            found_ = matched_ == literal_.size();
        } else if (c >= '0' && c <= '9') {
            if (digits_ == "0") digits_.clear();
            if (digits_.size() < 21) digits_ += c;
        } else {
            done_ = true;
        }
    }
}

std::string FirstPrefixedNumber::text() const { return found_ ? literal_ + digits_ : std::string(); }

PipeErrors drain_runner_pipes(ChildProcess& child, const std::function<void(std::string_view)>& on_out,
                              const std::function<void(std::string_view)>& on_err) {
    PipeErrors errors;
    char buf[65536];
    for (;;) {
        struct pollfd fds[2] = {{child.out_fd(), POLLIN, 0}, {child.err_fd(), POLLIN, 0}};
        // Only both ends end the loop: the runner may close one stream and
        // go on writing the other.
        if (fds[0].fd < 0 && fds[1].fd < 0) return errors;
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            throw os_error(errno);
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n > 0) {
                (i == 0 ? on_out : on_err)(std::string_view(buf, static_cast<std::size_t>(n)));
                continue;
            }
            if (n < 0) (i == 0 ? errors.out : errors.err) = errno;
            i == 0 ? child.close_out() : child.close_err();
        }
    }
}

void fail_on_stdout_read_error(const PipeErrors& errors) {
    if (errors.out != 0) throw Error("read the runner's standard output", os_error(errors.out));
}

}  // namespace kyo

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
    while (!bytes.empty()) {
        open_ = true;
        const void* nl = std::memchr(bytes.data(), '\n', bytes.size());
        const std::size_t end = nl ? static_cast<const char*>(nl) - bytes.data() : bytes.size();
        const std::size_t room = line_.size() < kHold ? kHold - line_.size() : 0;
        const std::size_t take = end < room ? end : room;
        line_.append(bytes.data(), take);
        dropped_ += end - take;
        if (!nl) return;
        emit(fn, true);
        bytes.remove_prefix(end + 1);
    }
}

void LineSplitter::finish(const LineFn& fn) {
    if (open_) emit(fn, false);
}

void LineSplitter::emit(const LineFn& fn, bool line_feed) {
    if (line_feed && dropped_ == 0 && !line_.empty() && line_.back() == '\r') line_.pop_back();
    if (line_.size() > kRunnerLineKeep) {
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

PipeErrors drain_runner_pipes(ChildProcess& child, const std::function<bool(std::string_view)>& on_out,
                              const std::function<bool(std::string_view)>& on_err) {
    PipeErrors errors;
    char buf[65536];
    for (;;) {
        struct pollfd fds[2] = {{child.out_fd(), POLLIN, 0}, {child.err_fd(), POLLIN, 0}};
        if (fds[0].fd < 0 && fds[1].fd < 0) return errors;
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            throw os_error(errno);
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            bool go_on = n > 0;
            if (n < 0) (i == 0 ? errors.out : errors.err) = errno;
            if (n > 0) go_on = (i == 0 ? on_out : on_err)(std::string_view(buf, static_cast<std::size_t>(n)));
            if (!go_on) i == 0 ? child.close_out() : child.close_err();
        }
    }
}

}  // namespace kyo

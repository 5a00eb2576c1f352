// The terminal edge's system calls: raw mode, size, waiting, reading and
// writing on fd 0 and fd 1.
#include "input/terminal.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace input {

namespace {

constexpr int fetch_poll_ms = 60;
constexpr int idle_poll_ms = 60000;

long long elapsed_ms(Clock::time_point since, Clock::time_point now) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
}

constexpr std::string_view bracketed_paste_on = "\x1b[?2004h";
constexpr std::string_view bracketed_paste_off = "\x1b[?2004l";

// Bytes read from fd 0 and not yet decoded. They outlive a prompt, so keys
// typed ahead reach the next prompt of the process instead of being lost.
class InputBuffer {
public:
    bool empty() const { return next_ == bytes_.size(); }

    unsigned char take() { return static_cast<unsigned char>(bytes_[next_++]); }

    // One read of what the terminal has, in large pieces: a paste of a
    // megabyte costs a few dozen system calls, not a million.
    void fill() {
        bytes_.erase(0, next_);
        next_ = 0;
        const std::size_t old = bytes_.size();
        bytes_.resize(old + chunk);
        for (;;) {
            const ssize_t n = ::read(STDIN_FILENO, &bytes_[old], chunk);
            if (n > 0) {
                bytes_.resize(old + static_cast<std::size_t>(n));
                return;
            }
            if (n < 0 && errno == EINTR) continue;
            bytes_.resize(old);
            if (n == 0) throw std::runtime_error("read: end of input");
            throw_errno("read");
        }
    }

private:
    static constexpr std::size_t chunk = 1 << 16;
    std::string bytes_;
    std::size_t next_ = 0;
};

InputBuffer& input_buffer() {
    static InputBuffer buffer;
    return buffer;
}

// Mode switches are best effort: a terminal that cannot take them cannot
// take a frame either, and that write reports the error.
void write_mode(std::string_view bytes) {
    while (::write(1, bytes.data(), bytes.size()) < 0 && errno == EINTR) {
    }
}

}  // namespace

void throw_errno(const char* what) {
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

void init_locale_once() {
    static std::once_flag flag;
    // An unknown locale leaves "C": each character then measures one cell.
    std::call_once(flag, [] { static_cast<void>(std::setlocale(LC_CTYPE, "")); });
}

void TtyTerminal::enter_raw_mode() {
    if (!isatty(0)) {
        errno = ENOTTY;
        throw_errno("stdin is not a TTY");
    }
    if (tcgetattr(0, &saved_) != 0) {
        throw_errno("tcgetattr");
    }
    struct termios raw = saved_;
    raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    raw.c_cflag |= CS8;
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(0, TCSADRAIN, &raw) != 0) {
        throw_errno("tcsetattr(raw)");
    }
    raw_ = true;
    write_mode(bracketed_paste_on);
}

void TtyTerminal::restore() {
    if (raw_) {
        write_mode(bracketed_paste_off);
        tcsetattr(0, TCSADRAIN, &saved_);
        raw_ = false;
    }
}

TerminalSize TtyTerminal::size() {
    struct winsize ws {};
    TerminalSize size;
    if (ioctl(1, TIOCGWINSZ, &ws) != 0) {
        return size;
    }
    if (ws.ws_col != 0) {
        size.width = ws.ws_col;
    }
    if (ws.ws_row != 0) {
        size.height = ws.ws_row;
    }
    return size;
}

WaitResult TtyTerminal::wait(int timeout_ms) {
    if (!input_buffer().empty()) {
        return WaitResult::Ready;
    }
    for (;;) {
        struct pollfd fd {0, POLLIN, 0};
        int n = poll(&fd, 1, timeout_ms);
        if (n == 0) {
            return WaitResult::Timeout;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_errno("poll");
        }
        if (fd.revents & (POLLERR | POLLHUP | POLLNVAL)) {
            return WaitResult::HangUp;
        }
        if (fd.revents & POLLIN) {
            return WaitResult::Ready;
        }
    }
}

void TtyTerminal::sleep_for(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

unsigned char TtyTerminal::read_byte() {
    InputBuffer& in = input_buffer();
    if (in.empty()) in.fill();
    return in.take();
}

void TtyTerminal::write_frame(std::string_view bytes) {
    const char* data = bytes.data();
    std::size_t size = bytes.size();
    while (size > 0) {
        const ssize_t written = ::write(1, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            throw_errno("write");
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

int poll_timeout_ms(int timeout_ms, Clock::time_point last_activity, Clock::time_point now,
                    bool fetch_pending) {
    if (fetch_pending) {
        return fetch_poll_ms;
    }
    if (timeout_ms <= 0) {
        return idle_poll_ms;
    }
    long long rest = timeout_ms - elapsed_ms(last_activity, now);
    return rest <= 0 ? 0 : static_cast<int>(rest);
}

bool idle_timeout_expired(int timeout_ms, Clock::time_point last_activity, Clock::time_point now,
                          bool fetch_pending) {
    return !fetch_pending && timeout_ms > 0 && elapsed_ms(last_activity, now) >= timeout_ms;
}

}  // namespace input

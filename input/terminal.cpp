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

}  // namespace

void throw_errno(const char* what) {
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

void init_locale_once() {
    static std::once_flag flag;
    std::call_once(flag, [] { std::setlocale(LC_CTYPE, ""); });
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
}

void TtyTerminal::restore() {
    if (raw_) {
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
    for (;;) {
        unsigned char c = 0;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n == 1) return c;
        if (n == 0) throw std::runtime_error("read: end of input");
        if (errno != EINTR) throw_errno("read");
    }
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

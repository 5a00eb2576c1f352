// Terminal control at the system-call edge: raw mode, size and waiting.
#include "input/terminal.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <mutex>

#include "render/render.h"

namespace input {

namespace {

constexpr int fetch_poll_ms = 60;
constexpr int idle_poll_ms = 60000;
constexpr int min_width = 10;

long long elapsed_ms(Clock::time_point since, Clock::time_point now) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
}

}  // namespace

RawModeGuard::~RawModeGuard() {
    if (active) {
        tcsetattr(0, TCSADRAIN, &saved);
    }
}

void init_locale_once() {
    static std::once_flag flag;
    // An unknown locale leaves "C": each character then measures one cell.
    std::call_once(flag, [] { static_cast<void>(std::setlocale(LC_CTYPE, "")); });
}

void enter_raw_mode(RawModeGuard& guard) {
    if (!isatty(0)) {
        errno = ENOTTY;
        throw_errno("stdin is not a TTY");
    }
    if (tcgetattr(0, &guard.saved) != 0) {
        throw_errno("tcgetattr");
    }
    struct termios raw = guard.saved;
    raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    raw.c_cflag |= CS8;
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(0, TCSADRAIN, &raw) != 0) {
        throw_errno("tcsetattr(raw)");
    }
    guard.active = true;
}

TerminalSize terminal_size() {
    struct winsize ws {};
    if (ioctl(1, TIOCGWINSZ, &ws) != 0) {
        return {};
    }
    TerminalSize size;
    if (ws.ws_col != 0) {
        size.width = ws.ws_col < min_width ? min_width : ws.ws_col;
    }
    if (ws.ws_row != 0) {
        size.height = ws.ws_row;
    }
    return size;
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

WaitResult wait_for_input(int timeout_ms) {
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
        // A hung-up terminal also reports POLLIN, yet has nothing left to give.
        if (fd.revents & (POLLERR | POLLHUP | POLLNVAL)) {
            return WaitResult::HangUp;
        }
        if (fd.revents & POLLIN) {
            return WaitResult::Ready;
        }
    }
}

bool input_pending() {
    struct pollfd fd {0, POLLIN, 0};
    int n;
    do {
        n = poll(&fd, 1, 0);
    } while (n < 0 && errno == EINTR);
    return n > 0 && (fd.revents & POLLIN) && !(fd.revents & (POLLERR | POLLHUP | POLLNVAL));
}

}  // namespace input

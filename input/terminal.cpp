// The terminal edge's system calls: raw mode, size, waiting, reading and
// writing on fd 0 and fd 1.
#include "input/terminal.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "input/job.h"

namespace input {

namespace {

constexpr int fetch_poll_ms = 60;
constexpr int idle_poll_ms = 60000;

long long elapsed_ms(Clock::time_point since, Clock::time_point now) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
}

// Taken by each TtyTerminal for its lifetime: one prompt at a time owns the
// terminal, so keys are never split and the attributes come back last.
std::mutex& terminal_turn() {
    static std::mutex turn;
    return turn;
}

bool any(const SignalEvents& e) { return e.resized || e.stop || e.continued || e.host; }

void merge(SignalEvents& into, const SignalEvents& e) {
    into.resized |= e.resized;
    into.stop |= e.stop;
    into.continued |= e.continued;
    into.host |= e.host;
}

// Blocks until fd is ready for `events`: a terminal left non-blocking by
// another program, or one that takes output slowly, is waited for.
void wait_until_ready(int fd, short events) {
    struct pollfd p {fd, events, 0};
    while (poll(&p, 1, -1) < 0) {
        if (errno != EINTR) throw_errno("poll");
    }
}

constexpr std::string_view bracketed_paste_on = "\x1b[?2004h";
constexpr std::string_view bracketed_paste_off = "\x1b[?2004l";

// Bytes read from fd 0 and not yet decoded. They outlive a prompt, so keys
// typed ahead reach the next prompt of the process instead of being lost.
class InputBuffer {
public:
    bool empty() const { return next_ == bytes_.size(); }

    unsigned char take() { return static_cast<unsigned char>(bytes_[next_++]); }
    // The byte just taken is still in place: only the read position moves.
    void untake() { --next_; }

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
            if (n < 0 && errno == EAGAIN) {
                wait_until_ready(STDIN_FILENO, POLLIN);
                continue;
            }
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

TtyTerminal::TtyTerminal() : turn_(terminal_turn()) {}

void TtyTerminal::enter_raw_mode() {
    if (!isatty(0)) {
        errno = ENOTTY;
        throw_errno("stdin is not a TTY");
    }
    if (tcgetattr(0, &saved_) != 0) {
        throw_errno("tcgetattr");
    }
    signals_.arm(saved_);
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
    raw_attributes_ = raw;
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

WaitResult TtyTerminal::wait(int timeout_ms) { return poll_input(timeout_ms, true); }

WaitResult TtyTerminal::wait_input(int timeout_ms) { return poll_input(timeout_ms, false); }

// The one poll loop. A hang-up wins over input. A signal ends the wait as
// an event when `events_end_it`; otherwise it stays pending for the loop and
// the wait goes on for what remains.
WaitResult TtyTerminal::poll_input(int timeout_ms, bool events_end_it) {
    if (!input_buffer().empty()) {
        return WaitResult::Ready;
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int left = -1;
        if (timeout_ms >= 0) {
            left = static_cast<int>(std::max<long long>(elapsed_ms(Clock::now(), deadline), 0));
        }
        if (events_end_it && any(pending_)) {
            left = 0;
        }
        struct pollfd fds[2] = {{0, POLLIN, 0}, {signals_.fd(), POLLIN, 0}};
        const int n = poll(fds, events_end_it ? 2 : 1, left);
        if (n < 0) {
            if (errno != EINTR) throw_errno("poll");
            // Whatever the signal was, its host may want to see it.
            take_pending();
            pending_.host = true;
            if (events_end_it) return WaitResult::Event;
            continue;
        }
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            return WaitResult::HangUp;
        }
        if (fds[0].revents & POLLIN) {
            return WaitResult::Ready;
        }
        if (events_end_it && take_pending()) {
            return WaitResult::Event;
        }
        if (n == 0) {
            return WaitResult::Timeout;
        }
    }
}

bool TtyTerminal::take_pending() {
    merge(pending_, signals_.take());
    return any(pending_);
}

SignalEvents TtyTerminal::take_events() {
    take_pending();
    return std::exchange(pending_, SignalEvents{});
}

void TtyTerminal::suspend() {
    write_mode(bracketed_paste_off);
    tcsetattr(0, TCSADRAIN, &saved_);
    signals_.stop_process();
    take_pending();
    pending_.continued = false;  // this stop's own continue: handled here
    resume();
}

void TtyTerminal::resume() {
    if (!raw_) return;
    while (tcsetattr(0, TCSADRAIN, &raw_attributes_) != 0) {
        if (errno != EINTR) throw_errno("tcsetattr(raw)");
    }
    write_mode(bracketed_paste_on);
}

void TtyTerminal::stop_job() { suspend_job(); }

void TtyTerminal::sleep_for(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

unsigned char TtyTerminal::read_byte() {
    InputBuffer& in = input_buffer();
    if (in.empty()) in.fill();
    return in.take();
}

void TtyTerminal::unread_byte() { input_buffer().untake(); }

void TtyTerminal::write_frame(std::string_view bytes) {
    const char* data = bytes.data();
    std::size_t size = bytes.size();
    while (size > 0) {
        const ssize_t written = ::write(1, data, size);
        if (written < 0) {
            if (errno == EAGAIN) wait_until_ready(1, POLLOUT);
            else if (errno != EINTR) throw_errno("write");
            continue;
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

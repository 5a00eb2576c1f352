// The terminal edge's system calls: raw mode, size, waiting, reading and
// writing on fd 0 and fd 1.
#include "input/terminal.h"

#include <fcntl.h>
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
#include <utility>

#include "input/job.h"

namespace input {

namespace {

// Taken by each TtyTerminal for its lifetime: one prompt at a time owns the
// terminal, so keys are never split and the attributes come back last.
std::mutex& terminal_turn() {
    static std::mutex turn;
    return turn;
}

void merge(SignalEvents& into, const SignalEvents& e) {
    into.resized |= e.resized;
    into.stop |= e.stop;
    into.continued |= e.continued;
    into.host |= e.host;
    into.woken |= e.woken;
}

// Blocks until fd is ready for `events`: a terminal left non-blocking by
// another program, or one that takes output slowly, is waited for.
void wait_until_ready(int fd, short events) {
    struct pollfd p {fd, events, 0};
    while (poll(&p, 1, -1) < 0) {
        if (errno != EINTR) throw_errno("poll");
    }
}

// Milliseconds until `deadline`, rounded up so that a wait never ends
// before it; -1 for none.
int poll_timeout(std::optional<Clock::time_point> deadline) {
    if (!deadline) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
}

constexpr std::string_view bracketed_paste_on = "\x1b[?2004h";
constexpr std::string_view bracketed_paste_off = "\x1b[?2004l";

// Bytes a paste's large read took past its end marker that the prompt did
// not use. They are no other reader's any more, and they outlive the
// prompt, so they are kept for the next prompt of the process.
std::string& unread_bytes() {
    static std::string bytes;
    return bytes;
}

// Mode switches are best effort: a terminal that cannot take them cannot
// take a frame either, and that write reports the error.
void write_mode(int fd, std::string_view bytes) {
    while (::write(fd, bytes.data(), bytes.size()) < 0 && errno == EINTR) {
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

TtyTerminal::DrawFd::~DrawFd() {
    if (fd_ != 1) ::close(fd_);
}

// fd 1 when it is a terminal, else the terminal of fd 0: a program run as
// "prog > file" still shows its prompt to the user.
void TtyTerminal::DrawFd::open() {
    if (fd_ != 1 || isatty(1)) return;
    char name[256];
    if (ttyname_r(0, name, sizeof name) != 0) throw_errno("no terminal to draw on");
    fd_ = ::open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) {
        fd_ = 1;
        throw_errno("no terminal to draw on");
    }
}

void TtyTerminal::enter_raw_mode() {
    if (!isatty(0)) {
        errno = ENOTTY;
        throw_errno("stdin is not a TTY");
    }
    if (tcgetattr(0, &saved_) != 0) {
        throw_errno("tcgetattr");
    }
    out_.open();
    signals_.arm(saved_, out_.fd());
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
    write_mode(out_.fd(), bracketed_paste_on);
}

void TtyTerminal::restore() {
    if (raw_) {
        write_mode(out_.fd(), bracketed_paste_off);
        tcsetattr(0, TCSADRAIN, &saved_);
        raw_ = false;
    }
}

TerminalSize TtyTerminal::size() {
    struct winsize ws {};
    TerminalSize size;
    if (ioctl(out_.fd(), TIOCGWINSZ, &ws) != 0) {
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

// A poll interrupted by a signal goes on until the same deadline.
WaitResult TtyTerminal::wait(std::optional<Clock::time_point> deadline) {
    for (;;) {
        struct pollfd fds[2] = {{0, POLLIN, 0}, {signals_.fd(), POLLIN, 0}};
        const int n = poll(fds, 2, unread_bytes().empty() ? poll_timeout(deadline) : 0);
        if (n < 0) {
            if (errno != EINTR) throw_errno("poll");
            // A signal whose handler is no prompt's: its host may want to see it.
            pending_.host = true;
            return WaitResult::Event;
        }
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return WaitResult::HangUp;
        if (fds[1].revents & POLLIN) return WaitResult::Event;
        if (!unread_bytes().empty() || (fds[0].revents & POLLIN)) return WaitResult::Ready;
        if (n == 0) return WaitResult::Timeout;
    }
}

SignalEvents TtyTerminal::take_events() {
    merge(pending_, signals_.take());
    return std::exchange(pending_, SignalEvents{});
}

std::size_t TtyTerminal::available() {
    int queued = 0;
    if (ioctl(0, FIONREAD, &queued) != 0 || queued < 0) queued = 0;
    return unread_bytes().size() + static_cast<std::size_t>(queued);
}

std::string TtyTerminal::read(std::size_t limit) {
    std::string& kept = unread_bytes();
    if (!kept.empty()) {
        std::string bytes = kept.substr(0, limit);
        kept.erase(0, bytes.size());
        return bytes;
    }
    std::string bytes(limit, '\0');
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, bytes.data(), limit);
        if (n > 0) {
            bytes.resize(static_cast<std::size_t>(n));
            return bytes;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            wait_until_ready(STDIN_FILENO, POLLIN);
            continue;
        }
        if (n == 0) throw std::runtime_error("read: end of input");
        throw_errno("read");
    }
}

void TtyTerminal::keep_unread(std::string bytes) { unread_bytes().insert(0, bytes); }

void TtyTerminal::discard_input() {
    unread_bytes().clear();
    tcflush(0, TCIFLUSH);
}

void TtyTerminal::suspend() {
    write_mode(out_.fd(), bracketed_paste_off);
    tcsetattr(0, TCSADRAIN, &saved_);
    signals_.stop_process();
    // This stop's own continue is handled here. Its handler may run on
    // another thread once this one runs again: wait for its word, briefly,
    // since a host may have taken SIGCONT over.
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(100);
    SignalEvents seen = signals_.take();
    while (!seen.continued && Clock::now() < until) {
        struct pollfd p {signals_.fd(), POLLIN, 0};
        if (poll(&p, 1, poll_timeout(until)) < 0 && errno != EINTR) throw_errno("poll");
        merge(seen, signals_.take());
    }
    seen.continued = false;
    merge(pending_, seen);
    resume();
}

void TtyTerminal::resume() {
    if (!raw_) return;
    while (tcsetattr(0, TCSADRAIN, &raw_attributes_) != 0) {
        if (errno != EINTR) throw_errno("tcsetattr(raw)");
    }
    write_mode(out_.fd(), bracketed_paste_on);
}

void TtyTerminal::stop_job() { suspend_job(); }

void TtyTerminal::write_frame(std::string_view bytes) {
    const char* data = bytes.data();
    std::size_t size = bytes.size();
    while (size > 0) {
        const ssize_t written = ::write(out_.fd(), data, size);
        if (written < 0) {
            if (errno == EAGAIN) wait_until_ready(out_.fd(), POLLOUT);
            else if (errno != EINTR) throw_errno("write");
            continue;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

}  // namespace input

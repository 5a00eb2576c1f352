// The terminal edge's system calls: raw mode, size, waiting, reading and
// writing on fd 0 and fd 1.
#include "input/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <map>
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
// another program is waited for.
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

// The keyboard protocols that tell Shift+Enter from Enter: kitty's (flags
// asked with "?u", disambiguation pushed, popped) and xterm's
// modifyOtherKeys (level 2 set, then reset to the terminal's own). The
// flags query, then the device attributes request that every terminal
// answers: a terminal without kitty's protocol answers only the second.
constexpr std::string_view keyboard_query = "\x1b[?u\x1b[c";
constexpr std::string_view kitty_push = "\x1b[>1u";
constexpr std::string_view kitty_pop = "\x1b[<u";
constexpr std::string_view other_keys_set = "\x1b[>4;2m";
constexpr std::string_view other_keys_reset = "\x1b[>4m";
// How long the end of a prompt waits for the answers after asking.
constexpr std::chrono::milliseconds reply_wait{100};

enum class Keyboard { Asked, Kitty, OtherKeys };
struct KeyboardAnswer {
    Keyboard keyboard = Keyboard::Asked;
    Clock::time_point asked_at;
    bool answered = false;  // the attributes came: no answer is still on its way
};

// What each terminal said, for the process: a terminal is asked once, and a
// later prompt turns the mode on at once. Guarded by the terminal's turn.
std::map<dev_t, KeyboardAnswer>& keyboard_answers() {
    static std::map<dev_t, KeyboardAnswer> answers;
    return answers;
}

// TERM unset or "dumb": a terminal that may not even ignore the query.
bool may_ask() {
    const char* term = std::getenv("TERM");
    return term != nullptr && *term != '\0' && std::string_view(term) != "dumb";
}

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

// What a terminal that hung up answers a read or a write with.
bool is_hang_up(int error) { return error == EIO || error == ENXIO; }

// The terminal behind `fd` opened once more, non-blocking, or -1.
int open_nonblocking(int fd) {
    char name[256];
    if (ttyname_r(fd, name, sizeof name) != 0) return -1;
    return ::open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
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
    if (write_fd_ >= 0) ::close(write_fd_);
    if (fd_ != 1) ::close(fd_);
}

// fd 1 when it is a terminal, else the terminal of fd 0: a program run as
// "prog > file" still shows its prompt to the user.
void TtyTerminal::DrawFd::open() {
    if (fd_ == 1 && !isatty(1)) {
        char name[256];
        if (ttyname_r(0, name, sizeof name) != 0) throw_errno("no terminal to draw on");
        fd_ = ::open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0) {
            fd_ = 1;
            throw_errno("no terminal to draw on");
        }
    }
    if (write_fd_ < 0) write_fd_ = open_nonblocking(fd_);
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
    signals_.arm(saved_, out_.write_fd());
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
    struct stat tty {};
    device_ = fstat(0, &tty) == 0 ? tty.st_rdev : 0;
    write_mode(out_.fd(), modes_on());
}

// Output already written was processed as it was written: setting the
// attributes need not wait for the terminal to take it.
void TtyTerminal::restore() {
    if (raw_) {
        const std::string off = modes_off();
        if (give_up_unwritten()) write_without_waiting(out_.write_fd(), off);
        tcsetattr(0, TCSANOW, &saved_);
        raw_ = false;
    }
}

std::string TtyTerminal::modes_on() { return std::string(bracketed_paste_on) + keyboard_on(); }

// The keyboard mode this terminal is known to have, unless it is on already.
std::string TtyTerminal::keyboard_on() {
    std::string bytes;
    const auto known = keyboard_answers().find(device_);
    if (!keyboard_pushed_ && known != keyboard_answers().end() &&
        known->second.keyboard != Keyboard::Asked) {
        const bool kitty = known->second.keyboard == Keyboard::Kitty;
        bytes += kitty ? kitty_push : other_keys_set;
        signals_.set_keyboard_off(kitty ? kitty_pop : other_keys_reset);
        keyboard_pushed_ = true;
    }
    return bytes;
}

// Bracketed paste off, and the keyboard mode taken off again.
std::string TtyTerminal::modes_off() {
    std::string bytes(bracketed_paste_off);
    if (keyboard_pushed_) {
        const bool kitty = keyboard_answers()[device_].keyboard == Keyboard::Kitty;
        bytes += kitty ? kitty_pop : other_keys_reset;
        signals_.set_keyboard_off({});
        keyboard_pushed_ = false;
    }
    return bytes;
}

bool TtyTerminal::erase_is_ctrl_h() { return saved_.c_cc[VERASE] == 0x08; }

void TtyTerminal::ask_keyboard() {
    if (!raw_ || !may_ask() || keyboard_answers().count(device_) != 0) return;
    keyboard_answers()[device_] = KeyboardAnswer{Keyboard::Asked, Clock::now(), false};
    write_frame(keyboard_query);
}

// kitty's flags answer comes first; the attributes alone mean xterm's way.
// An answer that comes late, in a later prompt, still counts.
void TtyTerminal::take_reply(KeyKind reply) {
    const auto known = keyboard_answers().find(device_);
    if (known == keyboard_answers().end()) return;
    KeyboardAnswer& answer = known->second;
    if (reply == KeyKind::DeviceAttributesReply) answer.answered = true;
    if (answer.keyboard != Keyboard::Asked) return;
    answer.keyboard = reply == KeyKind::KeyboardFlagsReply ? Keyboard::Kitty : Keyboard::OtherKeys;
    if (raw_) write_frame(keyboard_on());
}

std::optional<Clock::time_point> TtyTerminal::replies_due() {
    const auto known = keyboard_answers().find(device_);
    if (known == keyboard_answers().end() || known->second.answered) return std::nullopt;
    return known->second.asked_at + reply_wait;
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

// A poll interrupted by a signal goes on until the same deadline. Frame
// bytes the terminal has not taken go out as it takes them meanwhile.
WaitResult TtyTerminal::wait(std::optional<Clock::time_point> deadline) {
    for (;;) {
        const nfds_t watched = unwritten_from_ < unwritten_.size() ? 3 : 2;
        struct pollfd fds[3] = {
            {0, POLLIN, 0}, {signals_.fd(), POLLIN, 0}, {out_.write_fd(), POLLOUT, 0}};
        const int n = poll(fds, watched, unread_bytes().empty() ? poll_timeout(deadline) : 0);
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
        if (watched == 3 && fds[2].revents != 0) {
            write_unwritten(false);
            // Output that waited for these bytes may go now.
            if (!output_waiting()) return WaitResult::Timeout;
        }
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
    if (read_space_.size() < limit) read_space_.resize(limit);
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, read_space_.data(), limit);
        if (n > 0) return std::string(read_space_.data(), static_cast<std::size_t>(n));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            wait_until_ready(STDIN_FILENO, POLLIN);
            continue;
        }
        if (n == 0) throw std::runtime_error("read: end of input");
        if (is_hang_up(errno)) throw TerminalHungUp();
        throw_errno("read");
    }
}

void TtyTerminal::keep_unread(std::string bytes) { unread_bytes().insert(0, bytes); }

void TtyTerminal::discard_input() {
    unread_bytes().clear();
    tcflush(0, TCIFLUSH);
}

void TtyTerminal::suspend() {
    unwritten_.append(modes_off());
    write_unwritten(true);
    tcsetattr(0, TCSADRAIN, &saved_);
    signals_.stop_process(std::exchange(stop_whole_job_, false));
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
    unwritten_.append(modes_on());
    write_unwritten(true);
}

// The job is signalled only once the terminal is given back: a parent
// stopped first lets its shell take the terminal, and our own restore would
// then stop on SIGTTOU with raw mode still on.
void TtyTerminal::stop_job() {
    if (!job_can_stop()) return;
    stop_whole_job_ = true;
    pending_.stop = true;
    wake_prompt();
}

void TtyTerminal::write_frame(std::string_view bytes) {
    if (leaving_) {
        if (give_up_unwritten()) write_without_waiting(out_.write_fd(), bytes);
        return;
    }
    unwritten_.append(bytes);
    write_unwritten(true);
}

bool TtyTerminal::events_waiting() const {
    struct pollfd p {signals_.fd(), POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

// A short write, a full terminal or a signal ends a wait that an event
// came in meanwhile: the loop sees to it, and the rest goes out later.
void TtyTerminal::write_unwritten(bool wait) {
    const int fd = out_.write_fd();
    while (unwritten_from_ < unwritten_.size()) {
        const std::size_t left = unwritten_.size() - unwritten_from_;
        const ssize_t written = ::write(fd, unwritten_.data() + unwritten_from_, left);
        const int error = written < 0 ? errno : 0;
        if (is_hang_up(error)) throw TerminalHungUp();
        if (error != 0 && error != EAGAIN && error != EINTR) throw_errno("write");
        if (written > 0) unwritten_from_ += static_cast<std::size_t>(written);
        if (written == static_cast<ssize_t>(left)) break;
        if (!wait || events_waiting()) return;
        if (error == EAGAIN) {
            struct pollfd fds[2] = {{fd, POLLOUT, 0}, {signals_.fd(), POLLIN, 0}};
            if (poll(fds, 2, -1) < 0 && errno != EINTR) throw_errno("poll");
        }
    }
    unwritten_.clear();
    unwritten_from_ = 0;
}

bool TtyTerminal::give_up_unwritten() {
    const bool taken = write_without_waiting(
        out_.write_fd(), std::string_view(unwritten_).substr(unwritten_from_));
    unwritten_.clear();
    unwritten_from_ = 0;
    return taken;
}

}  // namespace input

// The prompt's signal handlers. Everything a handler touches is set up
// before the handler is installed, and a handler only makes
// async-signal-safe calls: tcsetattr, poll, write, sigaction, raise.
#include "input/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <mutex>

#include "input/input.h"
#include "input/terminal.h"

namespace input {

namespace {

// The signals whose default action ends the process (the "Term" and "Core"
// actions of signal(7)), each where the platform has it. SIGKILL aside,
// which nothing can catch.
constexpr int ends_process[] = {
    SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGTRAP,   SIGABRT, SIGBUS,  SIGFPE,
    SIGUSR1, SIGSEGV, SIGUSR2, SIGPIPE, SIGALRM,   SIGTERM, SIGXCPU, SIGXFSZ,
    SIGVTALRM, SIGPROF, SIGSYS,
#if defined(__linux__)
    SIGIO,  // only Linux ends the process for it
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGEMT
    SIGEMT,
#endif
#ifdef SIGLOST
    SIGLOST,
#endif
};

// Faults: the process is dying even if a handler of the host's runs (one
// that dumps a traceback, then dies), so the terminal comes back first.
constexpr int crashes[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS, SIGTRAP};

// The others a prompt may take over: those the loop must see, and those a
// host may handle.
constexpr int loop_signals[] = {SIGCHLD, SIGCONT, SIGTSTP, SIGWINCH, SIGURG};

template <typename Action>
void for_each_managed(Action action) {
    for (int sig : ends_process) action(sig);
    for (int sig : loop_signals) action(sig);
#if defined(SIGRTMIN) && defined(SIGRTMAX)
    // The real-time signals end the process too.
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) action(sig);
#endif
}

bool is_crash(int sig) {
    for (int crash : crashes) {
        if (crash == sig) return true;
    }
    return false;
}

bool ends_the_process(int sig) {
#if defined(SIGRTMIN) && defined(SIGRTMAX)
    if (sig >= SIGRTMIN && sig <= SIGRTMAX) return true;
#endif
    for (int fatal : ends_process) {
        if (fatal == sig) return true;
    }
    return false;
}

// Event bytes written to the pipe.
constexpr char resized_byte = 'r';
constexpr char stop_byte = 's';
constexpr char continued_byte = 'c';
constexpr char host_byte = 'h';
constexpr char woken_byte = 'w';

struct Slot {
    struct sigaction previous {};
    bool installed = false;
    bool fatal = false;      // restore the terminal, then die of the signal
    bool restore_first = false;  // restore the terminal before the host's handler
    bool chain = false;      // the host's handler runs first
    char event = 0;          // written to the pipe, 0 for none
    bool host_event = false; // also tell the loop that the host has a signal
};

std::array<Slot, NSIG> slots;
int pipe_fds[2] = {-1, -1};
struct termios host_attributes {};
int output_fd = 1;
volatile sig_atomic_t armed = 0;
// The keyboard mode's way off, for a handler that may come at any moment:
// written into the buffer not in use, which then becomes the one in use.
char keyboard_off[2][16];
volatile sig_atomic_t keyboard_off_size[2] = {0, 0};
volatile sig_atomic_t keyboard_off_in_use = 0;

void give_terminal_back();

void open_pipe_once() {
    // Kept open for the whole process: a handler still running on another
    // thread when a prompt ends must never write into a reused descriptor.
    static std::once_flag flag;
    std::call_once(flag, [] {
        if (pipe(pipe_fds) != 0) throw_errno("pipe");
        for (int fd : pipe_fds) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
        // A process that exits while a prompt runs on another thread.
        static_cast<void>(std::atexit(give_terminal_back));
    });
}

void post(char event) {
    // A full pipe already holds events enough to wake the loop.
    [[maybe_unused]] const ssize_t n = ::write(pipe_fds[1], &event, 1);
}

void call_previous(const struct sigaction& previous, int sig, siginfo_t* info, void* context) {
    if (previous.sa_flags & SA_SIGINFO) {
        previous.sa_sigaction(sig, info, context);
    } else {
        previous.sa_handler(sig);
    }
}

// The terminal as the host had it, on a fresh line, whether or not the
// terminal takes the bytes: colours and modes off first, as every other
// way out does; the attributes are set without waiting for output to drain.
void give_terminal_back() {
    if (armed) {
        const sig_atomic_t in_use = keyboard_off_in_use;
        const auto size = static_cast<std::size_t>(keyboard_off_size[in_use]);
        const bool taken =
            write_without_waiting(output_fd, render::colour_reset) &&
            write_without_waiting(output_fd, bracketed_paste_off) &&
            write_without_waiting(output_fd, std::string_view(keyboard_off[in_use], size));
        tcsetattr(0, TCSANOW, &host_attributes);
        if (taken) write_without_waiting(output_fd, "\r\n");
        armed = 0;
    }
}

// The process dies of `sig` as it would have without a prompt, but leaves
// the terminal as the host had it.
void die_of(int sig) {
    give_terminal_back();
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigaction(sig, &default_action, nullptr);
    // Blocked while this handler runs: delivered, and fatal, once it returns.
    static_cast<void>(raise(sig));  // fails only for an invalid signal number
}

void on_signal(int sig, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    const Slot& slot = slots[static_cast<std::size_t>(sig)];
    if (slot.fatal) {
        die_of(sig);
    } else {
        if (slot.restore_first) give_terminal_back();
        if (slot.chain) call_previous(slot.previous, sig, info, context);
        if (slot.host_event) post(host_byte);
        if (slot.event != 0) post(slot.event);
    }
    errno = saved_errno;
}

bool is_function(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) ||
           (action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN);
}

// What the prompt does with `sig`, given the host's action for it. Signals
// the host handles stay the host's: its handler runs, and the loop hears of
// it. Of the rest, only those whose default would wreck the terminal, and
// the two the loop must see, are taken over.
Slot slot_for(int sig, const struct sigaction& previous) {
    Slot slot;
    slot.previous = previous;
    if (is_function(previous)) {
        slot.chain = slot.host_event = true;
        slot.restore_first = is_crash(sig);
    } else if (previous.sa_handler == SIG_DFL && ends_the_process(sig)) {
        slot.fatal = true;
    } else if (previous.sa_handler == SIG_DFL && sig == SIGTSTP) {
        slot.event = stop_byte;
    }
    // The window size and a continue matter to the loop whatever the host does.
    if (sig == SIGWINCH) slot.event = resized_byte;
    if (sig == SIGCONT) slot.event = continued_byte;
    return slot;
}

bool ours(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) && action.sa_sigaction == on_signal;
}

void install(int sig) {
    struct sigaction previous {};
    if (sigaction(sig, nullptr, &previous) != 0 || ours(previous)) return;
    Slot slot = slot_for(sig, previous);
    if (!slot.fatal && !slot.chain && slot.event == 0) return;
    struct sigaction action {};
    action.sa_sigaction = on_signal;
    if (slot.chain) {
        action.sa_mask = previous.sa_mask;
        action.sa_flags = SA_SIGINFO | (previous.sa_flags & (SA_RESTART | SA_ONSTACK));
    } else {
        sigemptyset(&action.sa_mask);
        // On the host's alternate stack where it has one: a stack overflow
        // still gives the terminal back.
        action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
    }
    slot.installed = true;
    slots[static_cast<std::size_t>(sig)] = slot;
    sigaction(sig, &action, nullptr);
}

// Puts the host's action back, unless the host has replaced ours meanwhile.
void uninstall(int sig) {
    Slot& slot = slots[static_cast<std::size_t>(sig)];
    if (!slot.installed) return;
    struct sigaction current {};
    if (sigaction(sig, nullptr, &current) == 0 && ours(current)) {
        sigaction(sig, &slot.previous, nullptr);
    }
    slot.installed = false;
}

}  // namespace

bool write_without_waiting(int fd, std::string_view bytes) {
    const char* data = bytes.data();
    std::size_t size = bytes.size();
    while (size > 0) {
        // The poll keeps a blocking descriptor (where the terminal could not
        // be opened non-blocking) from waiting, but for a write larger than
        // the room left.
        struct pollfd p {fd, POLLOUT, 0};
        if (poll(&p, 1, 0) != 1 || !(p.revents & POLLOUT)) return false;
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void wake_prompt() {
    open_pipe_once();
    post(woken_byte);
}

void request_signal_check() {
    if (pipe_fds[1] >= 0) post(host_byte);
}

PromptSignals::PromptSignals() {
    open_pipe_once();
    take();  // what a previous prompt's late handlers left behind
    for_each_managed(install);
}

PromptSignals::~PromptSignals() {
    for_each_managed(uninstall);
    armed = 0;
}

void PromptSignals::arm(const struct termios& attributes, int fd) {
    armed = 0;
    set_keyboard_off({});
    host_attributes = attributes;
    output_fd = fd;
    armed = 1;
}

void PromptSignals::set_keyboard_off(std::string_view bytes) {
    const sig_atomic_t spare = 1 - keyboard_off_in_use;
    const std::size_t size = std::min(bytes.size(), sizeof keyboard_off[spare]);
    std::copy_n(bytes.data(), size, keyboard_off[spare]);
    keyboard_off_size[spare] = static_cast<sig_atomic_t>(size);
    keyboard_off_in_use = spare;
}

int PromptSignals::fd() const { return pipe_fds[0]; }

SignalEvents PromptSignals::take() {
    SignalEvents events;
    char bytes[64];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], bytes, sizeof bytes)) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
            switch (bytes[i]) {
                case resized_byte: events.resized = true; break;
                case stop_byte: events.stop = true; break;
                case continued_byte:
                    events.stop = false;
                    events.continued = true;
                    break;
                case host_byte: events.host = true; break;
                case woken_byte: events.woken = true; break;
                default: break;
            }
        }
    }
    return events;
}

void PromptSignals::stop_process(bool whole_job) {
    struct sigaction ours_action {};
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigaction(SIGTSTP, &default_action, &ours_action);
    sigset_t tstp;
    sigemptyset(&tstp);
    sigaddset(&tstp, SIGTSTP);
    sigset_t before;
    pthread_sigmask(SIG_UNBLOCK, &tstp, &before);
    // The process stops here until continued.
    static_cast<void>(whole_job ? kill(0, SIGTSTP) : raise(SIGTSTP));
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    sigaction(SIGTSTP, &ours_action, nullptr);
}

}  // namespace input

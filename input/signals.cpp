// The prompt's signal handlers. Everything a handler touches is set up
// before the handler is installed, and a handler only makes
// async-signal-safe calls: tcsetattr, write, sigaction, raise.
#include "input/signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <mutex>

#include "input/terminal.h"

namespace input {

namespace {

// The signals a prompt may take over, each only in the cases below.
constexpr std::array<int, 16> managed = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM, SIGUSR1,   SIGUSR2,
                                         SIGALRM, SIGCHLD, SIGCONT, SIGTSTP, SIGWINCH,  SIGURG,
                                         SIGIO,   SIGXCPU, SIGPWR,  SIGVTALRM};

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
    bool chain = false;      // the host's handler runs first
    char event = 0;          // written to the pipe, 0 for none
    bool host_event = false; // also tell the loop that the host has a signal
};

std::array<Slot, NSIG> slots;
int pipe_fds[2] = {-1, -1};
struct termios host_attributes {};
int output_fd = 1;
volatile sig_atomic_t armed = 0;

void open_pipe_once() {
    // Kept open for the whole process: a handler still running on another
    // thread when a prompt ends must never write into a reused descriptor.
    static std::once_flag flag;
    std::call_once(flag, [] {
        if (pipe2(pipe_fds, O_NONBLOCK | O_CLOEXEC) != 0) throw_errno("pipe");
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

// The process dies of `sig` as it would have without a prompt, but leaves
// the terminal as the host had it, on a fresh line.
void die_of(int sig) {
    if (armed) {
        // Colours and bracketed paste off first, as every other way out does.
        constexpr char modes_off[] = "\x1b[0m\x1b[?2004l";
        [[maybe_unused]] const ssize_t m = ::write(output_fd, modes_off, sizeof modes_off - 1);
        tcsetattr(0, TCSANOW, &host_attributes);
        [[maybe_unused]] const ssize_t n = ::write(output_fd, "\r\n", 2);
    }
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
    } else if (previous.sa_handler == SIG_DFL &&
               (sig == SIGTERM || sig == SIGHUP || sig == SIGQUIT)) {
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
        action.sa_flags = SA_SIGINFO | SA_RESTART;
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

void wake_prompt() {
    open_pipe_once();
    post(woken_byte);
}

PromptSignals::PromptSignals() {
    open_pipe_once();
    take();  // what a previous prompt's late handlers left behind
    for (int sig : managed) install(sig);
}

PromptSignals::~PromptSignals() {
    for (int sig : managed) uninstall(sig);
    armed = 0;
}

void PromptSignals::arm(const struct termios& attributes, int fd) {
    armed = 0;
    host_attributes = attributes;
    output_fd = fd;
    armed = 1;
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

void PromptSignals::stop_process() {
    struct sigaction ours_action {};
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigaction(SIGTSTP, &default_action, &ours_action);
    sigset_t tstp;
    sigemptyset(&tstp);
    sigaddset(&tstp, SIGTSTP);
    sigset_t before;
    pthread_sigmask(SIG_UNBLOCK, &tstp, &before);
    static_cast<void>(raise(SIGTSTP));  // the process stops here until continued
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    sigaction(SIGTSTP, &ours_action, nullptr);
}

}  // namespace input

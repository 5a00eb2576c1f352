#include "clipboard/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <thread>
#include <utility>

namespace clipboard {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int not_started = -1;
constexpr int cannot_execute = 127;

// Owns one file descriptor and closes it when the scope ends.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_;
};

// Close-on-exec, so that no tool started meanwhile from another thread
// inherits an end it was not given and keeps it open in the background.
struct Pipe {
    Descriptor read_end;
    Descriptor write_end;
};

bool open_pipe(Pipe& pipe) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return false;
    }
    pipe.read_end.reset(ends[0]);
    pipe.write_end.reset(ends[1]);
    return true;
}

// Only our own end: the tool's end keeps blocking reads.
bool make_nonblocking(const Descriptor& fd) {
    const int flags = fcntl(fd.get(), F_GETFL);
    return flags >= 0 && fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) == 0;
}

// Invalid when /dev/null cannot be opened; the tool then keeps the
// inherited stream.
Descriptor open_dev_null() {
    int fd;
    do {
        fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return Descriptor(fd);
}

// Everything the child needs between clone and exec, prepared by the parent.
struct Launch {
    explicit Launch(ArgumentList arguments) : argv(arguments) {}

    void redirect(const Descriptor& from, int target) {
        if (from.valid()) {
            moves[count++] = {from.get(), target};
        }
    }

    struct Move {
        int from;
        int target;
    };
    ArgumentList argv;
    Move moves[3] = {};
    int count = 0;
    sigset_t mask{};  // the caller's, for the tool
};

// The child runs on a small stack of its own until exec, where no
// sanitizer bookkeeping may run: it would take that stack for the caller's.
#define KIRV_CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined")))

// ThreadSanitizer cannot follow a child that shares the caller's memory:
// under it the tool's child gets a copy, as after fork.
#if defined(__SANITIZE_THREAD__)
constexpr int shared_memory_flags = 0;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr int shared_memory_flags = 0;
#else
constexpr int shared_memory_flags = CLONE_VM | CLONE_VFORK;
#endif
#else
constexpr int shared_memory_flags = CLONE_VM | CLONE_VFORK;
#endif

KIRV_CHILD_CODE bool runs_a_handler(const struct sigaction& action) {
    return action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
}

// The child shares the host's memory until exec, so no host handler may run
// in it. SIGCHLD goes back to its default: a tool that waits for children of
// its own must not inherit a host's choice to ignore them.
KIRV_CHILD_CODE void reset_signals_for_tool() {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction current {};
        if (sigaction(sig, nullptr, &current) == 0 &&
            (sig == SIGCHLD || runs_a_handler(current))) {
            sigaction(sig, &fallback, nullptr);
        }
    }
}

// Runs in the child: only descriptor and signal calls, exec and _exit.
KIRV_CHILD_CODE int become_tool(void* data) {
    const Launch& launch = *static_cast<const Launch*>(data);
    for (int i = 0; i < launch.count; ++i) {
        const Launch::Move move = launch.moves[i];
        // A descriptor already in place only loses its close-on-exec flag.
        const bool moved = move.from == move.target ? fcntl(move.target, F_SETFD, 0) == 0
                                                    : dup2(move.from, move.target) >= 0;
        if (!moved) {
            _exit(cannot_execute);
        }
    }
    reset_signals_for_tool();
    sigprocmask(SIG_SETMASK, &launch.mask, nullptr);
    execvp(launch.argv[0], const_cast<char* const*>(launch.argv));
    _exit(cannot_execute);
}

// True once fd is ready for events; false when the deadline passed first or
// polling failed.
bool ready_before(const Descriptor& fd, short events, Clock::time_point deadline) {
    while (true) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd entry{fd.get(), events, 0};
        const int got = poll(&entry, 1, static_cast<int>(left.count()));
        if (got > 0) {
            return true;
        }
        if (got < 0 && errno != EINTR) {
            return false;
        }
    }
}

// The exit information the kernel keeps for a pidfd once its process has
// been reaped, whoever reaped it (Linux 6.15): the first, stable part of
// struct pidfd_info.
struct PidfdInfo {
    std::uint64_t mask;
    std::uint64_t cgroupid;
    std::uint32_t ids[11];
    std::int32_t exit_code;
};
static_assert(sizeof(PidfdInfo) == 64, "the kernel's first pidfd_info layout");
constexpr unsigned long pidfd_get_info = _IOWR(0xFF, 11, PidfdInfo);
constexpr std::uint64_t pidfd_info_exit = 1u << 3;

// The exit status, or -1 after a signal.
int status_of(bool exited, int code) { return exited ? code : -1; }

// A started tool. Its pidfd, where the kernel gives one, still tells the exit
// status after the kernel reaped the process for a host that ignores
// SIGCHLD, or after a host reaped it by waiting for any child.
class Child {
public:
    // Starts the tool; false when nothing could be started. The child shares
    // our memory and this thread waits until it has exec'd, as posix_spawn
    // does, so the cost does not grow with the host's memory.
    bool start(Launch& launch) {
        constexpr std::size_t stack_size = std::size_t{64} * 1024;
        void* stack = mmap(nullptr, stack_size, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (stack == MAP_FAILED) {
            return false;
        }
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &launch.mask);
        int pidfd = -1;
        pid_ = clone(become_tool, static_cast<char*>(stack) + stack_size,
                     shared_memory_flags | CLONE_PIDFD | SIGCHLD, &launch, &pidfd);
        pthread_sigmask(SIG_SETMASK, &launch.mask, nullptr);
        munmap(stack, stack_size);
        pidfd_.reset(pidfd);
        return pid_ > 0;
    }

    // Reaps the child, or kills it at the deadline.
    int finish(Clock::time_point deadline) {
        auto pause = std::chrono::microseconds(50);
        while (true) {
            siginfo_t info{};
            if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG) == 0) {
                if (info.si_pid != 0) {
                    return status_of(info.si_code == CLD_EXITED, info.si_status);
                }
            } else if (errno == ECHILD) {
                return status_after_reaping();
            } else if (errno != EINTR) {
                return -1;
            }
            const auto now = Clock::now();
            if (now >= deadline) {
                return stop();
            }
            pause_until_exit(std::min<Clock::duration>(pause, deadline - now));
            pause = std::min(pause * 2, std::chrono::microseconds(1000));
        }
    }

    // Kills the child by its own id alone, so that a selection owner it left
    // in the background lives on, and reaps it. The run has failed: -1.
    int stop() {
        kill(pid_, SIGKILL);
        siginfo_t info{};
        while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED) != 0 && errno == EINTR) {
        }
        return -1;
    }

private:
    // Waits at most length, ending early when the child ends if its pidfd
    // tells; pauses are short at first, since most tools are gone at once.
    void pause_until_exit(Clock::duration length) const {
        if (pidfd_.valid()) {
            ready_before(pidfd_, POLLIN, Clock::now() + length);
        } else {
            std::this_thread::sleep_for(length);
        }
    }

    // -1 when the kernel keeps no exit status for a reaped child. Someone
    // else's wait may still be reaping it, and the kernel records the status
    // only at the end of that: a few short retries cover the gap.
    int status_after_reaping() const {
        for (int attempt = 0; pidfd_.valid() && attempt < 20; ++attempt) {
            PidfdInfo info{};
            info.mask = pidfd_info_exit;
            if (ioctl(pidfd_.get(), pidfd_get_info, &info) == 0 &&
                (info.mask & pidfd_info_exit) != 0) {
                return status_of(WIFEXITED(info.exit_code), WEXITSTATUS(info.exit_code));
            }
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        return -1;
    }

    pid_t pid_ = -1;
    Descriptor pidfd_;
};

// Blocks SIGPIPE in this thread for its lifetime, so that writing to a tool
// that has gone cannot kill a host that does not ignore the signal.
class BrokenPipeGuard {
public:
    BrokenPipeGuard() {
        sigemptyset(&pipe_signal_);
        sigaddset(&pipe_signal_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal_, &saved_mask_);
        sigset_t pending;
        already_pending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    }
    ~BrokenPipeGuard() { pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr); }
    BrokenPipeGuard(const BrokenPipeGuard&) = delete;
    BrokenPipeGuard& operator=(const BrokenPipeGuard&) = delete;

    // Takes back the signal our own failed write raised, leaving one that
    // was pending before untouched.
    void consume_raised() {
        if (already_pending_) {
            return;
        }
        const timespec no_wait{};
        while (sigtimedwait(&pipe_signal_, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }

private:
    sigset_t pipe_signal_;
    sigset_t saved_mask_;
    bool already_pending_ = false;
};

// Stops at the first failure: a tool that exits early simply gets less.
// fd is non-blocking, so a tool that stops reading cannot hold us past the
// deadline; false when the deadline came first.
bool write_all(const Descriptor& fd, std::string_view text, Clock::time_point deadline) {
    if (text.empty()) {
        return true;
    }
    BrokenPipeGuard guard;
    while (!text.empty()) {
        const ssize_t written = write(fd.get(), text.data(), text.size());
        if (written > 0) {
            text.remove_prefix(static_cast<std::size_t>(written));
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else if (written < 0 && errno == EAGAIN) {
            if (!ready_before(fd, POLLOUT, deadline)) {
                return false;
            }
        } else {
            if (written < 0 && errno == EPIPE) {
                guard.consume_raised();
            }
            return true;
        }
    }
    return true;
}

// Up to the end of output or an error; false when the deadline came first
// (a process left in the background may hold the output open).
bool read_all(const Descriptor& fd, std::string& output, Clock::time_point deadline) {
    char chunk[4096];
    while (ready_before(fd, POLLIN, deadline)) {
        const ssize_t got = read(fd.get(), chunk, sizeof chunk);
        if (got > 0) {
            output.append(chunk, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            return true;
        }
    }
    return false;
}

bool startable(ArgumentList argv) { return argv != nullptr && argv[0] != nullptr; }

}  // namespace

int run_with_input(ArgumentList argv, std::string_view text, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    Pipe pipe;
    if (!startable(argv) || !open_pipe(pipe) || !make_nonblocking(pipe.write_end)) {
        return not_started;
    }
    const Descriptor dev_null = open_dev_null();
    Launch launch(argv);
    launch.redirect(pipe.read_end, STDIN_FILENO);
    launch.redirect(dev_null, STDOUT_FILENO);
    launch.redirect(dev_null, STDERR_FILENO);
    Child child;
    if (!child.start(launch)) {
        return not_started;
    }
    pipe.read_end.reset();
    const bool written = write_all(pipe.write_end, text, deadline);
    pipe.write_end.reset();
    return written ? child.finish(deadline) : child.stop();
}

CommandResult run_capture(ArgumentList argv, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    CommandResult result;
    Pipe pipe;
    if (!startable(argv) || !open_pipe(pipe)) {
        return result;
    }
    Descriptor dev_null = open_dev_null();
    Launch launch(argv);
    launch.redirect(pipe.write_end, STDOUT_FILENO);
    launch.redirect(dev_null, STDERR_FILENO);
    Child child;
    if (!child.start(launch)) {
        return result;
    }
    pipe.write_end.reset();
    dev_null.reset();
    const bool whole = read_all(pipe.read_end, result.output, deadline);
    pipe.read_end.reset();
    result.status = whole ? child.finish(deadline) : child.stop();
    return result;
}

std::string capture_output(ArgumentList argv) {
    CommandResult result = run_capture(argv);
    return result.status == 0 ? std::move(result.output) : std::string();
}

}  // namespace clipboard

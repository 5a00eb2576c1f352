#include "clipboard/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include "clipboard/child.h"
#include "clipboard/environment.h"

namespace clipboard {

namespace {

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
// inherits a descriptor it was not given and keeps it open in the
// background; above 2, so that putting it in place of 0, 1 or 2 is always
// a move (a host may have closed its standard streams).
int above_standard_streams(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) {
        return fd;
    }
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(fd);
    return moved;
}

struct Pipe {
    Descriptor read_end;
    Descriptor write_end;
};

bool open_pipe(Pipe& pipe) {
    int ends[2];
#if defined(__linux__)
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return false;
    }
#else
    // No pipe2 here: another thread's spawn may see the ends for an instant.
    if (::pipe(ends) != 0) {
        return false;
    }
    fcntl(ends[0], F_SETFD, FD_CLOEXEC);
    fcntl(ends[1], F_SETFD, FD_CLOEXEC);
#endif
    pipe.read_end.reset(above_standard_streams(ends[0]));
    pipe.write_end.reset(above_standard_streams(ends[1]));
    return pipe.read_end.valid() && pipe.write_end.valid();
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
        fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return Descriptor(above_standard_streams(fd));
}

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
        // sigwait: the one way to take a pending signal on every platform.
        sigset_t pending;
        if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
            int taken = 0;
            static_cast<void>(sigwait(&pipe_signal_, &taken));
        }
    }

private:
    sigset_t pipe_signal_;
    sigset_t saved_mask_;
    bool already_pending_ = false;
};

// Stops at the first failure: a tool that exits early simply gets less.
// fd is non-blocking, so a tool that stops reading cannot hold us past the
// bound; false when the bound came first.
bool write_all(const Descriptor& fd, std::string_view text, Budget& budget, int stop_fd) {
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
            if (!ready_before(fd.get(), POLLOUT, budget, stop_fd)) {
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

// Up to the end of output or an error; false when a bound came first (a
// process left in the background may hold the output open), or the output
// passed its limit (too_large then says so).
bool read_all(const Descriptor& fd, CommandResult& result, Budget& budget,
              const RunBounds& bounds) {
    TextPieces& output = result.output;
    while (ready_before(fd.get(), POLLIN, budget, bounds.stop_fd)) {
        // One byte past the limit, to tell an output of just the limit apart.
        const TextPieces::Room room = output.room();
        const std::size_t left = bounds.output_limit - output.size();
        const std::size_t wanted = left < room.size ? left + 1 : room.size;
        const ssize_t got = read(fd.get(), room.data, wanted);
        if (got > 0) {
            output.grow(static_cast<std::size_t>(got));
            if (output.size() > bounds.output_limit) {
                result.too_large = true;
                output.clear();
                return false;
            }
        } else if (got == 0 || errno != EINTR) {
            return true;
        }
    }
    return false;
}

// One run: the tool found on the tool environment's PATH and started, or
// the reason it could not be.
class Run {
public:
    explicit Run(ArgumentList argv) : argv_(argv) {}

    bool startable() const { return argv_ != nullptr && argv_[0] != nullptr; }

    // False when nothing runs; result then says why.
    bool start(Launch launch, CommandResult& result) {
        const std::shared_ptr<const Environment> environment = tool_environment();
        const Located found = locate_in_search_path(environment->get("PATH"), argv_[0]);
        if (!found.file.empty()) {
            launch.file = found.file.c_str();
            launch.argv = argv_;
            launch.envp = environment->entries();
            if (child_.start(launch)) {
                return true;
            }
        }
        result.exec_error = found.file.empty() ? found.error : child_.exec_error();
        result.start_error = found.file.empty() ? 0 : child_.start_error();
        result.status = result.exec_error != 0 ? cannot_execute : -1;
        return false;
    }

    Child& child() { return child_; }

private:
    ArgumentList argv_;
    Child child_;
};

// Gives the caller back its errno: the tool's process shares the caller's
// memory, its thread-local errno included, until it has exec'd.
class ErrnoKept {
public:
    ErrnoKept() : saved_(errno) {}
    ~ErrnoKept() { errno = saved_; }
    ErrnoKept(const ErrnoKept&) = delete;
    ErrnoKept& operator=(const ErrnoKept&) = delete;

private:
    int saved_;
};

// How a run that did not end by itself ended: killed at the time limit
// when no stop was asked for.
void note_bound(CommandResult& result, Budget& budget, const RunBounds& bounds) {
    result.timed_out = !result.too_large && result.status == -1 && budget.spent() &&
                       !stop_requested(bounds.stop_fd);
}

}  // namespace

bool Budget::spent() {
    const Clock::time_point now = Clock::now();
    left_ -= std::min<Clock::duration>(now - last_, 2 * slice);
    last_ = now;
    return left_ <= Clock::duration::zero();
}

int Budget::next_wait_ms(std::chrono::milliseconds at_most) const {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(left_);
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(
        1, std::min(left, at_most).count()));
}

bool ready_before(int fd, short events, Budget& budget, int stop_fd,
                  std::chrono::milliseconds at_most) {
    while (true) {
        if (budget.spent()) {
            return false;
        }
        pollfd entries[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
        const int got = poll(entries, 2, budget.next_wait_ms(at_most));
        if (got > 0) {
            if (entries[1].revents != 0) {
                return false;
            }
            return true;
        }
        if (got < 0 && errno != EINTR) {
            return false;
        }
        if (fd < 0) {
            return true;
        }
    }
}

bool stop_requested(int stop_fd) {
    pollfd entry{stop_fd, POLLIN, 0};
    return stop_fd >= 0 && poll(&entry, 1, 0) > 0;
}

int status_of(int code, int status) { return code == CLD_EXITED ? status : -1; }

int signal_of(int code, int status) {
    return code == CLD_KILLED || code == CLD_DUMPED ? status : 0;
}

CommandResult run_with_input(ArgumentList argv, std::string_view text, RunBounds bounds) {
    const ErrnoKept errno_kept;
    Budget budget(bounds.limit);
    CommandResult result;
    Run run(argv);
    Pipe pipe;
    if (!run.startable() || !open_pipe(pipe) || !make_nonblocking(pipe.write_end)) {
        return result;
    }
    const Descriptor dev_null = open_dev_null();
    Launch launch;
    launch.stdin_fd = pipe.read_end.get();
    launch.stdout_fd = launch.stderr_fd = dev_null.get();
    if (!run.start(launch, result)) {
        return result;
    }
    pipe.read_end.reset();
    const bool written = write_all(pipe.write_end, text, budget, bounds.stop_fd);
    pipe.write_end.reset();
    result.status = written ? run.child().finish(budget, bounds.stop_fd) : run.child().stop();
    result.end_signal = run.child().end_signal();
    note_bound(result, budget, bounds);
    return result;
}

CommandResult run_capture(ArgumentList argv, RunBounds bounds) {
    const ErrnoKept errno_kept;
    Budget budget(bounds.limit);
    CommandResult result;
    Run run(argv);
    Pipe pipe;
    if (!run.startable() || !open_pipe(pipe)) {
        return result;
    }
    Descriptor dev_null = open_dev_null();
    Launch launch;
    launch.stdin_fd = launch.stderr_fd = dev_null.get();
    launch.stdout_fd = pipe.write_end.get();
    if (!run.start(launch, result)) {
        return result;
    }
    pipe.write_end.reset();
    dev_null.reset();
    const bool whole = read_all(pipe.read_end, result, budget, bounds);
    pipe.read_end.reset();
    result.status = whole ? run.child().finish(budget, bounds.stop_fd) : run.child().stop();
    result.end_signal = run.child().end_signal();
    note_bound(result, budget, bounds);
    return result;
}

}  // namespace clipboard

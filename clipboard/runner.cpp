#include "clipboard/runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>

extern char** environ;

namespace clipboard {

namespace {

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

// Invalid when /dev/null cannot be opened; the tool then keeps the
// inherited stream.
Descriptor open_dev_null() {
    int fd;
    do {
        fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return Descriptor(fd);
}

// The standard descriptors a child gets in place of the inherited ones.
class Redirections {
public:
    Redirections() { ready_ = posix_spawn_file_actions_init(&actions_) == 0; }
    ~Redirections() {
        if (ready_) {
            posix_spawn_file_actions_destroy(&actions_);
        }
    }
    Redirections(const Redirections&) = delete;
    Redirections& operator=(const Redirections&) = delete;

    void redirect(const Descriptor& from, int target) {
        if (ready_ && from.valid()) {
            ready_ = posix_spawn_file_actions_adddup2(&actions_, from.get(), target) == 0;
        }
    }
    bool ready() const { return ready_; }
    const posix_spawn_file_actions_t* actions() const { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
    bool ready_;
};

struct Spawned {
    pid_t pid = -1;
    int failure = not_started;  // the run's result when pid is -1
};

// The C library reports a failed exec as an error of the spawn itself;
// only a failed clone means that nothing was started at all.
int failure_of_spawn(int error) {
    return error == EAGAIN || error == ENOMEM || error == ENOSPC ? not_started : cannot_execute;
}

// Starts the tool without copying the address space, so the cost does not
// grow with the host's memory.
Spawned spawn(ArgumentList argv, const Redirections& redirections) {
    Spawned spawned;
    if (!redirections.ready()) {
        return spawned;
    }
    const int error = posix_spawnp(&spawned.pid, argv[0], redirections.actions(), nullptr,
                                   const_cast<char* const*>(argv), environ);
    if (error != 0) {
        spawned.pid = -1;
        spawned.failure = failure_of_spawn(error);
    }
    return spawned;
}

// The exit status of that child, or -1 after a signal or a failed wait.
int wait_for(pid_t pid) {
    int status = 0;
    pid_t waited;
    do {
        waited = waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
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
void write_all(const Descriptor& fd, std::string_view text) {
    if (text.empty()) {
        return;
    }
    BrokenPipeGuard guard;
    while (!text.empty()) {
        const ssize_t written = write(fd.get(), text.data(), text.size());
        if (written > 0) {
            text.remove_prefix(static_cast<std::size_t>(written));
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else {
            if (written < 0 && errno == EPIPE) {
                guard.consume_raised();
            }
            return;
        }
    }
}

void read_all(const Descriptor& fd, std::string& output) {
    char chunk[4096];
    while (true) {
        const ssize_t got = read(fd.get(), chunk, sizeof chunk);
        if (got > 0) {
            output.append(chunk, static_cast<std::size_t>(got));
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            return;
        }
    }
}

bool startable(ArgumentList argv) { return argv != nullptr && argv[0] != nullptr; }

}  // namespace

int run_with_input(ArgumentList argv, std::string_view text) {
    Pipe pipe;
    if (!startable(argv) || !open_pipe(pipe)) {
        return not_started;
    }
    const Descriptor dev_null = open_dev_null();
    Redirections redirections;
    redirections.redirect(pipe.read_end, STDIN_FILENO);
    redirections.redirect(dev_null, STDOUT_FILENO);
    redirections.redirect(dev_null, STDERR_FILENO);
    const Spawned child = spawn(argv, redirections);
    if (child.pid < 0) {
        return child.failure;
    }
    pipe.read_end.reset();
    write_all(pipe.write_end, text);
    pipe.write_end.reset();
    return wait_for(child.pid);
}

CommandResult run_capture(ArgumentList argv) {
    CommandResult result;
    Pipe pipe;
    if (!startable(argv) || !open_pipe(pipe)) {
        return result;
    }
    Descriptor dev_null = open_dev_null();
    Redirections redirections;
    redirections.redirect(pipe.write_end, STDOUT_FILENO);
    redirections.redirect(dev_null, STDERR_FILENO);
    const Spawned child = spawn(argv, redirections);
    if (child.pid < 0) {
        result.status = child.failure;
        return result;
    }
    pipe.write_end.reset();
    dev_null.reset();
    read_all(pipe.read_end, result.output);
    pipe.read_end.reset();
    result.status = wait_for(child.pid);
    return result;
}

std::string capture_output(ArgumentList argv) {
    CommandResult result = run_capture(argv);
    return result.status == 0 ? std::move(result.output) : std::string();
}

}  // namespace clipboard

// The Linux tool process: started by clone sharing our memory, as
// posix_spawn does, and known by its pidfd, which names it even after a
// host reaped it (a host that ignores SIGCHLD, or waits for any child).
#if !KIRV_PORTABLE

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <thread>

#include "clipboard/child.h"

#ifndef CLONE_PIDFD
#define CLONE_PIDFD 0x00001000
#endif
#ifndef P_PIDFD
#define P_PIDFD 3
#endif
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif

namespace clipboard {

namespace {

constexpr int cannot_execute = 127;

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

// What the child needs between clone and exec, prepared by the parent.
struct ChildSetup {
    const Launch* launch;
    sigset_t mask;   // the caller's, for the tool
    pid_t parent;    // to notice a parent that died before the child could care
    int error_fd;    // close-on-exec: the exec's errno if it fails, end of file if not
};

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

KIRV_CHILD_CODE bool place(int from, int target) { return from < 0 || dup2(from, target) >= 0; }

// Runs in the child: only descriptor, signal and process calls, exec, _exit.
// The tool dies with the thread that waits for it, so it never outlives the
// process; its own background children are not affected.
KIRV_CHILD_CODE int become_tool(void* data) {
    const ChildSetup& setup = *static_cast<const ChildSetup*>(data);
    const Launch& launch = *setup.launch;
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && getppid() == setup.parent &&
        place(launch.stdin_fd, STDIN_FILENO) && place(launch.stdout_fd, STDOUT_FILENO) &&
        place(launch.stderr_fd, STDERR_FILENO)) {
        reset_signals_for_tool();
        sigprocmask(SIG_SETMASK, &setup.mask, nullptr);
        execve(launch.file, const_cast<char* const*>(launch.argv), launch.envp);
    }
    const int error = errno == 0 ? ESRCH : errno;
    [[maybe_unused]] const ssize_t n = write(setup.error_fd, &error, sizeof error);
    _exit(cannot_execute);
}

// The errno the child sent before _exit, 0 after a successful exec.
int exec_error_from(int fd) {
    int error = 0;
    ssize_t got;
    do {
        got = read(fd, &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    return got == static_cast<ssize_t>(sizeof error) ? error : 0;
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

// -1 when the kernel keeps no exit status for a reaped child. Someone
// else's wait may still be reaping it, and the kernel records the status
// only at the end of that: a few short retries cover the gap.
int status_after_reaping(int pidfd) {
    for (int attempt = 0; pidfd >= 0 && attempt < 20; ++attempt) {
        PidfdInfo info{};
        info.mask = pidfd_info_exit;
        if (ioctl(pidfd, pidfd_get_info, &info) == 0 && (info.mask & pidfd_info_exit) != 0) {
            return WIFEXITED(info.exit_code) ? WEXITSTATUS(info.exit_code) : -1;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return -1;
}

}  // namespace

bool Child::start(const Launch& launch) {
    int error_pipe[2];
    if (pipe2(error_pipe, O_CLOEXEC) != 0) {
        return false;
    }
    constexpr std::size_t stack_size = std::size_t{64} * 1024;
    void* stack = mmap(nullptr, stack_size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) {
        close(error_pipe[0]);
        close(error_pipe[1]);
        return false;
    }
    ChildSetup setup{&launch, {}, getpid(), error_pipe[1]};
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &setup.mask);
    pid_ = clone(become_tool, static_cast<char*>(stack) + stack_size,
                 shared_memory_flags | CLONE_PIDFD | SIGCHLD, &setup, &pidfd_);
    pthread_sigmask(SIG_SETMASK, &setup.mask, nullptr);
    munmap(stack, stack_size);
    close(error_pipe[1]);
    if (pid_ > 0) {
        exec_error_ = exec_error_from(error_pipe[0]);
    }
    close(error_pipe[0]);
    if (pid_ > 0 && exec_error_ != 0) {
        stop();
    }
    return pid_ > 0 && exec_error_ == 0;
}

namespace {

// A pidfd wait where the kernel has one (Linux 5.4), else one by pid.
int wait_child(pid_t pid, int pidfd, siginfo_t& info, int options) {
    int got;
    do {
        got = pidfd >= 0 ? waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd),
                                  &info, options | __WALL)
                         : -1;
        if (got != 0 && (pidfd < 0 || errno == EINVAL)) {
            got = waitid(P_PID, static_cast<id_t>(pid), &info, options | __WALL);
        }
    } while (got != 0 && errno == EINTR);
    return got;
}

}  // namespace

int Child::finish(Clock::time_point deadline, int stop_fd) {
    auto pause = std::chrono::microseconds(50);
    while (true) {
        siginfo_t info{};
        if (wait_child(pid_, pidfd_, info, WEXITED | WNOHANG) != 0) {
            pid_ = -1;
            return errno == ECHILD ? status_after_reaping(pidfd_) : -1;
        }
        if (info.si_pid != 0) {
            pid_ = -1;
            return status_of(info.si_code, info.si_status);
        }
        const auto now = Clock::now();
        if (now >= deadline || stop_requested(stop_fd)) {
            return stop();
        }
        // The pidfd tells when the child ends; without one, pauses are short
        // at first, since most tools are gone at once.
        const Clock::time_point until =
            pidfd_ >= 0 ? deadline : std::min<Clock::time_point>(deadline, now + pause);
        pause = std::min(pause * 2, std::chrono::microseconds(1000));
        ready_before(pidfd_, POLLIN, until, stop_fd);
    }
}

int Child::stop() {
    if (pid_ <= 0) {
        return -1;
    }
    if (pidfd_ >= 0) {
        syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
    } else {
        kill(pid_, SIGKILL);
    }
    siginfo_t info{};
    wait_child(pid_, pidfd_, info, WEXITED);
    pid_ = -1;
    return -1;
}

Child::~Child() {
    stop();
    if (pidfd_ >= 0) {
        close(pidfd_);
    }
}

}  // namespace clipboard

#endif

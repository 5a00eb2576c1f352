// The Linux tool process. The kernel reaps a child by itself for a host
// that ignores SIGCHLD, and a host's wait for any child takes it, only when
// the child's exit signal is SIGCHLD, which every exec sets again. So the
// tool is not our child: a keeper is, with no exit signal, and starts the
// tool as its own child. The keeper shares our memory (as posix_spawn's
// child does, so the cost does not grow with the host's memory), never
// execs, makes only raw system calls, reports how the tool ended through a
// pipe and kills the tool when asked; we know the keeper by its pidfd, and
// the keeper knows the tool by its own. No pid that may have been reused is
// ever signalled or waited for, and the exit status is right on every
// kernel, whatever the host does with SIGCHLD.
#if !KIRV_PORTABLE

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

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
#ifndef SYS_close_range
#define SYS_close_range 436
#endif

namespace clipboard {

namespace {

constexpr int cannot_execute = 127;

// The keeper and the tool run on small stacks of their own, where no
// sanitizer bookkeeping may run: it would take them for the caller's.
#define KIRV_CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined")))

// ThreadSanitizer cannot follow a child that shares the caller's memory:
// under it the keeper and the tool get copies, as after fork.
#if defined(__SANITIZE_THREAD__)
constexpr int keeper_memory = 0;
constexpr int tool_memory = 0;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr int keeper_memory = 0;
constexpr int tool_memory = 0;
#else
constexpr int keeper_memory = CLONE_VM;
constexpr int tool_memory = CLONE_VM | CLONE_VFORK;
#endif
#else
constexpr int keeper_memory = CLONE_VM;
constexpr int tool_memory = CLONE_VM | CLONE_VFORK;
#endif

constexpr std::size_t stack_size = std::size_t{64} * 1024;

// What the keeper writes: once the tool has exec'd (or failed to), then
// how it ended.
struct Record {
    int exec_error;  // errno of a failed exec, else 0
    int code;        // the tool's siginfo si_code (CLD_EXITED...), 0 while it runs
    int status;      // its si_status
};

// What the keeper and the tool need, prepared by the parent.
struct Setup {
    const Launch* launch;
    sigset_t mask;       // the caller's, for the tool
    pid_t parent;        // to notice a parent that died before the keeper could care
    int report_fd;       // the keeper's records
    int control_fd;      // readable or hung up: kill the tool
    char* tool_stack;    // the top of the tool's stack
    pid_t keeper;        // set by the keeper, for the tool's own check
    int error_fd;        // the tool's: close-on-exec, the exec's errno if it fails
};

KIRV_CHILD_CODE long raw(long number, long a = 0, long b = 0, long c = 0, long d = 0,
                         long e = 0) {
    return syscall(number, a, b, c, d, e);
}

KIRV_CHILD_CODE bool runs_a_handler(const struct sigaction& action) {
    return action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
}

// No host handler may run in the tool before exec. SIGCHLD goes back to its
// default: a tool that waits for children of its own must not inherit a
// host's choice to ignore them.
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

KIRV_CHILD_CODE bool place(int from, int target) {
    return from < 0 || raw(SYS_dup3, from, target, 0) >= 0;
}

KIRV_CHILD_CODE void send(int fd, const Record& record) {
    raw(SYS_write, fd, reinterpret_cast<long>(&record), sizeof record);
}

// The tool, the keeper's child: it dies with the keeper, so it never
// outlives the process; its own background children are not affected.
KIRV_CHILD_CODE int become_tool(void* data) {
    const Setup& setup = *static_cast<const Setup*>(data);
    const Launch& launch = *setup.launch;
    if (raw(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL) == 0 && raw(SYS_getppid) == setup.keeper &&
        place(launch.stdin_fd, STDIN_FILENO) && place(launch.stdout_fd, STDOUT_FILENO) &&
        place(launch.stderr_fd, STDERR_FILENO)) {
        reset_signals_for_tool();
        raw(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&setup.mask), 0, NSIG / 8);
        raw(SYS_execve, reinterpret_cast<long>(launch.file), reinterpret_cast<long>(launch.argv),
            reinterpret_cast<long>(launch.envp));
    }
    const int error = errno == 0 ? ESRCH : errno;
    raw(SYS_write, setup.error_fd, reinterpret_cast<long>(&error), sizeof error);
    _exit(cannot_execute);
}

// Closes what the keeper inherited but the descriptors in keep (sorted,
// -1 entries ignored): it never execs, and must not hold a host's
// descriptor open while the tool runs.
KIRV_CHILD_CODE void close_all_but(int (&keep)[3]) {
    for (int i = 0; i < 3; ++i) {
        for (int j = i + 1; j < 3; ++j) {
            if (keep[j] < keep[i]) {
                const int t = keep[i];
                keep[i] = keep[j];
                keep[j] = t;
            }
        }
    }
    long from = 0;
    for (const int fd : keep) {
        if (fd >= from) {
            if (fd > from) raw(SYS_close_range, from, fd - 1, 0);
            from = fd + 1;
        }
    }
    raw(SYS_close_range, from, UINT_MAX, 0);
}

// The keeper: all signals stay blocked in it, so no host handler runs here.
KIRV_CHILD_CODE int keep_tool(void* data) {
    // A copy: the parent's stays only until the tool has exec'd.
    Setup setup = *static_cast<const Setup*>(data);
    Record record{ESRCH, 0, 0};
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    int error_pipe[2] = {-1, -1};
    if (raw(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL) != 0 || raw(SYS_getppid) != setup.parent ||
        sigaction(SIGCHLD, &fallback, nullptr) != 0 ||  // the tool is ours to reap
        raw(SYS_pipe2, reinterpret_cast<long>(error_pipe), O_CLOEXEC) != 0) {
        send(setup.report_fd, record);
        _exit(0);
    }
    setup.keeper = static_cast<pid_t>(raw(SYS_getpid));
    setup.error_fd = error_pipe[1];
    int tool_pidfd = -1;
    const pid_t tool = clone(become_tool, setup.tool_stack, tool_memory | CLONE_PIDFD | SIGCHLD,
                             &setup, &tool_pidfd);
    raw(SYS_close, error_pipe[1]);
    record.exec_error = 0;
    if (tool <= 0 || raw(SYS_read, error_pipe[0], reinterpret_cast<long>(&record.exec_error),
                         sizeof record.exec_error) > 0) {
        record.exec_error = tool <= 0 ? EAGAIN : record.exec_error;
    }
    raw(SYS_close, error_pipe[0]);
    send(setup.report_fd, record);
    if (tool <= 0) {
        _exit(0);
    }
    int keep[3] = {setup.report_fd, setup.control_fd, tool_pidfd};
    close_all_but(keep);
    // Until the tool ends, or we ask: without a pidfd, look every millisecond.
    const struct timespec tick = {0, 1000000};
    bool killed = false;
    while (true) {
        siginfo_t info{};
        if (raw(SYS_waitid, P_PID, tool, reinterpret_cast<long>(&info),
                WEXITED | (killed ? 0 : WNOHANG), 0) == 0 &&
            info.si_pid != 0) {
            record.code = info.si_code;
            record.status = info.si_status;
            send(setup.report_fd, record);
            _exit(0);
        }
        pollfd entries[2] = {{tool_pidfd, POLLIN, 0}, {setup.control_fd, POLLIN, 0}};
        raw(SYS_ppoll, reinterpret_cast<long>(entries), 2,
            tool_pidfd >= 0 ? 0 : reinterpret_cast<long>(&tick), 0, NSIG / 8);
        if (entries[1].revents != 0 && !killed) {
            // The tool is our child and unreaped: its pid is still its own.
            if (tool_pidfd < 0 || raw(SYS_pidfd_send_signal, tool_pidfd, SIGKILL) != 0) {
                raw(SYS_kill, tool, SIGKILL);
            }
            killed = true;
        }
    }
}

// Reads one record; false at the end of the pipe or on an error.
bool receive(int fd, Record& record) {
    ssize_t got;
    do {
        got = read(fd, &record, sizeof record);
    } while (got < 0 && errno == EINTR);
    return got == static_cast<ssize_t>(sizeof record);
}

}  // namespace

bool Child::start(const Launch& launch) {
    int report[2];
    int control[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        return false;
    }
    if (pipe2(control, O_CLOEXEC) != 0) {
        close(report[0]);
        close(report[1]);
        return false;
    }
    void* stacks = mmap(nullptr, 2 * stack_size, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stacks == MAP_FAILED) {
        for (const int fd : {report[0], report[1], control[0], control[1]}) {
            close(fd);
        }
        return false;
    }
    stacks_ = stacks;
    Setup setup{&launch, {}, getpid(), report[1], control[0],
                static_cast<char*>(stacks) + 2 * stack_size, 0, -1};
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &setup.mask);
    // No exit signal: see the top of this file.
    pid_ = clone(keep_tool, static_cast<char*>(stacks) + stack_size, keeper_memory | CLONE_PIDFD,
                 &setup, &pidfd_);
    pthread_sigmask(SIG_SETMASK, &setup.mask, nullptr);
    close(report[1]);
    close(control[0]);
    report_fd_ = report[0];
    control_fd_ = control[1];
    if (pid_ <= 0) {
        pid_ = -1;
        return false;
    }
    // The launch data stays ours until the tool has exec'd: that comes first.
    Record started{};
    if (!receive(report_fd_, started) || started.exec_error != 0) {
        exec_error_ = started.exec_error;
        stop();
        return false;
    }
    return true;
}

int Child::finish(Clock::time_point deadline, int stop_fd) {
    if (pid_ <= 0) {
        return -1;
    }
    while (!ready_before(report_fd_, POLLIN, deadline, stop_fd)) {
        if (Clock::now() >= deadline || stop_requested(stop_fd)) {
            return stop();
        }
    }
    Record ended{};
    const bool told = receive(report_fd_, ended);
    reap();
    return told ? status_of(ended.code, ended.status) : -1;
}

int Child::stop() {
    if (pid_ <= 0) {
        return -1;
    }
    // The keeper kills the tool, reaps it and ends.
    close(control_fd_);
    control_fd_ = -1;
    reap();
    return -1;
}

// A pidfd wait where the kernel has one (Linux 5.4), else one by pid: only
// we can reap the keeper, so until then its pid is its own.
void Child::reap() {
    siginfo_t info{};
    int got;
    do {
        got = pidfd_ >= 0 ? waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_),
                                   &info, WEXITED | __WALL)
                          : -1;
        if (got != 0 && (pidfd_ < 0 || errno == EINVAL)) {
            got = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | __WALL);
        }
    } while (got != 0 && errno == EINTR);
    pid_ = -1;
}

Child::~Child() {
    stop();
    for (const int fd : {pidfd_, report_fd_, control_fd_}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    if (stacks_ != nullptr) {
        munmap(stacks_, 2 * stack_size);
    }
}

}  // namespace clipboard

#endif

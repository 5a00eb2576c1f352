// The Linux tool process. The kernel reaps a child by itself for a host
// that ignores SIGCHLD, and a host's wait for any child takes it, only when
// the child's exit signal is SIGCHLD, which every exec sets again. So the
// tool is not our child: a keeper is, with no exit signal, and starts the
// tool as its own child. The keeper shares our memory (as posix_spawn's
// child does, so the cost does not grow with the host's memory), never
// execs, makes only raw system calls, reports how the tool ended through a
// pipe and kills the tool when asked; only the keeper can reap the tool, so
// the tool's pid stays the tool's until the keeper has seen it end. No pid
// that may have been reused is ever signalled or waited for, and the exit
// status is right on every kernel, whatever the host does with SIGCHLD.
//
// Older kernels and emulators lack some of the means; each is tried on
// first use and its absence kept for the process (see Facilities):
// - a clone that ignores or refuses CLONE_PIDFD (before 5.2): the keeper is
//   opened by pid (5.3), or reaped by pid, which only we can do;
// - a clone that refuses a shared-memory child without a thread flag, or
//   any exit signal but SIGCHLD (qemu-user): the keeper is a copy, as after
//   fork, and waits until we hold it by a pidfd before doing anything;
// - no pidfd for the tool (before 5.3): the tool's SIGCHLD wakes the keeper,
//   which also looks every 10 ms;
// - no close_range (before 5.9): what /proc/self/fd lists is closed, else
//   every descriptor below the limit.
#if !KIRV_PORTABLE

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>

#include "clipboard/child.h"

#ifndef CLONE_PIDFD
#define CLONE_PIDFD 0x00001000
#endif
#ifndef P_PIDFD
#define P_PIDFD 3
#endif
#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_close_range
#define SYS_close_range 436
#endif

namespace clipboard {

namespace {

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

// What the running kernel lacks, learnt on first use. Process-wide: the
// answer cannot change while the process runs, and each run would
// otherwise pay for a failed system call again. A keeper that shares our
// memory writes its findings here too.
struct Facilities {
    std::atomic<bool> clone_pidfd_missing{false};    // ignored or refused (before 5.2)
    std::atomic<bool> shared_keeper_refused{false};  // qemu-user's clone rules
    std::atomic<bool> pidfd_open_missing{false};     // before 5.3
    std::atomic<bool> pidfd_wait_missing{false};     // waitid(P_PIDFD), before 5.4
    std::atomic<bool> close_range_missing{false};    // before 5.9
};
Facilities facilities;

// What the keeper writes: once the tool has exec'd (or failed to), then
// how it ended.
struct Record {
    int exec_error;   // errno of a failed exec, else 0
    int start_error;  // errno of a tool process that could not be made, else 0
    int code;         // the tool's siginfo si_code (CLD_EXITED...), 0 while it runs
    int status;       // its si_status
};

// What the keeper and the tool need, prepared by the parent.
struct Setup {
    const Launch* launch;
    sigset_t mask;       // the caller's, for the tool
    pid_t parent;        // to notice a parent that died before the keeper could care
    int report_fd;       // the keeper's records
    int control_fd;      // a byte: we hold the keeper; readable again or hung up: kill the tool
    bool wait_until_held;  // a keeper with a SIGCHLD exit signal, which a host may reap
    char* tool_stack;    // the top of the tool's stack
    pid_t keeper;        // set by the keeper, for the tool's own check
    int error_fd;        // the tool's: close-on-exec, the exec's errno if it fails
};

// A system call that returns -errno and never writes errno: the keeper and
// the tool share the caller's thread-local storage, errno included.
#if defined(__x86_64__)
KIRV_CHILD_CODE long raw(long number, long a = 0, long b = 0, long c = 0, long d = 0,
                         long e = 0) {
    long result;
    register long r10 __asm__("r10") = d;
    register long r8 __asm__("r8") = e;
    __asm__ volatile("syscall"
                     : "=a"(result)
                     : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8)
                     : "rcx", "r11", "memory");
    return result;
}
#elif defined(__aarch64__)
KIRV_CHILD_CODE long raw(long number, long a = 0, long b = 0, long c = 0, long d = 0,
                         long e = 0) {
    register long x8 __asm__("x8") = number;
    register long x0 __asm__("x0") = a;
    register long x1 __asm__("x1") = b;
    register long x2 __asm__("x2") = c;
    register long x3 __asm__("x3") = d;
    register long x4 __asm__("x4") = e;
    __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4) : "memory");
    return x0;
}
#else
// Elsewhere through the C library, whose errno the caller gets back at the
// end of each run.
KIRV_CHILD_CODE long raw(long number, long a = 0, long b = 0, long c = 0, long d = 0,
                         long e = 0) {
    const long result = syscall(number, a, b, c, d, e);
    return result == -1 ? -errno : result;
}
#endif

template <typename T>
long arg(T* pointer) {
    return reinterpret_cast<long>(pointer);
}

// The kernel's own sigaction layout (x86-64 and arm64 alike).
struct KernelAction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    std::uint64_t mask;
};
constexpr long kernel_mask_size = sizeof(std::uint64_t);

KIRV_CHILD_CODE bool set_default_action(int sig) {
    KernelAction fallback{};
    fallback.handler = SIG_DFL;
    return raw(SYS_rt_sigaction, sig, arg(&fallback), 0, kernel_mask_size) == 0;
}

// No host handler may run in the tool before exec. SIGCHLD goes back to its
// default: a tool that waits for children of its own must not inherit a
// host's choice to ignore them.
KIRV_CHILD_CODE void reset_signals_for_tool() {
    for (int sig = 1; sig <= 64; ++sig) {
        KernelAction current{};
        if (raw(SYS_rt_sigaction, sig, 0, arg(&current), kernel_mask_size) == 0 &&
            (sig == SIGCHLD || (current.handler != SIG_DFL && current.handler != SIG_IGN))) {
            set_default_action(sig);
        }
    }
}

KIRV_CHILD_CODE long place(int from, int target) {
    return from < 0 ? 0 : raw(SYS_dup3, from, target, 0);
}

KIRV_CHILD_CODE void send(int fd, const Record& record) {
    raw(SYS_write, fd, arg(&record), sizeof record);
}

[[noreturn]] KIRV_CHILD_CODE void leave(int status) {
    while (true) {
        raw(SYS_exit_group, status);
    }
}

// The tool, the keeper's child: it dies with the keeper, so it never
// outlives the process; its own background children are not affected.
KIRV_CHILD_CODE int become_tool(void* data) {
    const Setup& setup = *static_cast<const Setup*>(data);
    const Launch& launch = *setup.launch;
    long result = raw(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
    if (result == 0 && raw(SYS_getppid) != setup.keeper) result = -ESRCH;
    if (result >= 0) result = place(launch.stdin_fd, STDIN_FILENO);
    if (result >= 0) result = place(launch.stdout_fd, STDOUT_FILENO);
    if (result >= 0) result = place(launch.stderr_fd, STDERR_FILENO);
    if (result >= 0) {
        reset_signals_for_tool();
        raw(SYS_rt_sigprocmask, SIG_SETMASK, arg(&setup.mask), 0, kernel_mask_size);
        result = raw(SYS_execve, arg(launch.file), arg(launch.argv), arg(launch.envp));
    }
    const int error = result < 0 ? static_cast<int>(-result) : ESRCH;
    raw(SYS_write, setup.error_fd, arg(&error), sizeof error);
    leave(cannot_execute);
}

// The descriptors a keeper keeps, sorted, -1 entries first.
struct Kept {
    int fds[3];

    KIRV_CHILD_CODE bool has(long fd) const {
        return fd == fds[0] || fd == fds[1] || fd == fds[2];
    }
};

KIRV_CHILD_CODE void sort(Kept& keep) {
    for (int i = 0; i < 3; ++i) {
        for (int j = i + 1; j < 3; ++j) {
            if (keep.fds[j] < keep.fds[i]) {
                const int t = keep.fds[i];
                keep.fds[i] = keep.fds[j];
                keep.fds[j] = t;
            }
        }
    }
}

// False when the kernel has no close_range (or not its flags).
KIRV_CHILD_CODE bool close_ranges(const Kept& keep) {
    long from = 0;
    for (const int fd : keep.fds) {
        if (fd < from) continue;
        if (fd > from && raw(SYS_close_range, from, fd - 1, 0) < 0) return false;
        from = fd + 1;
    }
    return raw(SYS_close_range, from, UINT_MAX, 0) == 0;
}

struct DirectoryEntry {  // linux_dirent64
    std::uint64_t inode;
    std::int64_t offset;
    unsigned short length;
    unsigned char type;
    char name[1];
};

KIRV_CHILD_CODE long number_of(const char* name) {
    long value = 0;
    for (; *name != '\0'; ++name) {
        if (*name < '0' || *name > '9') return -1;
        value = value * 10 + (*name - '0');
    }
    return value;
}

// False when /proc is not there to list the descriptors.
KIRV_CHILD_CODE bool close_listed(const Kept& keep) {
    static const char path[] = "/proc/self/fd";
    const long dir = raw(SYS_openat, AT_FDCWD, arg(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    alignas(8) char entries[4096];
    long got;
    // Closing as we go is safe: the listing's position is a descriptor number.
    while ((got = raw(SYS_getdents64, dir, arg(entries), sizeof entries)) > 0) {
        for (long at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const DirectoryEntry*>(entries + at);
            const long fd = number_of(entry->name);
            if (fd >= 0 && fd != dir && !keep.has(fd)) raw(SYS_close, fd);
            at += entry->length;
        }
    }
    raw(SYS_close, dir);
    return got == 0;
}

KIRV_CHILD_CODE void close_below_limit(const Kept& keep) {
    // Containers allow a million or more: past that, a descriptor is rare
    // enough not to pay for.
    constexpr long most = long{1} << 20;
    struct rlimit limit {};
    long count = most;
    if (raw(SYS_prlimit64, 0, RLIMIT_NOFILE, 0, arg(&limit)) == 0 && limit.rlim_cur < most) {
        count = static_cast<long>(limit.rlim_cur);
    }
    for (long fd = 0; fd < count; ++fd) {
        if (!keep.has(fd)) raw(SYS_close, fd);
    }
}

// Closes what the keeper inherited but the kept descriptors: it never
// execs, and must not hold a host's descriptor open while the tool runs
// (the tool's input pipe above all, whose end it would never see).
KIRV_CHILD_CODE void close_all_but(Kept keep) {
    sort(keep);
    if (!facilities.close_range_missing.load(std::memory_order_relaxed)) {
        if (close_ranges(keep)) return;
        facilities.close_range_missing.store(true, std::memory_order_relaxed);
    }
    if (!close_listed(keep)) close_below_limit(keep);
}

// The tool's pidfd, pollable from the start (5.3); -1 without one. The tool
// is our unreaped child: its pid is still its own.
KIRV_CHILD_CODE long open_tool(pid_t tool) {
    if (facilities.pidfd_open_missing.load(std::memory_order_relaxed)) return -1;
    const long fd = raw(SYS_pidfd_open, tool, 0);
    if (fd == -ENOSYS) facilities.pidfd_open_missing.store(true, std::memory_order_relaxed);
    return fd < 0 ? -1 : fd;
}

// Starts the tool; its pid, or -errno. The errno the C library's clone
// writes on failure is the caller's, who is blocked until the first record
// and gets its own back.
KIRV_CHILD_CODE long start_tool(Setup& setup, int error_fd) {
    setup.error_fd = error_fd;
    const pid_t tool = clone(become_tool, setup.tool_stack, tool_memory | SIGCHLD, &setup);
    return tool > 0 ? tool : -(errno != 0 ? errno : EAGAIN);
}

// A descriptor readable once a child of ours ended; -1 without one. Every
// signal is blocked in the keeper, so the tool's SIGCHLD stays pending for it.
KIRV_CHILD_CODE long child_ended_fd() {
    const std::uint64_t child_signal = std::uint64_t{1} << (SIGCHLD - 1);
    const long fd = raw(SYS_signalfd4, -1, arg(&child_signal), kernel_mask_size,
                        SFD_NONBLOCK | SFD_CLOEXEC);
    return fd < 0 ? -1 : fd;
}

// Until the tool ends, or we ask: with its pidfd, a wait for either.
// Without one, the tool's SIGCHLD wakes us; an emulator may not pass it on,
// so a look every 10 ms as well (every millisecond without the signal).
[[noreturn]] KIRV_CHILD_CODE void watch(const Setup& setup, pid_t tool, long tool_pidfd,
                                       Record record) {
    const long wake_fd = tool_pidfd >= 0 ? tool_pidfd : child_ended_fd();
    const long tick_ns = tool_pidfd >= 0 ? 0 : wake_fd >= 0 ? 10000000 : 1000000;
    bool killed = false;
    while (true) {
        siginfo_t info{};
        const long waited =
            raw(SYS_waitid, P_PID, tool, arg(&info), WEXITED | (killed ? 0 : WNOHANG), 0);
        if (waited < 0 || info.si_pid != 0) {
            record.code = waited < 0 ? 0 : info.si_code;
            record.status = info.si_status;
            send(setup.report_fd, record);
            leave(0);
        }
        pollfd entries[2] = {{static_cast<int>(wake_fd), POLLIN, 0},
                             {setup.control_fd, POLLIN, 0}};
        // A fresh tick each time: the kernel writes back what was left of it.
        struct timespec tick = {0, tick_ns};
        raw(SYS_ppoll, arg(entries), 2, tick_ns == 0 ? 0 : arg(&tick), 0, kernel_mask_size);
        if (wake_fd != tool_pidfd && entries[0].revents != 0) {
            char taken[128];  // signalfd_siginfo
            raw(SYS_read, wake_fd, arg(taken), sizeof taken);
        }
        if (entries[1].revents != 0) {
            // Our child, unreaped: its pid is still its own.
            raw(SYS_kill, tool, SIGKILL);
            killed = true;
        }
    }
}

// The keeper: all signals stay blocked in it, so no host handler runs here.
KIRV_CHILD_CODE int keep_tool(void* data) {
    // A copy: the parent's stays only until the tool has exec'd.
    Setup setup = *static_cast<const Setup*>(data);
    Record record{0, ESRCH, 0, 0};
    char held = 0;
    int error_pipe[2] = {-1, -1};
    if ((setup.wait_until_held && raw(SYS_read, setup.control_fd, arg(&held), 1) != 1) ||
        raw(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL) != 0 || raw(SYS_getppid) != setup.parent ||
        !set_default_action(SIGCHLD) ||  // the tool is ours to reap
        raw(SYS_pipe2, arg(error_pipe), O_CLOEXEC) != 0) {
        send(setup.report_fd, record);
        leave(0);
    }
    setup.keeper = static_cast<pid_t>(raw(SYS_getpid));
    const long tool = start_tool(setup, error_pipe[1]);
    raw(SYS_close, error_pipe[1]);
    record.start_error = tool < 0 ? static_cast<int>(-tool) : 0;
    if (tool > 0) {
        raw(SYS_read, error_pipe[0], arg(&record.exec_error), sizeof record.exec_error);
    }
    raw(SYS_close, error_pipe[0]);
    send(setup.report_fd, record);
    if (tool <= 0) {
        leave(0);
    }
    const long tool_pidfd = open_tool(static_cast<pid_t>(tool));
    close_all_but(Kept{{setup.report_fd, setup.control_fd, static_cast<int>(tool_pidfd)}});
    watch(setup, static_cast<pid_t>(tool), tool_pidfd, record);
}

// Reads one record; false at the end of the pipe or on an error.
bool receive(int fd, Record& record) {
    ssize_t got;
    do {
        got = read(fd, &record, sizeof record);
    } while (got < 0 && errno == EINTR);
    return got == static_cast<ssize_t>(sizeof record);
}

// A pidfd for a child whose pid is still its own; -1 without one.
int open_child(pid_t pid) {
    if (facilities.pidfd_open_missing.load()) return -1;
    const long fd = syscall(SYS_pidfd_open, pid, 0);
    if (fd < 0 && errno == ENOSYS) facilities.pidfd_open_missing.store(true);
    return fd < 0 ? -1 : static_cast<int>(fd);
}

}  // namespace

// No exit signal (see the top of this file), where clone allows it: the
// keeper shares our memory and only we can reap it. Where it refuses, a
// copy with SIGCHLD that waits until we hold it.
pid_t Child::start_keeper(void* data, char* stack_top) {
    Setup& setup = *static_cast<Setup*>(data);
    if (!facilities.shared_keeper_refused.load()) {
        setup.wait_until_held = false;
        only_we_reap_ = true;
        for (const bool with_pidfd : {true, false}) {
            if (with_pidfd && facilities.clone_pidfd_missing.load()) continue;
            pidfd_ = -1;
            const int flags = keeper_memory | (with_pidfd ? CLONE_PIDFD : 0);
            const pid_t pid = clone(keep_tool, stack_top, flags, &setup, &pidfd_);
            if (pid > 0) {
                if (pidfd_ < 0) {  // ignored: before 5.2
                    if (with_pidfd) facilities.clone_pidfd_missing.store(true);
                    pidfd_ = open_child(pid);
                }
                return pid;
            }
            if (errno != EINVAL) return -1;
            if (with_pidfd) facilities.clone_pidfd_missing.store(true);
        }
        facilities.shared_keeper_refused.store(true);
    }
    setup.wait_until_held = true;
    only_we_reap_ = false;
    pidfd_ = -1;
    const pid_t pid = clone(keep_tool, stack_top, SIGCHLD, &setup);
    if (pid > 0) {
        // It waits for this byte, so it cannot have ended, nor its pid be
        // another's, before the pidfd is open.
        pidfd_ = open_child(pid);
        const char byte = 'h';
        while (write(control_fd_, &byte, 1) < 0 && errno == EINTR) {
        }
    }
    return pid;
}

bool Child::start(const Launch& launch) {
    int report[2];
    int control[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        start_error_ = errno;
        return false;
    }
    if (pipe2(control, O_CLOEXEC) != 0) {
        start_error_ = errno;
        close(report[0]);
        close(report[1]);
        return false;
    }
    void* stacks = mmap(nullptr, 2 * stack_size, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stacks == MAP_FAILED) {
        start_error_ = errno;
        for (const int fd : {report[0], report[1], control[0], control[1]}) {
            close(fd);
        }
        return false;
    }
    stacks_ = stacks;
    report_fd_ = report[0];
    control_fd_ = control[1];
    Setup setup{&launch, {}, getpid(), report[1], control[0], false,
                static_cast<char*>(stacks) + 2 * stack_size, 0, -1};
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &setup.mask);
    pid_ = start_keeper(&setup, static_cast<char*>(stacks) + stack_size);
    const int clone_error = errno;
    pthread_sigmask(SIG_SETMASK, &setup.mask, nullptr);
    close(report[1]);
    close(control[0]);
    if (pid_ <= 0) {
        pid_ = -1;
        start_error_ = clone_error;
        return false;
    }
    // The launch data stays ours until the tool has exec'd: that comes first.
    Record started{};
    if (!receive(report_fd_, started) || started.exec_error != 0 || started.start_error != 0) {
        exec_error_ = started.exec_error;
        start_error_ = started.start_error;
        stop();
        return false;
    }
    return true;
}

int Child::finish(Budget& budget, int stop_fd) {
    if (pid_ <= 0) {
        return -1;
    }
    while (!ready_before(report_fd_, POLLIN, budget, stop_fd)) {
        if (budget.spent() || stop_requested(stop_fd)) {
            return stop();
        }
    }
    Record ended{};
    const bool told = receive(report_fd_, ended);
    reap();
    end_signal_ = told ? signal_of(ended.code, ended.status) : 0;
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

// A pidfd wait where the kernel has one (5.4); else one by pid where only
// we can reap the keeper, so that until then its pid is its own. A keeper
// that a host may reap is only waited for through its pidfd: without that
// wait, its end is seen when its report pipe closes, and the host reaps it.
void Child::reap() {
    siginfo_t info{};
    int got = -1;
    if (pidfd_ >= 0 && !facilities.pidfd_wait_missing.load()) {
        do {
            got = waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info,
                         WEXITED | __WALL);
        } while (got != 0 && errno == EINTR);
        if (got != 0 && errno == EINVAL) facilities.pidfd_wait_missing.store(true);
        if (got == 0 || errno != EINVAL) {
            pid_ = -1;
            return;
        }
    }
    if (only_we_reap_) {
        while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | __WALL) != 0 &&
               errno == EINTR) {
        }
    } else {
        char rest[sizeof(Record)];
        ssize_t got_rest;
        do {
            got_rest = read(report_fd_, rest, sizeof rest);
        } while (got_rest > 0 || (got_rest < 0 && errno == EINTR));
    }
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

// The portable tool process (macOS, and Linux built with KIRV_PORTABLE):
// started by posix_spawn, waited for by polling. With no pidfd, a pid names
// the tool only while it is unreaped, so the tool is signalled only after a
// look that leaves it unreaped has found it still running, and never for a
// host that ignores SIGCHLD: the kernel reaps the tool for such a host, and
// its pid may be another's by the time we look.
#if KIRV_PORTABLE

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>

#include "clipboard/child.h"

namespace clipboard {

namespace {

// The tools running in the process. Process-wide, because the process's
// exit must find every tool, whichever thread started it, to kill it: a
// tool never outlives the process (its own background children aside).
struct RunningTools {
    std::mutex lock;
    std::set<pid_t> pids;
};

void kill_running_tools();

RunningTools& running_tools() {
    static RunningTools tools;
    static std::once_flag at_exit;
    std::call_once(at_exit, [] { static_cast<void>(std::atexit(kill_running_tools)); });
    return tools;
}

void kill_running_tools() {
    RunningTools& tools = running_tools();
    const std::lock_guard<std::mutex> hold(tools.lock);
    for (const pid_t pid : tools.pids) {
        kill(pid, SIGKILL);
    }
}

// The host's handlers, and a host's choice to ignore SIGCHLD, are not the
// tool's: those signals start at their default action.
sigset_t signals_to_default() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction current {};
        if (sig != SIGKILL && sig != SIGSTOP && sigaction(sig, nullptr, &current) == 0 &&
            (sig == SIGCHLD || (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN))) {
            sigaddset(&set, sig);
        }
    }
    return set;
}

class SpawnSetup {
public:
    explicit SpawnSetup(const Launch& launch) {
        posix_spawn_file_actions_init(&actions_);
        posix_spawnattr_init(&attributes_);
        const int moves[3][2] = {{launch.stdin_fd, STDIN_FILENO},
                                 {launch.stdout_fd, STDOUT_FILENO},
                                 {launch.stderr_fd, STDERR_FILENO}};
        for (const auto& move : moves) {
            if (move[0] >= 0) {
                posix_spawn_file_actions_adddup2(&actions_, move[0], move[1]);
            }
        }
        const sigset_t defaults = signals_to_default();
        sigset_t mask;
        pthread_sigmask(SIG_SETMASK, nullptr, &mask);
        posix_spawnattr_setsigdefault(&attributes_, &defaults);
        posix_spawnattr_setsigmask(&attributes_, &mask);
        posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    ~SpawnSetup() {
        posix_spawnattr_destroy(&attributes_);
        posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attributes() const { return &attributes_; }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
};

// Removes the tool from the running ones before it is reaped, so that the
// exit's kill never reaches its pid once it may be reused.
void forget(pid_t pid) {
    RunningTools& tools = running_tools();
    const std::lock_guard<std::mutex> hold(tools.lock);
    tools.pids.erase(pid);
}

// Looks without reaping; false when the child is no longer ours to look at.
bool look(pid_t pid, siginfo_t& info) {
    int got;
    do {
        info = siginfo_t{};
        got = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (got != 0 && errno == EINTR);
    return got == 0;
}

void reap(pid_t pid) {
    forget(pid);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// The kernel reaps children by itself for a host that ignores SIGCHLD.
bool host_lets_the_kernel_reap() {
    struct sigaction current {};
    return sigaction(SIGCHLD, nullptr, &current) == 0 &&
           (current.sa_handler == SIG_IGN || (current.sa_flags & SA_NOCLDWAIT) != 0);
}

}  // namespace

bool Child::start(const Launch& launch) {
    const SpawnSetup setup(launch);
    signalable_ = !host_lets_the_kernel_reap();
    RunningTools& tools = running_tools();
    // Held across the spawn, so that an exit meanwhile waits and kills it too.
    const std::lock_guard<std::mutex> hold(tools.lock);
    const int error = posix_spawn(&pid_, launch.file, setup.actions(), setup.attributes(),
                                  const_cast<char* const*>(launch.argv), launch.envp);
    if (error != 0) {
        exec_error_ = error == EAGAIN || error == ENOMEM ? 0 : error;
        start_error_ = exec_error_ == 0 ? error : 0;
        pid_ = -1;
        return false;
    }
    if (signalable_) {
        tools.pids.insert(pid_);
    }
    return true;
}

int Child::finish(Budget& budget, int stop_fd) {
    while (true) {
        siginfo_t info{};
        if (!look(pid_, info)) {
            // Reaped by the host (one that ignores SIGCHLD, or waits for any
            // child): the status is lost.
            forget(pid_);
            pid_ = -1;
            return -1;
        }
        if (info.si_pid != 0) {
            reap(pid_);
            pid_ = -1;
            end_signal_ = signal_of(info.si_code, info.si_status);
            return status_of(info.si_code, info.si_status);
        }
        if (!ready_before(-1, POLLIN, budget, stop_fd, std::chrono::milliseconds(1))) {
            return stop();
        }
    }
}

int Child::stop() {
    if (pid_ <= 0) {
        return -1;
    }
    siginfo_t info{};
    if (!signalable_ || !look(pid_, info)) {
        forget(pid_);
        pid_ = -1;
        return -1;
    }
    if (info.si_pid == 0) {
        kill(pid_, SIGKILL);
    }
    reap(pid_);
    pid_ = -1;
    return -1;
}

Child::~Child() { stop(); }

}  // namespace clipboard

#endif

// One tool process: how this platform starts it, waits for it and stops it.
// The Linux build starts it through a keeper process, known by its pidfd
// where the kernel has them; the portable build (macOS, or Linux with
// KIRV_PORTABLE) uses posix_spawn and waits by polling.
#pragma once

#include <sys/types.h>

#include <chrono>

#include "clipboard/runner.h"

namespace clipboard {

using Clock = std::chrono::steady_clock;

// The status of a tool that could not be executed, as a shell gives it.
inline constexpr int cannot_execute = 127;

// The time a run may take, counted while the process runs: a process that
// is stopped (Ctrl+Z) and goes on later has not used its tool's time, so a
// wait counts at most two slices however long it really took.
class Budget {
public:
    static constexpr std::chrono::milliseconds slice{100};

    explicit Budget(std::chrono::milliseconds limit) : left_(limit), last_(Clock::now()) {}
    // Counts the time since the last count; true when none is left.
    bool spent();
    // How long the next wait may take: what is left, at most at_most.
    int next_wait_ms(std::chrono::milliseconds at_most) const;

private:
    Clock::duration left_;
    Clock::time_point last_;
};

// Everything the tool gets, prepared before it starts.
struct Launch {
    const char* file = nullptr;  // the executable, found on the tool environment's PATH
    ArgumentList argv = nullptr;
    char* const* envp = nullptr;
    int stdin_fd = -1;  // descriptors above 2 put in place of 0, 1, 2; -1 keeps the inherited one
    int stdout_fd = -1;
    int stderr_fd = -1;
};

// A started tool; a destroyed Child that still runs is killed and reaped.
class Child {
public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    // Starts the tool with every signal at its default action and the
    // caller's signal mask. False when it did not start; exec_error() then
    // tells why when the exec itself failed, start_error() when no process
    // could be made.
    bool start(const Launch& launch);
    int exec_error() const { return exec_error_; }
    int start_error() const { return start_error_; }

    // Waits until the tool ends, the budget is spent or stop_fd is readable;
    // the exit status, or -1 after a signal, a failed wait, or a kill.
    int finish(Budget& budget, int stop_fd);
    // The signal that ended the tool when finish gave -1 for one, else 0.
    int end_signal() const { return end_signal_; }
    // Kills the tool alone (a selection owner it left in the background
    // lives on) and reaps it: -1.
    int stop();

private:
    pid_t pid_ = -1;
    int exec_error_ = 0;
    int start_error_ = 0;
    int end_signal_ = 0;
#if !KIRV_PORTABLE
    pid_t start_keeper(void* setup, char* stack_top);
    void reap();
    int pidfd_ = -1;            // the keeper's
    bool only_we_reap_ = true;  // it has no exit signal: no host's wait takes it
    int report_fd_ = -1;        // what the keeper tells of the tool
    int control_fd_ = -1;       // closed: the keeper kills the tool
    void* stacks_ = nullptr;
#else
    bool signalable_ = true;  // its pid stays its own until we reap it
#endif
};

// Waits until fd is ready for events: true; false when the budget was spent
// first, stop_fd became readable, or polling failed. A negative fd is only
// waited past, for at most at_most.
bool ready_before(int fd, short events, Budget& budget, int stop_fd,
                  std::chrono::milliseconds at_most = Budget::slice);

// Whether stop_fd (-1 for none) is readable: a stop was asked for.
bool stop_requested(int stop_fd);

// The exit status of a wait's siginfo: the code after a normal exit, else -1.
int status_of(int code, int status);
// The signal that ended the process, from a wait's siginfo; 0 after an exit.
int signal_of(int code, int status);

}  // namespace clipboard

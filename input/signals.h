// Signals during a prompt: handlers installed only while a prompt runs,
// which either give the terminal back before the process dies or stops, or
// wake the prompt's wait through a pipe so the loop can react.
#pragma once

#include <termios.h>

#include <string_view>

namespace input {

// What the handlers have seen since the last look.
struct SignalEvents {
    bool resized = false;    // the window size may have changed
    bool stop = false;       // a stop was asked for with the default action
    bool continued = false;  // the process was continued
    bool host = false;       // a signal that the host handles arrived
    bool woken = false;      // wake_prompt was called: a clipboard fetch has finished
};

// Wakes the running prompt's wait; safe from any thread.
void wake_prompt();

// Writes what the terminal on `fd` takes at once and gives up the rest,
// never waiting: the writes made on the way out. False when not all of it
// was written. Async-signal-safe.
bool write_without_waiting(int fd, std::string_view bytes);

// Installs the prompt's handlers for its lifetime. Only one may exist at a
// time: the handlers and their pipe are process-wide.
class PromptSignals {
public:
    PromptSignals();
    PromptSignals(const PromptSignals&) = delete;
    PromptSignals& operator=(const PromptSignals&) = delete;
    ~PromptSignals();

    // The attributes a dying process puts back on fd 0, and the fd it
    // writes its last bytes to (non-blocking where it can be).
    void arm(const struct termios& host_attributes, int output_fd);
    // What a dying process also writes to take the keyboard mode off that
    // the prompt has turned on; empty: none is on.
    void set_keyboard_off(std::string_view bytes);
    // Readable while events are waiting.
    int fd() const;
    // What came in since the last look; a continue after a stop undoes it.
    SignalEvents take();
    // Stops the process as SIGTSTP's default action would, and with it the
    // rest of its job when `whole_job` (Ctrl+Z: a parent waiting in the same
    // job stops too, so its shell takes over); returns once it has been
    // continued (or at once when the kernel refuses to stop it).
    void stop_process(bool whole_job);
};

}  // namespace input

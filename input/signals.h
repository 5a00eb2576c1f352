// Signals during a prompt: handlers installed only while a prompt runs,
// which either give the terminal back before the process dies or stops, or
// wake the prompt's wait through a pipe so the loop can react.
#pragma once

#include <termios.h>

namespace input {

// What the handlers have seen since the last look.
struct SignalEvents {
    bool resized = false;    // the window size may have changed
    bool stop = false;       // a stop was asked for with the default action
    bool continued = false;  // the process was continued
    bool host = false;       // a signal that the host handles arrived
};

// Installs the prompt's handlers for its lifetime. Only one may exist at a
// time: the handlers and their pipe are process-wide.
class PromptSignals {
public:
    PromptSignals();
    PromptSignals(const PromptSignals&) = delete;
    PromptSignals& operator=(const PromptSignals&) = delete;
    ~PromptSignals();

    // The attributes a dying process puts back on fd 0.
    void arm(const struct termios& host_attributes);
    // Readable while events are waiting.
    int fd() const;
    SignalEvents take();
    // Stops the process as SIGTSTP's default action would; returns once it
    // has been continued (or at once when the kernel refuses to stop it).
    void stop_process();
};

}  // namespace input

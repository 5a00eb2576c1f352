// The editor's one terminal edge: everything the loop needs of its terminal,
// behind one type, so that the loop runs the same on a real terminal and on a
// script in tests.
#pragma once

#include <chrono>
#include <mutex>
#include <string_view>
#include <termios.h>

#include "input/keys.h"
#include "input/signals.h"
#include "render/render.h"

namespace input {

using Clock = std::chrono::steady_clock;

// Throws std::runtime_error "<what>: <strerror(errno)>".
[[noreturn]] void throw_errno(const char* what);

struct TerminalSize {
    int width = 80;
    int height = 24;
};

// Result of one wait for input. Event: a signal came in; take_events says
// which.
enum class WaitResult { Ready, Timeout, HangUp, Event };

class Terminal : public ByteSource, public render::Output {
public:
    // Saves the attributes and switches to raw mode; throws when the input
    // is no terminal.
    virtual void enter_raw_mode() = 0;
    // Back to the saved attributes, when raw mode was entered.
    virtual void restore() = 0;
    virtual TerminalSize size() = 0;
    // Waits up to timeout_ms for input. A hung-up terminal reports HangUp
    // whether or not it also reports input: it has nothing left to give.
    // Input comes before events, which stay until taken.
    virtual WaitResult wait(int timeout_ms) = 0;
    // The same for input alone: signals that come meanwhile stay pending for
    // the loop's next wait, so they never cut a key's bytes or a paste.
    virtual WaitResult wait_input(int timeout_ms) = 0;
    virtual SignalEvents take_events() = 0;
    // Gives the terminal back, stops the process until it is continued, then
    // takes raw mode again.
    virtual void suspend() = 0;
    // Raw mode again after the process was stopped and continued from outside.
    virtual void resume() = 0;
    // Ctrl+Z: the job stopped as the terminal's suspend key would stop it;
    // the stop then comes in as a signal event. Nothing where it cannot stop.
    virtual void stop_job() = 0;
    virtual Clock::time_point now() = 0;
    virtual void sleep_for(int ms) = 0;

    bool wait_byte(int timeout_ms) final { return wait_input(timeout_ms) == WaitResult::Ready; }
    // Whether a key can be read right now.
    bool input_pending() { return wait(0) == WaitResult::Ready; }
};

// Raw mode for one scope: restored on every way out.
class RawMode {
public:
    explicit RawMode(Terminal& terminal) : terminal_(terminal) { terminal_.enter_raw_mode(); }
    RawMode(const RawMode&) = delete;
    RawMode& operator=(const RawMode&) = delete;
    ~RawMode() { terminal_.restore(); }

private:
    Terminal& terminal_;
};

// The process's terminal: input on fd 0, output on fd 1. Only one exists at
// a time in the process; a second waits until the first is gone.
class TtyTerminal final : public Terminal {
public:
    TtyTerminal();
    TtyTerminal(const TtyTerminal&) = delete;
    TtyTerminal& operator=(const TtyTerminal&) = delete;
    ~TtyTerminal() override { restore(); }

    void enter_raw_mode() override;
    void restore() override;
    TerminalSize size() override;
    WaitResult wait(int timeout_ms) override;
    WaitResult wait_input(int timeout_ms) override;
    SignalEvents take_events() override;
    void suspend() override;
    void resume() override;
    void stop_job() override;
    Clock::time_point now() override { return Clock::now(); }
    void sleep_for(int ms) override;
    unsigned char read_byte() override;
    void unread_byte() override;
    void write_frame(std::string_view bytes) override;

private:
    WaitResult poll_input(int timeout_ms, bool events_end_it);
    bool take_pending();

    std::unique_lock<std::mutex> turn_;
    PromptSignals signals_;
    SignalEvents pending_;
    struct termios saved_ {};
    struct termios raw_attributes_ {};
    bool raw_ = false;
};

void init_locale_once();

// Milliseconds the next wait may last.
int poll_timeout_ms(int timeout_ms, Clock::time_point last_activity, Clock::time_point now,
                    bool fetch_pending);
// Whether the idle timeout has run out.
bool idle_timeout_expired(int timeout_ms, Clock::time_point last_activity, Clock::time_point now,
                          bool fetch_pending);

}  // namespace input

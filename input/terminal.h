// The editor's one terminal edge: everything the loop needs of its terminal,
// behind one type, so that the loop runs the same on a real terminal and on a
// script in tests.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <termios.h>

#include "input/keys.h"
#include "input/signals.h"
#include "render/render.h"

namespace input {

// Throws std::runtime_error "<what>: <strerror(errno)>".
[[noreturn]] void throw_errno(const char* what);

struct TerminalSize {
    int width = 80;
    int height = 24;
};

// How the wait ended. Event: a signal or a wake came in; take_events says
// which.
enum class WaitResult { Ready, Timeout, HangUp, Event };

class Terminal : public render::Output {
public:
    // Saves the attributes and switches to raw mode; throws, before any
    // mode is changed, when there is no terminal to read from or draw on.
    virtual void enter_raw_mode() = 0;
    // Back to the saved attributes, when raw mode was entered.
    virtual void restore() = 0;
    virtual TerminalSize size() = 0;
    // The one wait: until input can be read, an event comes in, or the
    // deadline passes (none: no limit). A hung-up terminal reports HangUp
    // whether or not it also reports input: it has nothing left to give.
    // Events come before input, so a flood of input never holds a signal up.
    virtual WaitResult wait(std::optional<Clock::time_point> deadline) = 0;
    virtual SignalEvents take_events() = 0;
    // Bytes that can be read at once.
    virtual std::size_t available() = 0;
    // Reads at least one byte and at most `limit`; throws at the end of input.
    virtual std::string read(std::size_t limit) = 0;
    // Bytes read and not used: the next prompt reads them first.
    virtual void keep_unread(std::string bytes) = 0;
    // What was typed ahead is dropped, ours and the terminal's queue, as the
    // terminal driver does for an interrupt.
    virtual void discard_input() = 0;
    // Gives the terminal back, stops the process until it is continued, then
    // takes raw mode again.
    virtual void suspend() = 0;
    // Raw mode again after the process was stopped and continued from outside.
    virtual void resume() = 0;
    // Ctrl+Z: the job stopped as the terminal's suspend key would stop it;
    // the stop then comes in as a signal event. Nothing where it cannot stop.
    virtual void stop_job() = 0;
    virtual Clock::time_point now() = 0;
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

// The process's terminal: input on fd 0; output on fd 1, or on the
// terminal of fd 0 when fd 1 is no terminal. Only one exists at a time in
// the process; a second waits until the first is gone.
class TtyTerminal final : public Terminal {
public:
    TtyTerminal();
    TtyTerminal(const TtyTerminal&) = delete;
    TtyTerminal& operator=(const TtyTerminal&) = delete;
    ~TtyTerminal() override { restore(); }

    void enter_raw_mode() override;
    void restore() override;
    TerminalSize size() override;
    WaitResult wait(std::optional<Clock::time_point> deadline) override;
    SignalEvents take_events() override;
    std::size_t available() override;
    std::string read(std::size_t limit) override;
    void keep_unread(std::string bytes) override;
    void discard_input() override;
    void suspend() override;
    void resume() override;
    void stop_job() override;
    Clock::time_point now() override { return Clock::now(); }
    void write_frame(std::string_view bytes) override;

private:
    // Where frames go: fd 1, or a terminal opened for them, closed only
    // after the signal handlers that may write to it are gone.
    class DrawFd {
    public:
        DrawFd() = default;
        DrawFd(const DrawFd&) = delete;
        DrawFd& operator=(const DrawFd&) = delete;
        ~DrawFd();
        void open();
        int fd() const { return fd_; }

    private:
        int fd_ = 1;
    };

    std::unique_lock<std::mutex> turn_;
    DrawFd out_;
    PromptSignals signals_;
    SignalEvents pending_;
    struct termios saved_ {};
    struct termios raw_attributes_ {};
    bool raw_ = false;
};

void init_locale_once();

}  // namespace input

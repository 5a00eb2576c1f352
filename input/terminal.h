// The editor's one terminal edge: everything the loop needs of its terminal,
// behind one type, so that the loop runs the same on a real terminal and on a
// script in tests.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>
#include <sys/types.h>
#include <termios.h>

#include "input/keys.h"
#include "input/signals.h"
#include "render/render.h"

namespace input {

// Throws std::runtime_error "<what>: <strerror(errno)>".
[[noreturn]] void throw_errno(const char* what);

// The terminal hung up, as a write or a read found before a wait did:
// nothing more can come, and the prompt ends as its wait would have.
class TerminalHungUp : public std::runtime_error {
public:
    TerminalHungUp() : std::runtime_error("read: terminal hung up") {}
};

// Bracketed paste, on while a prompt runs and off on every way out: a
// normal end, a stop, a dying process (with the keyboard mode's own bytes,
// TtyTerminal::modes_off and the signal handlers').
inline constexpr std::string_view bracketed_paste_on = "\x1b[?2004h";
inline constexpr std::string_view bracketed_paste_off = "\x1b[?2004l";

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
    // Back to the saved attributes, when raw mode was entered, without
    // waiting for the terminal to take its output.
    virtual void restore() = 0;
    // The prompt is ending: from now on writes never wait, and what the
    // terminal does not take at once is given up, so a terminal that stopped
    // reading cannot hold the process.
    virtual void leave() = 0;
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
    // Whether frames go to fd 1, where the program's own output goes.
    virtual bool draws_on_stdout() { return true; }
    // Whether bytes written are still to go out, the terminal slow to take
    // them. Once they are all out, a wait ends as if timed out.
    virtual bool output_waiting() { return false; }

    // The keyboard protocols. A terminal that has none of them ignores all
    // of this, and so does the default.
    // Whether the erase character found at the start is ^H: Backspace sends 0x08.
    virtual bool erase_is_ctrl_h() { return false; }
    // Asks, once the first frame is out, which protocol the terminal speaks.
    virtual void ask_keyboard() {}
    // One of its answers (is_reply), read by the decoder.
    virtual void take_reply(KeyKind /*reply*/) {}
    // Until when the end of the prompt waits for answers still to come; none:
    // none is awaited.
    virtual std::optional<Clock::time_point> replies_due() { return std::nullopt; }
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
    void leave() override { leaving_ = true; }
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
    bool draws_on_stdout() override { return out_.fd() == 1; }
    bool output_waiting() override { return unwritten_from_ < unwritten_.size(); }
    // Waits while the terminal takes the frame, unless an event comes in:
    // the rest then goes out, in order, at the next wait or write.
    void write_frame(std::string_view bytes) override;
    bool erase_is_ctrl_h() override;
    void ask_keyboard() override;
    void take_reply(KeyKind reply) override;
    std::optional<Clock::time_point> replies_due() override;

private:
    // The keyboard mode on the way in, with bracketed paste; and on the way out.
    std::string modes_on();
    std::string keyboard_on();
    std::string modes_off();

    // Where frames go: fd 1, or a terminal opened for them; and the same
    // terminal opened once more, non-blocking, which every write after the
    // mode switch goes through, so that none need wait (O_NONBLOCK on fd 1
    // itself would be every program's on that terminal). Closed only after
    // the signal handlers that may write to them are gone.
    class DrawFd {
    public:
        DrawFd() = default;
        DrawFd(const DrawFd&) = delete;
        DrawFd& operator=(const DrawFd&) = delete;
        ~DrawFd();
        void open();
        int fd() const { return fd_; }
        // The non-blocking open where the terminal could be opened again,
        // else fd().
        int write_fd() const { return write_fd_ >= 0 ? write_fd_ : fd_; }

    private:
        int fd_ = 1;
        int write_fd_ = -1;
    };

    // Writes the frame bytes the terminal has not taken yet, waiting for it
    // unless an event comes in first; returns at once without `wait`.
    void write_unwritten(bool wait);
    // On the way out: what the terminal takes at once, the rest given up;
    // false when some was.
    bool give_up_unwritten();
    bool events_waiting() const;

    std::unique_lock<std::mutex> turn_;
    DrawFd out_;
    PromptSignals signals_;
    SignalEvents pending_;
    bool stop_whole_job_ = false;  // the next stop is Ctrl+Z's: the whole job stops
    struct termios saved_ {};
    struct termios raw_attributes_ {};
    bool raw_ = false;
    dev_t device_ = 0;            // the terminal of fd 0, whose answer is remembered
    bool keyboard_pushed_ = false;  // a keyboard mode is on that the way out takes off
    bool leaving_ = false;
    // Frame bytes from unwritten_from_ on that a slow terminal has not
    // taken yet: they go out before anything else, as it takes them, while
    // the loop sees to events, so that a terminal that stopped reading
    // holds no signal up.
    std::string unwritten_;
    std::size_t unwritten_from_ = 0;
    // What a read takes in first: a long paste's reads fill a little of
    // their limit each, which is never written over with zeros for them.
    std::vector<char> read_space_;
};

void init_locale_once();

}  // namespace input

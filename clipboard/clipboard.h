// Clipboard access through the platform's clipboard tools.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "clipboard/pieces.h"

namespace clipboard {

// Puts text on the clipboard; true when the chosen tool exited with status 0.
// With no tool that can serve the write, the text (made well-formed UTF-8)
// goes to the terminal's own clipboard through the controlling terminal:
// true when the terminal took the whole sequence, which says nothing of
// whether it kept the text. A text of more than 100,000 bytes of base64 is
// not sent.
bool set_text(std::string_view text, bool warn_tty, bool debug);
// The clipboard's text without one final line feed, or "" on failure.
std::string get_text(bool warn_tty, bool debug);
// Whether a tool to read the clipboard was found, so that an empty text can
// be told apart from no tool at all.
bool can_get_text();

// Lets a get_text on another thread be stopped. Copies share one state.
class StopToken {
public:
    // Readable once a stop was asked for; -1 for a token that never stops.
    int fd() const;

private:
    friend class StopSource;
    struct State;
    std::shared_ptr<State> state_;
};

// Asks every get_text given one of its tokens to stop, at the latest when
// it is destroyed: the tool is killed, and get_text returns "" at once.
class StopSource {
public:
    StopSource();
    StopSource(const StopSource&) = delete;
    StopSource& operator=(const StopSource&) = delete;
    ~StopSource();

    void request_stop() const;
    StopToken token() const { return token_; }

private:
    StopToken token_;
};

std::string get_text(bool warn_tty, bool debug, const StopToken& stop);
// The same text in pieces, for a caller that converts it piece by piece
// and so never holds it twice.
TextPieces get_text_pieces(bool warn_tty, bool debug, const StopToken& stop = StopToken());

// How a read without diagnostics came out, for a paste to tell the user.
enum class ReadOutcome {
    Text,        // text arrived
    Empty,       // the tool ran and gave none (or failed)
    NoTool,      // no tool to read the clipboard
    NotStarted,  // the tool's process could not be made, or the tool not executed
    TimedOut,    // killed at the time limit
    TooLarge,    // its output passed the limit
};
struct ReadResult {
    std::string text;
    ReadOutcome outcome = ReadOutcome::Empty;
};
ReadResult read_text(const StopToken& stop);

// Where set_text writes the sequence for the terminal's clipboard. A writer
// writes all of it before the deadline and returns 0, else an errno value:
// ETIMEDOUT when the terminal did not take all of it in time, ENOTTY when
// it reaches no terminal now (no prompt runs), and set_text writes to the
// controlling terminal itself, as it does with no writer set (the default).
// A running prompt's writer makes the sequence go out between two of its
// frames. A writer may be called on several threads at once and may still
// be running after it was replaced: what it uses must live as long as it does.
using TerminalWriter =
    std::function<int(std::string_view sequence, std::chrono::steady_clock::time_point deadline)>;
void set_terminal_writer(TerminalWriter writer);

// Takes the copy of the environment that the tools started from now on
// get. Call it where no other thread can change the environment (a Python
// host: with the interpreter lock held), before a clipboard call or a
// prompt that may paste. Without it each tool gets a copy made when it
// starts.
void take_environment_copy();

}  // namespace clipboard

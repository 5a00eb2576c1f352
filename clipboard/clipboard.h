// Clipboard access through the platform's clipboard tools.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace clipboard {

// Puts text on the clipboard; true when the chosen tool exited with status 0.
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

// Takes the copy of the environment that the tools started from now on
// get. Call it where no other thread can change the environment (a Python
// host: with the interpreter lock held), before a clipboard call or a
// prompt that may paste. Without it each tool gets a copy made when it
// starts.
void take_environment_copy();

}  // namespace clipboard

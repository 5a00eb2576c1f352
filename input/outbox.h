// Output that other threads hand to the running prompt. The prompt writes it
// between its frames, so its drawing and the program's output never mix:
// lines go above the drawing, which is drawn again below them; bytes that do
// not move the cursor (a clipboard sequence) go out as they are.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "input/keys.h"

namespace input {

// `text` as whole lines for a terminal in raw mode: each line feed becomes a
// carriage return and line feed, and a final one is added when it has none.
std::string raw_mode_lines(std::string_view text);

// What a prompt writes for its callers at once, in call order.
struct Outgoing {
    std::string bytes;
    bool lines = false;  // some of it is lines: the prompt is drawn again below them
};

// How a call fared. NotTaken: no prompt could take it (none runs, or lines
// for a prompt that is not drawn on fd 1); the caller writes it itself.
// TimedOut: the deadline passed first; the bytes may still go out.
enum class Handed { Written, NotTaken, TimedOut };

// Hands bytes to the running prompt and waits until they were written, or
// until the deadline (none: no limit).
// `lines`: raw_mode_lines output, written above the drawing. At most a
// bounded amount waits; a caller beyond it waits for room first. A call from
// the prompt's own thread (a signal handler the prompt runs) writes at once.
Handed hand_to_prompt(std::string bytes, bool lines, std::optional<Clock::time_point> deadline);

// One prompt's side of it, open while the prompt runs. Only one is open at a
// time, as only one prompt owns the terminal.
class OutputDesk {
public:
    using Write = std::function<void(const Outgoing&)>;
    OutputDesk() = default;
    OutputDesk(const OutputDesk&) = delete;
    OutputDesk& operator=(const OutputDesk&) = delete;
    // Closes: whatever still waits goes back to its callers unwritten, and
    // calls from now on are NotTaken.
    ~OutputDesk();

    // Takes calls from now on; `write` draws them, on the prompt's thread.
    // `on_stdout`: whether the prompt is drawn on fd 1 (lines are taken only then).
    void open(bool on_stdout, Write write);
    // Cheap: whether anything waits.
    bool waiting() const;
    // Writes what waits, in one go. A failed write hands it back unwritten.
    void deliver();
    // The prompt is ending: calls from now on wait for the close, and what
    // waits is written.
    void last_delivery();

private:
    bool open_ = false;
};

}  // namespace input

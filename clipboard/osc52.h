// The terminal's own clipboard: the control sequence (OSC 52) that puts a
// text on the clipboard of the terminal the user looks at, wherever the
// process runs, and the bounded write of it to the controlling terminal.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace clipboard {

// The longest base64 text sent: some terminals drop a longer sequence
// without a word (hterm stops at this size), and none says it did.
constexpr std::size_t osc52_encoded_limit = 100000;

// GNU screen keeps at most this many bytes of one control string.
constexpr std::size_t screen_string_limit = 768;

// Standard base64 with padding, no line breaks.
std::string base64_encode(std::string_view bytes);
// The length base64_encode gives for that many bytes.
constexpr std::size_t base64_size(std::size_t bytes) { return (bytes + 2) / 3 * 4; }
// Whether a text of that many bytes is short enough to send.
constexpr bool fits_terminal_clipboard(std::size_t bytes) {
    return base64_size(bytes) <= osc52_encoded_limit;
}

// The sequence that sets the clipboard ("c") to text, which must be
// well-formed UTF-8: ESC ] 52 ; c ; base64 ESC \. Inside GNU screen it is
// ended by BEL instead (an ESC \ would end screen's own wrapping early) and
// wrapped for screen (screen_passthrough).
std::string osc52_sequence(std::string_view text, bool inside_screen);

// Screen hands the contents of each ESC P ... ESC \ to the terminal outside
// unchanged: the sequence in such pieces, each at most screen_string_limit
// bytes with its wrapping.
std::string screen_passthrough(std::string_view sequence);

// The controlling terminal opened for non-blocking writes of its own (never
// a shared descriptor such as fd 1), or -1 when the process has none.
int open_controlling_terminal();

// Writes all of bytes to the non-blocking fd, waiting for room until the
// deadline: 0 when all was written, ETIMEDOUT when the deadline came first,
// else the errno of the failed write.
int write_all_before(int fd, std::string_view bytes,
                     std::chrono::steady_clock::time_point deadline);

}  // namespace clipboard

// Clipboard access through the platform's clipboard tools.
#pragma once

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

}  // namespace clipboard

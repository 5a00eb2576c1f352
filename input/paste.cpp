// Clipboard paste on a worker thread, landed in the buffer when it is ready.
#include <exception>
#include <thread>

#include "clipboard/clipboard.h"
#include "input/editor.h"
#include "input/signals.h"

namespace input {

namespace {

constexpr std::string_view paste_placeholder = "[...]";
constexpr std::string_view clip_command = "/clip";

Cover loading_cover() { return Cover{std::string(loading_label), true}; }

bool starts_word(std::string_view text, std::size_t p) {
    return p == 0 || text[p - 1] == ' ' || text[p - 1] == '\t' || text[p - 1] == '\n';
}

}  // namespace

// The worker shares nothing with the editor but the promise, so a prompt
// that ends while the tool still runs neither waits for it nor is touched
// by it afterwards. Its last act wakes the prompt's wait.
std::future<std::string> fetch_clipboard_text() {
    std::promise<std::string> promise;
    std::future<std::string> result = promise.get_future();
    std::thread([promise = std::move(promise)]() mutable {
        try {
            promise.set_value(clipboard::get_text(false, false));
        } catch (...) {
            promise.set_exception(std::current_exception());
        }
        wake_prompt();
    }).detach();
    return result;
}

bool start_paste_at_cursor(PendingPaste& pending, EditBuffer& buffer) {
    if (pending.active) return false;
    buffer.replace({buffer.cursor(), buffer.cursor()}, paste_placeholder, loading_cover());
    pending = PendingPaste{true, {}};
    return true;
}

bool check_clip_command(PendingPaste& pending, EditBuffer& buffer) {
    const std::size_t n = clip_command.size();
    const std::size_t end = buffer.cursor();
    if (pending.active || end < n) return false;
    const std::size_t start = end - n;
    const std::string_view text = buffer.text();
    // Only typed text is a command, and only as a word of its own: never
    // bytes of a paste block, never the middle of a path or a URL.
    if (text.substr(start, n) != clip_command || !starts_word(text, start) ||
        overlaps_block(buffer.blocks(), start, n)) {
        return false;
    }
    buffer.replace({start, end}, clip_command, loading_cover());
    pending = PendingPaste{true, std::string(clip_command)};
    return true;
}

bool land_paste(PendingPaste& pending, EditBuffer& buffer, std::string_view clip) {
    const std::string typed = std::move(pending.typed);
    pending = PendingPaste{};
    const std::optional<Range> place = buffer.loading_range();
    if (!place) return false;  // the user deleted the placeholder: nowhere to go
    if (clip.empty()) {
        buffer.replace(*place, typed);
    } else {
        paste_over(buffer, *place, clip);
    }
    return true;
}

}  // namespace input

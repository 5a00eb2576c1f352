// Clipboard paste on a worker thread, landed in the buffer when it is ready.
#include <chrono>
#include <exception>
#include <thread>

#include "clipboard/clipboard.h"
#include "input/editor.h"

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
// by it afterwards.
std::future<std::string> fetch_clipboard_text() {
    std::promise<std::string> promise;
    std::future<std::string> result = promise.get_future();
    std::thread([promise = std::move(promise)]() mutable {
        try {
            promise.set_value(clipboard::get_text(false, false));
        } catch (...) {
            promise.set_exception(std::current_exception());
        }
    }).detach();
    return result;
}

bool PendingPaste::ready() const {
    return active() && result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

void start_paste_at_cursor(PendingPaste& pending, EditBuffer& buffer,
                           const ClipboardFetch& fetch) {
    if (pending.active()) return;
    buffer.replace({buffer.cursor(), buffer.cursor()}, paste_placeholder, loading_cover());
    pending.result = fetch();
    pending.typed.clear();
}

void check_clip_command(PendingPaste& pending, EditBuffer& buffer, const ClipboardFetch& fetch) {
    const std::size_t n = clip_command.size();
    const std::size_t end = buffer.cursor();
    if (pending.active() || end < n) return;
    const std::size_t start = end - n;
    const std::string_view text = buffer.text();
    // Only typed text is a command, and only as a word of its own: never
    // bytes of a paste block, never the middle of a path or a URL.
    if (text.substr(start, n) != clip_command || !starts_word(text, start) ||
        overlaps_block(buffer.blocks(), start, n)) {
        return;
    }
    buffer.replace({start, end}, clip_command, loading_cover());
    pending.result = fetch();
    pending.typed = clip_command;
}

bool land_paste(PendingPaste& pending, EditBuffer& buffer) {
    std::string clip;
    try {
        clip = pending.result.get();
    } catch (...) {
        // A tool that could not run brings no text, as one that found none.
    }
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

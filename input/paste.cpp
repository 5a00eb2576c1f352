// Clipboard paste on a worker thread, landed in the buffer when it is ready.
#include <exception>
#include <memory>
#include <system_error>
#include <thread>

#include "clipboard/clipboard.h"
#include "input/editor.h"
#include "input/signals.h"
#include "input/words.h"

namespace input {

namespace {

constexpr std::string_view paste_placeholder = "[...]";
constexpr std::string_view clip_command = "/clip";

Cover loading_cover() { return Cover{std::string(loading_label), true}; }

bool starts_word(std::string_view text, std::size_t p) {
    return p == 0 || is_word_space(text[p - 1]);
}

std::string_view notice_of(clipboard::ReadOutcome outcome) {
    switch (outcome) {
        case clipboard::ReadOutcome::NotStarted: return not_started_notice;
        case clipboard::ReadOutcome::TimedOut: return timed_out_notice;
        case clipboard::ReadOutcome::TooLarge: return too_large_notice;
        case clipboard::ReadOutcome::Text:
        case clipboard::ReadOutcome::Empty:
        case clipboard::ReadOutcome::NoTool: break;
    }
    return {};
}

}  // namespace

// The worker shares nothing with the editor but the promise, so a prompt
// that ends while the tool still runs neither waits for it nor is touched
// by it afterwards. Its last act wakes the prompt's wait.
std::future<FetchedClip> fetch_clipboard_text(const clipboard::StopToken& stop) {
    auto promise = std::make_shared<std::promise<FetchedClip>>();
    std::future<FetchedClip> result = promise->get_future();
    try {
        std::thread([promise, stop] {
            try {
                clipboard::ReadResult read = clipboard::read_text(stop);
                promise->set_value(FetchedClip{std::move(read.text),
                                               read.outcome != clipboard::ReadOutcome::NoTool,
                                               notice_of(read.outcome)});
            } catch (...) {
                promise->set_exception(std::current_exception());
            }
            wake_prompt();
        }).detach();
    } catch (const std::system_error&) {
        // No thread to be had (a process or pid limit): the paste says so,
        // and the prompt goes on.
        promise->set_value(FetchedClip{{}, true, not_started_notice});
    }
    return result;
}

bool start_paste_at_cursor(PendingPaste& pending, EditBuffer& buffer) {
    if (pending.active) return false;
    buffer.replace({buffer.cursor(), buffer.cursor()}, paste_placeholder, loading_cover());
    pending = PendingPaste{true, {}};
    return true;
}

bool check_clip_command(PendingPaste& pending, EditBuffer& buffer, std::size_t typed_from) {
    const std::size_t n = clip_command.size();
    const std::size_t end = buffer.cursor();
    if (pending.active || end < n) return false;
    const std::size_t start = end - n;
    const std::string_view text = buffer.text_before(end);
    // Only typed text is a command, and only as a word of its own: never
    // bytes of a paste, never the middle of a path or a URL.
    if (start < typed_from || text.substr(start, n) != clip_command ||
        !starts_word(text, start) || overlaps_block(buffer.blocks(), start, n)) {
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
        paste_over(buffer, *place, std::string(clip));
    }
    return true;
}

}  // namespace input

// Clipboard paste on a worker thread, spliced into the buffer when it is ready.
#include <chrono>
#include <exception>
#include <thread>

#include "clipboard/clipboard.h"
#include "input/editor.h"

namespace input {

namespace {

void deactivate(PendingPaste& pending) {
    pending.active = false;
    pending.start = 0;
    pending.length = 0;
    pending.block_laid = false;
    pending.result = {};
}

void remove_loading_block(Blocks& blocks) {
    if (auto i = find_loading_block(blocks)) {
        erase_block(blocks, *i);
    }
}

void lay_loading_block(PendingPaste& pending, Blocks& blocks) {
    add_block(blocks, pending.start, pending.length, std::string(loading_label), true);
    pending.block_laid = true;
}

constexpr std::string_view paste_placeholder = "[...]";
constexpr std::string_view clip_command = "/clip";

}  // namespace

// The worker shares nothing with the editor but the promise, so a prompt
// that ends while the tool still runs neither waits for it nor is touched
// by it afterwards.
std::future<std::string> fetch_clipboard_text(const clipboard::StopToken& stop) {
    std::promise<std::string> promise;
    std::future<std::string> result = promise.get_future();
    std::thread([promise = std::move(promise), stop]() mutable {
        try {
            promise.set_value(clipboard::get_text(false, false, stop));
        } catch (...) {
            promise.set_exception(std::current_exception());
        }
    }).detach();
    return result;
}

void start_clipboard_fetch(PendingPaste& pending, std::size_t start, std::size_t length,
                           const ClipboardFetch& fetch) {
    pending.result = fetch();
    pending.active = true;
    pending.start = start;
    pending.length = length;
    pending.block_laid = false;
    pending.placeholder_inserted = false;
}

void start_paste_at_cursor(PendingPaste& pending, EditBuffer& buffer,
                           const ClipboardFetch& fetch) {
    if (pending.active) {
        return;
    }
    const std::size_t at = buffer.cursor;
    insert_at_cursor(buffer, paste_placeholder);
    start_clipboard_fetch(pending, at, paste_placeholder.size(), fetch);
    pending.placeholder_inserted = true;
}

void check_clip_command(PendingPaste& pending, EditBuffer& buffer, const ClipboardFetch& fetch) {
    const std::size_t n = clip_command.size();
    if (pending.active || buffer.cursor < n) {
        return;
    }
    const std::size_t start = buffer.cursor - n;
    // Only typed text is a command: never bytes of a paste block.
    if (std::string_view(buffer.text).substr(start, n) == clip_command &&
        !overlaps_block(buffer.blocks, start, n)) {
        start_clipboard_fetch(pending, start, n, fetch);
    }
}

void settle_paste_for_submit(PendingPaste& pending, EditBuffer& buffer) {
    if (!paste_ready(pending)) {
        return;
    }
    const auto loading = find_loading_block(buffer.blocks);
    const bool cancelled = pending.block_laid && !loading;
    const bool placeholder = pending.placeholder_inserted && !cancelled;
    const std::size_t start = loading ? buffer.blocks[*loading].start : pending.start;
    const std::size_t length = loading ? buffer.blocks[*loading].length : pending.length;
    if (update_pending_paste(pending, buffer) || !placeholder) {
        return;
    }
    // The fetch failed: the placeholder is no text of the user's.
    splice_paste(buffer, start, length, std::string());
}

bool paste_ready(const PendingPaste& pending) {
    return pending.active &&
           pending.result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

bool update_pending_paste(PendingPaste& pending, EditBuffer& buffer) {
    if (!pending.active) {
        return false;
    }
    Blocks& blocks = buffer.blocks;
    auto loading = find_loading_block(blocks);
    if (loading) {
        pending.start = blocks[*loading].start;
        pending.length = blocks[*loading].length;
    }
    // The user deleted the placeholder: the paste has nowhere to go.
    bool cancelled = pending.block_laid && !loading;
    if (!paste_ready(pending)) {
        if (!loading && !cancelled && pending.length != 0) {
            lay_loading_block(pending, blocks);
        }
        return false;
    }
    std::string clip;
    try {
        clip = pending.result.get();
    } catch (...) {
        remove_loading_block(blocks);
        deactivate(pending);
        return false;
    }
    if (cancelled) {
        deactivate(pending);
        return false;
    }
    apply_paste(pending, buffer, std::move(clip));
    return true;
}

std::string normalize_line_ends(std::string_view clip) {
    std::string out;
    out.reserve(clip.size());
    for (std::size_t i = 0; i < clip.size(); ++i) {
        if (clip[i] != '\r') {
            out.push_back(clip[i]);
            continue;
        }
        out.push_back('\n');
        if (i + 1 < clip.size() && clip[i + 1] == '\n') {
            ++i;
        }
    }
    return out;
}

void apply_paste(PendingPaste& pending, EditBuffer& buffer, std::string clip) {
    remove_loading_block(buffer.blocks);
    splice_paste(buffer, pending.start, pending.length, std::move(clip));
    deactivate(pending);
}

void splice_paste(EditBuffer& buffer, std::size_t start, std::size_t length, std::string clip) {
    clip = render::repair_utf8(normalize_line_ends(clip));
    Blocks& blocks = buffer.blocks;
    std::size_t size = buffer.text.size();
    if (start > size) {
        start = size;
        length = 0;
    } else if (start + length > size) {
        length = size - start;
    }
    if (length != 0) {
        shift_blocks_after_delete(blocks, start, start + length);
    }
    buffer.text.replace(start, length, clip);

    std::size_t& cursor = buffer.cursor;
    if (cursor >= start && cursor <= start + length) {
        cursor = start + clip.size();
    } else if (cursor > start + length) {
        cursor = cursor - length + clip.size();
    }
    for (PasteBlock& block : blocks) {
        if (block.start >= start) {
            block.start += clip.size();
        } else if (block.start + block.length > start) {
            block.length += clip.size();
        }
    }
    if (clip.size() > collapse_threshold) {
        add_block(blocks, start, clip.size(), render::paste_label(clip));
    }
}

}  // namespace input

// Clipboard paste on a worker thread, spliced into the buffer when it is ready.
#include <chrono>
#include <exception>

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
    for (PasteBlock& block : blocks) {
        if (block.start == pending.start && block.length == pending.length) {
            block.label = std::string(loading_label);
            block.loading = true;
            pending.block_laid = true;
            return;
        }
    }
    add_block(blocks, pending.start, pending.length, std::string(loading_label), true);
    pending.block_laid = true;
}

}  // namespace

std::future<std::string> fetch_clipboard_text() {
    return std::async(std::launch::async, [] { return clipboard::get_text(false, false); });
}

void start_clipboard_fetch(PendingPaste& pending, std::size_t start, std::size_t length,
                           const ClipboardFetch& fetch) {
    pending.result = fetch();
    pending.active = true;
    pending.start = start;
    pending.length = length;
    pending.block_laid = false;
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
        if (!cancelled && pending.length != 0) {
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
    Blocks& blocks = buffer.blocks;
    clip = render::repair_utf8(normalize_line_ends(clip));
    std::size_t size = buffer.text.size();
    std::size_t start = pending.start;
    std::size_t length = pending.length;
    if (start > size) {
        start = size;
        length = 0;
    } else if (start + length > size) {
        length = size - start;
    }
    remove_loading_block(blocks);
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
    deactivate(pending);
}

}  // namespace input

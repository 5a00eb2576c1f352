// The editor loop and its contract with the prompt operations.
#pragma once

#include <cstddef>
#include <future>
#include <optional>
#include <string>
#include <unordered_set>

#include "input/buffer.h"
#include "render/render.h"

namespace input {

enum class EditorMode { Input = 0, Edit = 1, AutoReturn = 2 };

struct EditOutcome {
    std::optional<std::string> text;
    bool interrupted = false;
    bool timed_out = false;
};

EditOutcome run_editor(const std::string& prompt, EditBuffer buffer, EditorMode mode,
                       const std::unordered_set<std::string>& options, bool enter_newline,
                       int timeout_ms);

// The visible frame of one iteration: prompt and display laid out at the
// terminal's width, cut to its height around the cursor.
Frame compose_frame(const std::string& prompt, const EditBuffer& buffer, const Blocks& blocks,
                    int width, int height);

// ---- Asynchronous clipboard paste --------------------------------------

struct PendingPaste {
    bool active = false;
    std::size_t start = 0;
    std::size_t length = 0;
    std::future<std::string> result;
    // The loading block has been laid over the placeholder. Once laid, a
    // missing block means the user deleted the placeholder: the paste is
    // cancelled and its text dropped when the fetch ends.
    bool block_laid = false;
};

// Clip texts longer than this become a paste block with a label.
inline constexpr std::size_t collapse_threshold = 120;

void start_clipboard_fetch(PendingPaste& pending, std::size_t start, std::size_t length);
// The paste step; true when a paste was applied (the idle timer restarts then).
bool update_pending_paste(PendingPaste& pending, EditBuffer& buffer, Blocks& blocks);
// Whether the fetch has finished, so the next paste step will apply or drop it.
bool paste_ready(const PendingPaste& pending);
void apply_paste(PendingPaste& pending, EditBuffer& buffer, Blocks& blocks, std::string clip);
// CR LF and lone CR become LF.
std::string normalize_line_ends(std::string_view clip);

}  // namespace input

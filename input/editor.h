// The editor loop and its contract with the prompt operations.
#pragma once

#include <chrono>
#include <cstddef>
#include <future>
#include <optional>
#include <string>
#include <unordered_set>

#include "input/buffer.h"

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

// ---- Asynchronous clipboard paste --------------------------------------

struct PendingPaste {
    bool active = false;
    std::size_t start = 0;
    std::size_t length = 0;
    std::future<std::string> result;
    // Set when the user deleted the placeholder: the fetched text is dropped.
    bool cancelled = false;
};

// Clip texts longer than this become a paste block with a label.
inline constexpr std::size_t collapse_threshold = 120;

void start_clipboard_fetch(PendingPaste& pending, std::size_t start, std::size_t length);
// The paste step; returns true when a paste was applied (the idle timer restarts).
bool update_pending_paste(PendingPaste& pending, EditBuffer& buffer, Blocks& blocks);
void apply_paste(PendingPaste& pending, EditBuffer& buffer, Blocks& blocks, std::string clip);
// CR LF and lone CR become LF.
std::string normalize_line_ends(std::string clip);

}  // namespace input

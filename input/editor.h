// The editor loop and its contract with the prompt operations.
#pragma once

#include <cstddef>
#include <functional>
#include <future>
#include <string>
#include <unordered_set>

#include "clipboard/clipboard.h"
#include "input/buffer.h"
#include "input/input.h"
#include "render/render.h"

namespace input {

class Terminal;

enum class EditorMode { Input = 0, Edit = 1, AutoReturn = 2 };

// How a prompt ended. Signalled: the host's signal check asked for the end.
enum class EditEnd { Submitted, Aborted, Interrupted, TimedOut, Signalled };

struct EditOutcome {
    EditEnd end = EditEnd::Submitted;
    std::string text;  // the submitted text; empty for the other ends
};

// Starts one clipboard fetch and hands over its text when it is done.
using ClipboardFetch = std::function<std::future<std::string>()>;

// The clipboard's text, fetched on a worker thread; "" once stop is asked.
std::future<std::string> fetch_clipboard_text(const clipboard::StopToken& stop);

// One prompt on the process's terminal with the real clipboard.
EditOutcome run_editor(const std::string& prompt, EditBuffer buffer, EditorMode mode,
                       const std::unordered_set<std::string>& options, bool enter_newline,
                       int timeout_ms, const SignalCheck& on_signal = {});
// One prompt on the given terminal and clipboard.
EditOutcome run_editor(const std::string& prompt, EditBuffer buffer, EditorMode mode,
                       const std::unordered_set<std::string>& options, bool enter_newline,
                       int timeout_ms, Terminal& terminal, const ClipboardFetch& fetch,
                       const SignalCheck& on_signal = {});

// The visible frame of one iteration: prompt and display laid out at the
// terminal's width, cut to its height around the cursor.
render::Frame compose_frame(const std::string& prompt, const EditBuffer& buffer, int width,
                            int height);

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
    // Ctrl+V put "[...]" in the text (a "/clip" command was typed instead).
    bool placeholder_inserted = false;
};

// Clip texts longer than this become a paste block with a label.
inline constexpr std::size_t collapse_threshold = 120;

void start_clipboard_fetch(PendingPaste& pending, std::size_t start, std::size_t length,
                           const ClipboardFetch& fetch);
// The paste step; true when a paste was applied (the idle timer restarts then).
bool update_pending_paste(PendingPaste& pending, EditBuffer& buffer);
// Whether the fetch has finished, so the next paste step will apply or drop it.
bool paste_ready(const PendingPaste& pending);
void apply_paste(PendingPaste& pending, EditBuffer& buffer, std::string clip);
// Replaces [start, start + length) with the pasted text, line ends made LF;
// a long paste becomes one block drawn as its label.
void splice_paste(EditBuffer& buffer, std::size_t start, std::size_t length, std::string clip);
// Ctrl+V: a placeholder at the cursor, and a fetch that will replace it.
void start_paste_at_cursor(PendingPaste& pending, EditBuffer& buffer, const ClipboardFetch& fetch);
// "/clip" typed as plain text just before the cursor starts a fetch over it.
void check_clip_command(PendingPaste& pending, EditBuffer& buffer, const ClipboardFetch& fetch);
// At submit, once the fetch has finished: its text lands in place; a failed
// Ctrl+V takes its placeholder away.
void settle_paste_for_submit(PendingPaste& pending, EditBuffer& buffer);
// CR LF and lone CR become LF.
std::string normalize_line_ends(std::string_view clip);

}  // namespace input

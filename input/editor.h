// The editor loop and its contract with the prompt operations.
#pragma once

#include <cstddef>
#include <functional>
#include <future>
#include <string>
#include <unordered_set>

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

// The clipboard's text, fetched on a worker thread.
std::future<std::string> fetch_clipboard_text();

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

// A clipboard fetch in progress. Its place is its loading block: edits move
// the block, and a user who deletes it cancels the paste.
struct PendingPaste {
    std::future<std::string> result;
    // Put back where the block lies when the fetch brings no text: the
    // "/clip" the user typed; nothing for Ctrl+V's placeholder.
    std::string typed;

    bool active() const { return result.valid(); }
    // Whether the fetch has finished, so land_paste will settle it.
    bool ready() const;
};

// Ctrl+V: a loading placeholder at the cursor, and a fetch that will replace it.
void start_paste_at_cursor(PendingPaste& pending, EditBuffer& buffer, const ClipboardFetch& fetch);
// "/clip" typed as plain text at the start of a word, just before the
// cursor, starts a fetch over it.
void check_clip_command(PendingPaste& pending, EditBuffer& buffer, const ClipboardFetch& fetch);
// Settles a finished fetch: its text replaces the loading block, or what
// was typed comes back when it brings none; a cancelled paste is dropped.
// True when the buffer changed.
bool land_paste(PendingPaste& pending, EditBuffer& buffer);

}  // namespace input

// The editor core: what a prompt does with each event, free of I/O and of
// time. The loop (editor.cpp) owns the waits and the drawing; the core owns
// the buffer, the key table and the clipboard paste's place in the text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_set>

#include "input/buffer.h"
#include "input/history.h"
#include "input/input.h"
#include "input/keys.h"
#include "render/incremental.h"
#include "input/undo.h"
#include "render/render.h"

namespace input {

enum class EditorMode { Input = 0, Edit = 1, AutoReturn = 2 };

// How a prompt ended. Signalled: the host's signal check asked for the end.
enum class EditEnd { Submitted, Aborted, Interrupted, TimedOut, Signalled };

struct EditOutcome {
    EditEnd end = EditEnd::Submitted;
    std::string text;  // the submitted text; empty for the other ends
    std::vector<EntryBlock> blocks;  // the submitted text's paste blocks
};

// Everything a prompt is asked with besides its prompt string and text.
struct PromptOptions {
    EditorMode mode = EditorMode::Input;
    std::unordered_set<std::string> options;  // AutoReturn: texts that submit at once
    bool enter_newline = false;               // Edit: Enter inserts a line feed
    int timeout_ms = 0;                       // idle timeout; 0 or less: none
    SignalCheck on_signal;                    // may be empty
    bool erase_is_ctrl_h = false;             // the terminal's erase character: 0x08 is Backspace
    std::shared_ptr<const HistoryView> history = nullptr;  // to recall and search; may be null
};

// ---- The key table -----------------------------------------------------

enum class Command {
    Ignore,
    InsertText,     // the key's bytes
    InsertNewline,
    TerminalPaste,  // a bracketed paste's text
    PasteSoFar,     // what a stalled paste has brought so far, shown only
    ClipboardPaste,
    Submit,
    Interrupt,
    Abort,
    Edit,           // a change of the buffer by `edit`
    Undo,
    Redo,
    StopJob,        // Ctrl+Z
    LineUp,         // a line up; on the first line, the older entry
    LineDown,       // a line down; on the last line, the newer entry or the draft
    Search,         // Ctrl+R
};

struct Binding {
    Command command = Command::Ignore;
    void (*edit)(EditBuffer&) = nullptr;
};

// What a key does in a prompt with these options.
Binding binding_for(KeyKind key, const PromptOptions& options);
// Keys that can only add text: frames between them may be skipped, since
// skipping cannot change how far the drawing reached down the screen.
bool inserts_only(Command command);

// ---- The clipboard paste -----------------------------------------------

// What a clipboard fetch brought.
struct FetchedClip {
    std::string text;          // empty when the tool failed or found none
    bool tool_found = true;    // false: no clipboard tool could be reached
    std::string_view failure;  // the notice of a fetch that failed for a reason of its own
};

inline constexpr std::string_view no_tool_notice = "[no clipboard tool]";
inline constexpr std::string_view empty_clipboard_notice = "[clipboard empty]";
inline constexpr std::string_view not_started_notice = "[clipboard tool did not start]";
inline constexpr std::string_view timed_out_notice = "[clipboard tool timed out]";
inline constexpr std::string_view too_large_notice = "[clipboard text too large]";
inline constexpr std::string_view waiting_label = "[waiting for clipboard...]";

// A clipboard fetch in progress. Its place is its loading block: edits move
// the block, and a user who deletes it cancels the paste.
struct PendingPaste {
    bool active = false;
    // Put back where the block lies when the fetch brings no text: the
    // "/clip" the user typed; nothing for Ctrl+V's placeholder.
    std::string typed;
};

// Ctrl+V: a loading placeholder at the cursor. True: a fetch is to start.
bool start_paste_at_cursor(PendingPaste& pending, EditBuffer& buffer);
// "/clip" typed as plain text at the start of a word, just before the
// cursor, becomes a loading block; asked when a key ends the word. The bytes
// from `typed_from` to the cursor are the ones typed. True: a fetch is to
// start.
bool check_clip_command(PendingPaste& pending, EditBuffer& buffer, std::size_t typed_from);

// The text typed in one go up to the cursor: only typed bytes can spell a
// command, never those of a paste, a landed clip or an undo. Any other
// change ends the run; a clip landing before the cursor keeps what was
// typed after it.
class TypedRun {
public:
    // A key typed at `cursor` goes on with the run when the run ended there.
    void type_at(std::size_t cursor) {
        if (!open_ || cursor != to_) from_ = cursor;
        open_ = true;
    }
    void typed_to(std::size_t cursor) { to_ = cursor; }
    void end() { open_ = false; }
    // [start, end) of the text became `size` bytes.
    void landed(std::size_t start, std::size_t end, std::size_t size);
    // Where the typed text just before `cursor` starts; `cursor` for none.
    std::size_t start_before(std::size_t cursor) const {
        return open_ && cursor == to_ ? from_ : cursor;
    }

private:
    std::size_t from_ = 0;
    std::size_t to_ = 0;
    bool open_ = false;
};
// A finished fetch's text (empty when it failed or found none) replaces the
// loading block; no text gives back what was typed; a cancelled paste is
// dropped. True when the buffer changed.
bool land_paste(PendingPaste& pending, EditBuffer& buffer, std::string_view clip);

// ---- Entries in the buffer ---------------------------------------------

// The text and its paste blocks (a loading block is never an entry's).
HistoryEntry entry_of(const EditBuffer& buffer);
// The same without a copy of the text; the buffer is left empty.
HistoryEntry take_entry(EditBuffer& buffer);
// The buffer becomes the entry, its blocks folded, the cursor at `cursor`.
void show_entry(EditBuffer& buffer, const HistoryEntry& entry, std::size_t cursor);

// The line under the text while Ctrl+R searches: these, then the query.
inline constexpr std::string_view search_heading = "search: ";
inline constexpr std::string_view failed_search_heading = "no match: ";

// ---- The core ----------------------------------------------------------

// What the loop is to do after an event.
struct Reaction {
    bool changed = false;            // the frame is to be drawn again
    bool start_fetch = false;        // a clipboard fetch is to start
    bool activity = false;           // the idle timer starts again
    bool keep_for_next = false;      // the key is no longer this prompt's: its bytes go to the next
    bool notice = false;             // a notice is shown from now on, until drop_notice
    bool stop_job = false;           // the job is to stop as on the terminal's suspend key
    std::optional<EditEnd> end;      // the prompt ends
};

class EditorCore {
public:
    EditorCore(EditBuffer buffer, const PromptOptions& options);
    // The buffer records into the core's own history.
    EditorCore(const EditorCore&) = delete;
    EditorCore& operator=(const EditorCore&) = delete;

    // `now` only groups typing for undo: a pause ends a step.
    Reaction on_key(const KeyEvent& key, Clock::time_point now);
    // The same, taking a paste's text rather than copying it.
    Reaction on_key(KeyEvent&& key, Clock::time_point now);
    // What a clipboard fetch brought. One that brought no text leaves a
    // notice in place of its label.
    Reaction on_fetch(const FetchedClip& clip, Clock::time_point now);
    // The notice's time is over: the text is shown as it is.
    Reaction drop_notice();
    bool showing_notice() const { return notice_.has_value(); }
    bool searching() const { return search_.has_value(); }
    // Whether the text as it is now is one of the options that submit.
    bool matches() const;

    // Whether the key can only add text (see inserts_only); while a notice
    // is shown, none does, since the key takes the notice away.
    bool inserts_only(const KeyEvent& key) const;
    bool fetching() const { return pending_.active; }
    const EditBuffer& buffer() const { return buffer_; }
    // The submitted text and its blocks, handed over at the prompt's end.
    HistoryEntry take_entry() { return input::take_entry(buffer_); }
    // The frame for the terminal's size, a stalled paste shown in place;
    // `layout` is kept from frame to frame, and laid out again only where
    // the buffer changed.
    render::Frame frame(render::IncrementalLayout& layout, const std::string& prompt, int width,
                        int height);

private:
    void submit(Reaction& reaction);
    void end_word(Reaction& reaction);
    void apply(const Binding& binding, KeyEvent& key, Reaction& reaction);
    // Up and Down at the edges of the text.
    bool recall_older();
    bool recall_newer();
    void recall(std::size_t index);
    // A key while Ctrl+R searches; false for a key that is not the search's:
    // it takes the match into the text, then acts as usual.
    bool search_key(const KeyEvent& key);
    render::Frame search_frame(const std::string& prompt, int width, int height) const;

    UndoHistory history_;
    EditBuffer buffer_;
    const PromptOptions& options_;
    std::unordered_set<std::size_t> option_sizes_;  // the text is hashed only when its size can match
    PendingPaste pending_;
    TypedRun typed_;
    bool submitting_ = false;  // a submit waits for the fetch to land
    std::optional<std::string> paste_so_far_;
    // Drawn over the text it stands on, which stays the buffer's: what a
    // paste that brought no text gave back.
    struct Notice {
        Range place;
        std::string_view text;
    };
    std::optional<Notice> notice_;
    // Up and Down over the history, and the text written before the first
    // Up, given back past the newest entry.
    Recall recall_;
    std::optional<HistoryEntry> draft_;
    std::size_t draft_cursor_ = 0;
    std::optional<SearchIndex> search_index_;  // kept for every search of the prompt
    std::optional<HistorySearch> search_;
};

// The visible frame: prompt and display laid out at the terminal's width,
// cut to its height around the cursor.
render::Frame compose_frame(const std::string& prompt, const EditBuffer& buffer, int width,
                            int height);

}  // namespace input

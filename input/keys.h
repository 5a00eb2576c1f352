// Key decoder: the bytes a terminal sends, turned into key events.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace input {

enum class KeyKind {
    Text,
    Enter,
    Backspace,
    CtrlC,
    CtrlN,
    CtrlD,
    CtrlV,
    CtrlShiftV,
    DeleteWordBack,
    Left,
    Right,
    CtrlLeft,
    CtrlRight,
    CtrlUp,
    CtrlDown,
    Up,
    Down,
    Home,
    End,
    CtrlA,
    CtrlE,
    CtrlU,
    CtrlK,
    Undo,       // Ctrl+_ (also sent for Ctrl+/ and Ctrl+-)
    Redo,       // Ctrl+Y
    OpenBlock,  // Ctrl+O
    CtrlZ,
    AltEnter,
    CtrlDelete,
    Delete,
    CtrlH,           // 0x08: Backspace where the terminal's erase character is ^H
    ShiftEnter,
    CtrlEnter,
    CtrlShiftEnter,
    AltB,
    AltF,
    AltD,
    Release,         // a key let go: nothing to do, not even activity
    KeyboardFlagsReply,     // the terminal's answer to the keyboard flags query
    DeviceAttributesReply,  // its answer to the primary device attributes request
    CtrlR,   // search the history
    CtrlG,   // leave the search
    Escape,  // ESC alone
    Unrecognised,
    Paste,       // the text of a bracketed paste, never keys
    PasteSoFar,  // a bracketed paste has stalled: the text that came so far
};

struct KeyEvent {
    KeyKind kind = KeyKind::Unrecognised;
    std::string text;  // Text: the typed character's bytes; Paste, PasteSoFar: the pasted bytes
    bool well_formed = false;  // Paste: checked as it came, the text is known to be UTF-8
};

using Clock = std::chrono::steady_clock;

// Longest wait for each continuation byte of a UTF-8 character.
inline constexpr int utf8_continuation_wait_ms = 100;
// Quiet inside a bracketed paste after which what came so far is shown.
inline constexpr int paste_stall_ms = 200;
// Quiet inside a bracketed paste after which a Ctrl+C byte read alone ends
// the prompt: the way out when a terminal never sends the end marker.
inline constexpr int paste_escape_quiet_ms = 1000;

// Pure classification pieces.
// The event for a first byte other than ESC and 0x80..0xff.
KeyEvent classify_first_byte(unsigned char b);
// Length of the UTF-8 sequence announced by a lead byte >= 0x80 (1..4).
int utf8_sequence_length(unsigned char lead);
// The event for the bytes S that followed ESC (ESC itself not included):
// one byte (Alt plus a key), or a whole CSI or SS3 sequence, classified by
// its parameters and final byte. A sequence that is not whole, malformed
// or over-long is Unrecognised.
KeyEvent classify_escape(std::string_view s);
// The terminal's answers to a query: never keys.
bool is_reply(KeyKind kind);

// Turns bytes into key events. Bytes are pushed as they arrive; an event
// comes out once its key is complete, or once the wait that tells a key
// from the next (after ESC, between the bytes of a sequence or of a UTF-8
// character) has run out. The decoder never waits itself: it names the
// time it needs to be asked again, so no signal or other wake of the
// caller can cut a key or a paste.
class KeyDecoder {
public:
    // Bytes that arrived at `now`, as one read returned them.
    void push(std::string_view bytes, Clock::time_point now);
    // The next complete event as of `now`.
    std::optional<KeyEvent> next(Clock::time_point now);
    // The bytes `event`, the event next() returned last, was decoded from.
    // A paste's own bytes are kept once, as its text, and put back in place.
    std::string raw(const KeyEvent& event) const;
    // When next() can give an event without more bytes; none: only bytes help.
    std::optional<Clock::time_point> deadline() const;
    // The most bytes the next read may take. Outside a paste one: a byte
    // past the key being decoded belongs to whoever reads next. A paste is
    // this prompt's, and large reads keep it fast.
    std::size_t read_limit() const;
    bool in_paste() const { return state_ == State::Paste; }
    // While the terminal's answers are awaited, an escape sequence may come
    // in pieces as slowly as an answer over a slow link does.
    void expect_replies(bool expecting) { expecting_replies_ = expecting; }
    // The pushed bytes that no event taken has used, in order; the decoder
    // starts afresh.
    std::string take_unread();

private:
    enum class State { Idle, Escape, Utf8, Paste };

    void feed(std::string_view bytes, Clock::time_point now);
    void feed_byte(unsigned char b);
    void feed_after_escape(unsigned char b);
    void feed_paste(std::string_view bytes, Clock::time_point now);
    // The paste so far checked as UTF-8 up to `end`, where a character ends.
    void check_paste(std::size_t end);
    void emit(KeyEvent event);
    void complete_partial();

    struct Decoded {
        KeyEvent event;
        std::string raw;  // the bytes it was decoded from; a paste's without its text and end
    };
    std::deque<Decoded> ready_;
    State state_ = State::Idle;
    std::string raw_;      // the bytes of the key being decoded
    std::string partial_;  // its sequence after ESC, its UTF-8 bytes, or the paste so far
    std::size_t utf8_left_ = 0;
    // How far the paste has been checked as it came, while the reads wait
    // on the terminal, and whether all of that was well-formed.
    std::size_t paste_checked_ = 0;
    bool paste_ill_formed_ = false;
    bool overlong_ = false;  // the sequence outgrew partial_: it is dropped whole
    bool expecting_replies_ = false;
    std::string last_raw_;
    Clock::time_point last_byte_{};
    bool stall_shown_ = false;
};

}  // namespace input

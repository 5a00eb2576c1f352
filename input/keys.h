// Key decoder: the bytes a terminal sends, turned into key events.
#pragma once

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
    Unrecognised,
    Paste,  // the text of a bracketed paste, never keys
};

struct KeyEvent {
    KeyKind kind = KeyKind::Unrecognised;
    std::string text;  // Text: the bytes of the typed character; Paste: the pasted bytes
};

// Where the decoder gets its bytes; the terminal in the editor, a script in tests.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Blocks for one byte; throws on error or end of input.
    virtual unsigned char read_byte() = 0;
    // Waits up to timeout_ms for a byte; false on timeout or an error condition.
    virtual bool wait_byte(int timeout_ms) = 0;
    // Gives back the byte just read, to be read again next.
    virtual void unread_byte() = 0;
};

// Longest wait for each continuation byte of a UTF-8 character.
inline constexpr int utf8_continuation_wait_ms = 100;
// A bracketed paste whose end marker does not come ends after this quiet time.
inline constexpr int paste_quiet_ms = 1000;

// Pure classification pieces.
// The event for a first byte other than ESC and 0x80..0xff.
KeyEvent classify_first_byte(unsigned char b);
// Length of the UTF-8 sequence announced by a lead byte >= 0x80 (1..4).
int utf8_sequence_length(unsigned char lead);
// The event for the bytes S that followed ESC (ESC itself not included).
KeyEvent classify_escape(std::string_view s);

// Reads one key press from the source.
KeyEvent read_key(ByteSource& source);

}  // namespace input

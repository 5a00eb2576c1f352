// Key decoder: control bytes, UTF-8 characters and the escape sequences of
// cursor and editing keys, told apart from a lone ESC by short waits.
#include "input/keys.h"

#include <optional>

namespace input {

namespace {

constexpr unsigned char kEscape = 0x1b;
// Waits inside an escape sequence: for the byte after ESC, then between the
// bytes that follow "[" or "O".
constexpr int kAfterEscapeWaitMs = 20;
constexpr int kSequenceGapMs = 10;
constexpr int kMaxSequenceTail = 24;

KeyEvent key(KeyKind kind) { return KeyEvent{kind, {}}; }

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}
bool ends_with(std::string_view s, char c) { return !s.empty() && s.back() == c; }
bool contains(std::string_view s, std::string_view part) {
    return s.find(part) != std::string_view::npos;
}

bool is_sequence_final(unsigned char c) {
    return c == 'A' || c == 'B' || c == 'C' || c == 'D' || c == 'u' || c == '~';
}

// CSI u forms: Ctrl+Backspace (key 127 or 8), Ctrl+V and Ctrl+Shift+V.
std::optional<KeyKind> classify_csi_u(std::string_view s) {
    if (contains(s, "127;5") || starts_with(s, "[8;5")) return KeyKind::DeleteWordBack;
    if (contains(s, "86;") || contains(s, "118;")) {
        return contains(s, ";6u") ? KeyKind::CtrlShiftV : KeyKind::CtrlV;
    }
    return std::nullopt;
}

KeyKind classify_arrow(std::string_view s) {
    const bool ctrl = contains(s, ";5") || contains(s, "[5");
    switch (s.back()) {
        case 'A': return ctrl ? KeyKind::CtrlUp : KeyKind::Up;
        case 'B': return ctrl ? KeyKind::CtrlDown : KeyKind::Down;
        case 'C': return ctrl ? KeyKind::CtrlRight : KeyKind::Right;
        default: return ctrl ? KeyKind::CtrlLeft : KeyKind::Left;
    }
}

bool is_arrow_final(char c) { return c == 'A' || c == 'B' || c == 'C' || c == 'D'; }

KeyKind classify_csi_tilde(std::string_view s) {
    if (!ends_with(s, '~')) return KeyKind::Unrecognised;
    if (starts_with(s, "[3;5~")) return KeyKind::CtrlDelete;
    if (starts_with(s, "[3")) return KeyKind::Delete;
    return KeyKind::Unrecognised;
}

KeyEvent read_utf8_character(ByteSource& source, unsigned char lead) {
    KeyEvent event{KeyKind::Text, std::string(1, static_cast<char>(lead))};
    for (int i = 1; i < utf8_sequence_length(lead); ++i) {
        // A terminal that does not send UTF-8 must not stall the editor.
        if (!source.wait_byte(utf8_continuation_wait_ms)) break;
        const unsigned char next = source.read_byte();
        // A byte that cannot continue the character is a key of its own:
        // Enter after a stray lead byte still submits.
        if ((next & 0xC0) != 0x80) {
            source.unread_byte();
            break;
        }
        event.text.push_back(static_cast<char>(next));
    }
    return event;
}

// The bytes after ESC: one byte, and after "[" or "O" up to 24 more until a
// final byte or a gap.
std::string read_escape_tail(ByteSource& source) {
    std::string s;
    if (!source.wait_byte(kAfterEscapeWaitMs)) return s;
    s.push_back(static_cast<char>(source.read_byte()));
    if (s[0] != '[' && s[0] != 'O') return s;
    for (int i = 0; i < kMaxSequenceTail; ++i) {
        if (!source.wait_byte(kSequenceGapMs)) break;
        const unsigned char c = source.read_byte();
        s.push_back(static_cast<char>(c));
        if (is_sequence_final(c)) break;
    }
    return s;
}

// The bytes of a bracketed paste up to its end marker. A sender that drops
// the marker (a cut connection, a hostile program) cannot keep the editor in
// paste mode: a quiet second ends the paste with what came.
std::string read_paste_body(ByteSource& source) {
    constexpr std::string_view end_marker = "\x1b[201~";
    std::string body;
    while (source.wait_byte(paste_quiet_ms)) {
        body.push_back(static_cast<char>(source.read_byte()));
        if (body.back() == '~' && body.size() >= end_marker.size() &&
            std::string_view(body).substr(body.size() - end_marker.size()) == end_marker) {
            body.resize(body.size() - end_marker.size());
            break;
        }
    }
    return body;
}

}  // namespace

KeyEvent classify_first_byte(unsigned char b) {
    switch (b) {
        case 0x01: return key(KeyKind::CtrlA);
        case 0x03: return key(KeyKind::CtrlC);
        case 0x04: return key(KeyKind::CtrlD);
        case 0x05: return key(KeyKind::CtrlE);
        case 0x08:
        case 0x17: return key(KeyKind::DeleteWordBack);
        case 0x0a:
        case 0x0d: return key(KeyKind::Enter);
        case 0x0b: return key(KeyKind::CtrlK);
        case 0x0e: return key(KeyKind::CtrlN);
        case 0x0f: return key(KeyKind::OpenBlock);
        case 0x15: return key(KeyKind::CtrlU);
        case 0x16: return key(KeyKind::CtrlV);
        case 0x19: return key(KeyKind::Redo);
        case 0x1a: return key(KeyKind::CtrlZ);
        case 0x1f: return key(KeyKind::Undo);
        case 0x7f: return key(KeyKind::Backspace);
        default: break;
    }
    if (b < 0x20) return key(KeyKind::Unrecognised);
    return KeyEvent{KeyKind::Text, std::string(1, static_cast<char>(b))};
}

int utf8_sequence_length(unsigned char lead) {
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 1;
}

KeyEvent classify_escape(std::string_view s) {
    if (s == "\x7f" || s == "\x08") return key(KeyKind::DeleteWordBack);
    if (s == "\r") return key(KeyKind::AltEnter);
    if (ends_with(s, 'u')) {
        if (const auto kind = classify_csi_u(s)) return key(*kind);
    }
    if (!s.empty() && is_arrow_final(s.back())) return key(classify_arrow(s));
    if (ends_with(s, 'H') || starts_with(s, "[1~") || starts_with(s, "[7~")) {
        return key(KeyKind::Home);
    }
    if (ends_with(s, 'F') || starts_with(s, "[4~") || starts_with(s, "[8~")) {
        return key(KeyKind::End);
    }
    if (s.empty() || starts_with(s, "O")) return key(KeyKind::Unrecognised);
    if (starts_with(s, "[")) return key(classify_csi_tilde(s));
    // Alt plus a key: the byte that followed ESC.
    return KeyEvent{KeyKind::Text, std::string(s)};
}

KeyEvent read_key(ByteSource& source) {
    const unsigned char b = source.read_byte();
    if (b == kEscape) {
        const std::string tail = read_escape_tail(source);
        if (tail == "[200~") return KeyEvent{KeyKind::Paste, read_paste_body(source)};
        return classify_escape(tail);
    }
    if (b >= 0x80) return read_utf8_character(source, b);
    return classify_first_byte(b);
}

}  // namespace input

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

constexpr std::string_view paste_start = "[200~";  // after ESC
constexpr std::string_view paste_end = "\x1b[201~";
constexpr std::size_t paste_read_size = 1 << 16;
constexpr unsigned char ctrl_c = 0x03;

Clock::duration ms(int n) { return std::chrono::milliseconds(n); }

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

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

void KeyDecoder::push(std::string_view bytes, Clock::time_point now) {
    // A wait that ran out before these bytes came has ended the key.
    if ((state_ == State::Escape || state_ == State::Utf8) && now > *deadline()) {
        complete_partial();
    }
    feed(bytes, now);
}

void KeyDecoder::feed(std::string_view bytes, Clock::time_point now) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (state_ == State::Paste) {
            feed_paste(bytes.substr(i), now);
            return;
        }
        feed_byte(static_cast<unsigned char>(bytes[i]));
        if (state_ == State::Paste) last_byte_ = now;
    }
    last_byte_ = now;
}

void KeyDecoder::feed_byte(unsigned char b) {
    switch (state_) {
        case State::Idle:
            raw_.assign(1, static_cast<char>(b));
            if (b == kEscape) {
                state_ = State::Escape;
            } else if (b >= 0x80 && utf8_sequence_length(b) > 1) {
                state_ = State::Utf8;
                partial_ = raw_;
                utf8_left_ = static_cast<std::size_t>(utf8_sequence_length(b)) - 1;
            } else if (b >= 0x80) {
                emit(KeyEvent{KeyKind::Text, raw_});
            } else {
                emit(classify_first_byte(b));
            }
            return;
        case State::Escape:
            raw_.push_back(static_cast<char>(b));
            partial_.push_back(static_cast<char>(b));
            if (partial_.size() == 1) {
                if (b != '[' && b != 'O') emit(classify_escape(partial_));
            } else if (partial_ == paste_start) {
                state_ = State::Paste;
                partial_.clear();
                stall_shown_ = false;
            } else if (is_sequence_final(b) || partial_.size() == 1 + kMaxSequenceTail) {
                emit(classify_escape(partial_));
            }
            return;
        case State::Utf8:
            // A byte that cannot continue the character is a key of its
            // own: Enter after a stray lead byte still submits.
            if (!is_continuation(b)) {
                complete_partial();
                feed_byte(b);
                return;
            }
            raw_.push_back(static_cast<char>(b));
            partial_.push_back(static_cast<char>(b));
            if (--utf8_left_ == 0) emit(KeyEvent{KeyKind::Text, partial_});
            return;
        case State::Paste:
            return;
    }
}

// A paste ends only at its end marker, however long it stalls: a part of
// it must never act as keys, nor be submitted alone.
void KeyDecoder::feed_paste(std::string_view bytes, Clock::time_point now) {
    if (bytes.size() == 1 && static_cast<unsigned char>(bytes[0]) == ctrl_c &&
        now - last_byte_ >= ms(paste_escape_quiet_ms)) {
        raw_.assign(1, static_cast<char>(ctrl_c));
        emit(KeyEvent{KeyKind::CtrlC, {}});
        last_byte_ = now;
        return;
    }
    const std::size_t from = partial_.size() >= paste_end.size() ? partial_.size() - paste_end.size() + 1 : 0;
    partial_.append(bytes);
    last_byte_ = now;
    stall_shown_ = false;
    const std::size_t at = partial_.find(paste_end, from);
    if (at == std::string::npos) return;
    const std::string rest = partial_.substr(at + paste_end.size());
    partial_.resize(at);
    // The text moves on whole: a long paste is held once, not as its text,
    // its bytes and a copy.
    emit(KeyEvent{KeyKind::Paste, std::move(partial_)});
    feed(rest, now);
}

void KeyDecoder::emit(KeyEvent event) {
    ready_.push_back({std::move(event), std::move(raw_)});
    raw_.clear();
    partial_ = std::string();
    state_ = State::Idle;
}

namespace {

std::string raw_of(const KeyEvent& event, const std::string& raw) {
    if (event.kind != KeyKind::Paste) return raw;
    return raw + event.text + std::string(paste_end);
}

}  // namespace

std::string KeyDecoder::raw(const KeyEvent& event) const { return raw_of(event, last_raw_); }

void KeyDecoder::complete_partial() {
    if (state_ == State::Escape) {
        emit(classify_escape(partial_));
    } else if (state_ == State::Utf8) {
        emit(KeyEvent{KeyKind::Text, partial_});
    }
}

std::optional<KeyEvent> KeyDecoder::next(Clock::time_point now) {
    if (ready_.empty()) {
        const std::optional<Clock::time_point> due = deadline();
        if (!due || now < *due) return std::nullopt;
        if (state_ == State::Paste) {
            stall_shown_ = true;
            last_raw_.clear();  // still the paste's: no byte is used up
            return KeyEvent{KeyKind::PasteSoFar, partial_};
        }
        complete_partial();
    }
    KeyEvent event = std::move(ready_.front().event);
    last_raw_ = std::move(ready_.front().raw);
    ready_.pop_front();
    return event;
}

std::optional<Clock::time_point> KeyDecoder::deadline() const {
    if (!ready_.empty()) return Clock::time_point::min();
    switch (state_) {
        case State::Escape:
            return last_byte_ + ms(partial_.empty() ? kAfterEscapeWaitMs : kSequenceGapMs);
        case State::Utf8:
            return last_byte_ + ms(utf8_continuation_wait_ms);
        case State::Paste:
            if (stall_shown_) return std::nullopt;
            return last_byte_ + ms(paste_stall_ms);
        case State::Idle:
            break;
    }
    return std::nullopt;
}

std::size_t KeyDecoder::read_limit() const { return state_ == State::Paste ? paste_read_size : 1; }

std::string KeyDecoder::take_unread() {
    std::string unread;
    for (const Decoded& decoded : ready_) unread += raw_of(decoded.event, decoded.raw);
    unread += raw_;
    if (state_ == State::Paste) unread += partial_;
    *this = KeyDecoder{};
    return unread;
}

}  // namespace input

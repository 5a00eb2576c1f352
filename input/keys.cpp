// Key decoder: control bytes, UTF-8 characters and escape sequences, told
// apart from a lone ESC by short waits. A sequence is parsed by its
// parameters and final byte; a key in kitty's or modifyOtherKeys' form is
// the event its legacy bytes give, whether or not the prompt asked for it.
#include "input/keys.h"

#include <algorithm>
#include <iterator>
#include <optional>

#include "render/render.h"

namespace input {

namespace {

constexpr unsigned char kEscape = 0x1b;
// Waits inside an escape sequence: for the byte after ESC, then between the
// bytes that follow "[" or "O". A terminal's reply ("[?") may come in pieces
// over a slow link, and no key starts that way, so it gets longer.
constexpr int kAfterEscapeWaitMs = 20;
constexpr int kSequenceGapMs = 10;
constexpr int kReplyGapMs = 100;
// Longer sequences are no key nor reply of any terminal: dropped whole.
constexpr std::size_t kMaxSequence = 128;

KeyEvent key(KeyKind kind) { return KeyEvent{kind, {}}; }

// ---- Parsing: "[" or "O", parameters, intermediates, final byte ----------

constexpr int kMaxParams = 4;
constexpr int kMaxSubParams = 8;
constexpr long kMaxValue = 0x10FFFF;

struct Param {
    long values[kMaxSubParams] = {};  // 0: absent or zero
    int count = 0;                    // sub-parameters given, ':'-separated
};

struct Sequence {
    char marker = 0;  // a private marker leading the parameters ('<', '=', '>', '?')
    Param params[kMaxParams];
    int count = 0;       // parameters, ';'-separated
    bool crowded = false;  // more parameters or sub-parameters than are kept
    bool intermediates = false;
    char final = 0;
};

bool is_final_byte(unsigned char c) { return c >= 0x40 && c <= 0x7e; }
bool continues_sequence(unsigned char c) { return c >= 0x20 && c <= 0x7e; }

// `body`: the bytes after "[" or "O". None: not one whole, well-formed sequence.
std::optional<Sequence> parse_sequence(std::string_view body) {
    if (body.empty() || !is_final_byte(static_cast<unsigned char>(body.back()))) {
        return std::nullopt;
    }
    Sequence seq;
    seq.final = body.back();
    body.remove_suffix(1);
    if (!body.empty() && body.front() >= '<' && body.front() <= '?') {
        seq.marker = body.front();
        body.remove_prefix(1);
    }
    int param = 0;
    int sub = 0;
    bool any = false;
    for (const char c : body) {
        if (c >= '0' && c <= '9') {
            if (seq.intermediates) return std::nullopt;
            any = true;
            if (param < kMaxParams && sub < kMaxSubParams) {
                long& v = seq.params[param].values[sub];
                v = v * 10 + (c - '0');
                if (v > kMaxValue) return std::nullopt;
                seq.params[param].count = std::max(seq.params[param].count, sub + 1);
            }
        } else if (c == ':' || c == ';') {
            if (seq.intermediates) return std::nullopt;
            any = true;
            if (c == ';') {
                ++param;
                sub = 0;
            } else {
                ++sub;
            }
            if (param >= kMaxParams || sub >= kMaxSubParams) seq.crowded = true;
        } else if (c >= 0x20 && c <= 0x2f) {
            seq.intermediates = true;
        } else {
            return std::nullopt;  // a marker past the start, or no sequence byte at all
        }
    }
    seq.count = any ? std::min(param + 1, kMaxParams) : 0;
    return seq;
}

long value(const Sequence& seq, int param, int sub = 0) {
    return param < seq.count ? seq.params[param].values[sub] : 0;
}

// ---- Modifiers and the keys they change -----------------------------------

constexpr unsigned kShift = 1, kAlt = 2, kCtrl = 4;
constexpr unsigned kLocks = 64 | 128;  // Caps Lock and Num Lock change no key here

// The modifier bits of a modifier parameter (1 + bits; absent is none).
unsigned modifier_bits(long param) {
    return param <= 1 ? 0U : static_cast<unsigned>(param - 1) & ~kLocks;
}

// Press and repeat act; release does nothing; anything else is no event.
std::optional<KeyEvent> event_type(long type) {
    if (type == 3) return key(KeyKind::Release);
    if (type > 3) return key(KeyKind::Unrecognised);
    return std::nullopt;
}

// Cursor keys: Ctrl alone makes the Ctrl variant; any other modifier is the
// plain key.
KeyEvent cursor_key(char final, unsigned mods) {
    const bool ctrl = mods == kCtrl;
    switch (final) {
        case 'A': return key(ctrl ? KeyKind::CtrlUp : KeyKind::Up);
        case 'B': return key(ctrl ? KeyKind::CtrlDown : KeyKind::Down);
        case 'C': return key(ctrl ? KeyKind::CtrlRight : KeyKind::Right);
        case 'D': return key(ctrl ? KeyKind::CtrlLeft : KeyKind::Left);
        case 'H': return key(KeyKind::Home);
        case 'F': return key(KeyKind::End);
        default: return key(KeyKind::Unrecognised);
    }
}

// "[ A", "[1;5A", "[5A" (an old Ctrl form), "O A", with kitty's event type.
KeyEvent cursor_sequence(const Sequence& seq) {
    if (seq.count > 2 || (seq.count == 2 && value(seq, 0) > 1)) return key(KeyKind::Unrecognised);
    const int at = seq.count == 2 ? 1 : 0;
    if (const auto type = event_type(value(seq, at, 1))) return *type;
    return cursor_key(seq.final, modifier_bits(value(seq, at)));
}

// "[n~" and "[n;m~": Home, End, Delete; the rest (Insert, Page Up and
// Down, function keys) do nothing here.
KeyEvent tilde_key(const Sequence& seq) {
    if (seq.count > 2) return key(KeyKind::Unrecognised);
    if (const auto type = event_type(value(seq, 1, 1))) return *type;
    const unsigned mods = modifier_bits(value(seq, 1));
    switch (value(seq, 0)) {
        case 1:
        case 7: return key(KeyKind::Home);
        case 4:
        case 8: return key(KeyKind::End);
        case 3: return key(mods == kCtrl ? KeyKind::CtrlDelete : KeyKind::Delete);
        default: return key(KeyKind::Unrecognised);
    }
}

// The control byte Ctrl plus the character `code` gives in a legacy
// terminal; none for characters that have none.
std::optional<unsigned char> control_byte(long code) {
    if (code >= 'a' && code <= 'z') return static_cast<unsigned char>(code - 'a' + 1);
    if (code >= '@' && code <= '_') return static_cast<unsigned char>(code & 0x1f);
    if (code == '/' || code == '-') return 0x1f;
    if (code == ' ') return 0x00;
    if (code == '?') return 0x7f;
    return std::nullopt;
}

bool append_utf8(std::string& out, long cp) {
    const bool control = cp < 0x20 || (cp >= 0x7f && cp < 0xa0);
    if (control || (cp >= 0xD800 && cp <= 0xDFFF) || cp > kMaxValue) return false;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
    return true;
}

// kitty's codes for keys with no character: the keypad, as the keys it
// stands for; the others (modifier keys alone, media keys) do nothing.
constexpr long kFunctionalFirst = 57344;
constexpr long kFunctionalLast = 57599;

struct KeypadKey {
    long code;
    long as;      // the character or control it types; 0: a cursor key
    char final;   // the cursor key's final byte, or '~' with Delete
};

constexpr KeypadKey keypad[] = {
    {57399, '0', 0}, {57400, '1', 0}, {57401, '2', 0}, {57402, '3', 0}, {57403, '4', 0},
    {57404, '5', 0}, {57405, '6', 0}, {57406, '7', 0}, {57407, '8', 0}, {57408, '9', 0},
    {57409, '.', 0}, {57410, '/', 0}, {57411, '*', 0}, {57412, '-', 0}, {57413, '+', 0},
    {57414, '\r', 0}, {57415, '=', 0}, {57416, ',', 0}, {57417, 0, 'D'}, {57418, 0, 'C'},
    {57419, 0, 'A'}, {57420, 0, 'B'}, {57423, 0, 'H'}, {57424, 0, 'F'}, {57426, 0, '~'},
};

// What a typed character gives with these modifiers, as the legacy bytes of
// the same key would.
KeyEvent character_key(long code, unsigned mods, const std::string& typed) {
    if (mods & kCtrl) {
        if ((mods & kShift) && (code == 'v' || code == 'V')) return key(KeyKind::CtrlShiftV);
        const auto byte = control_byte(code);
        return byte ? classify_first_byte(*byte) : key(KeyKind::Unrecognised);
    }
    if (mods == kAlt) {
        if (code == 'b') return key(KeyKind::AltB);
        if (code == 'f') return key(KeyKind::AltF);
        if (code == 'd') return key(KeyKind::AltD);
    }
    return KeyEvent{KeyKind::Text, typed};
}

// A key as kitty ("code[:shifted[:base]];mods[:event][;text]u") or
// modifyOtherKeys ("27;mods;code~") reports it: the event of its legacy form.
KeyEvent reported_key(long code, long shifted, long mod_param, long type, const Param* text) {
    if (const auto event = event_type(type)) return *event;
    const unsigned mods = modifier_bits(mod_param);
    if (mods & ~(kShift | kAlt | kCtrl)) return key(KeyKind::Unrecognised);  // Super, Hyper, Meta
    if (code >= kFunctionalFirst && code <= kFunctionalLast) {
        const KeypadKey* pad = std::find_if(std::begin(keypad), std::end(keypad),
                                            [code](const KeypadKey& k) { return k.code == code; });
        if (pad == std::end(keypad)) return key(KeyKind::Unrecognised);
        if (pad->final == '~') return key(mods == kCtrl ? KeyKind::CtrlDelete : KeyKind::Delete);
        if (pad->final != 0) return cursor_key(pad->final, mods);
        code = pad->as;
        shifted = 0;
    }
    switch (code) {
        case '\r':
            if (mods & kAlt) return key(KeyKind::AltEnter);
            if (mods == (kCtrl | kShift)) return key(KeyKind::CtrlShiftEnter);
            if (mods == kCtrl) return key(KeyKind::CtrlEnter);
            return key(mods == kShift ? KeyKind::ShiftEnter : KeyKind::Enter);
        case 0x7f:
            return key(mods & (kAlt | kCtrl) ? KeyKind::DeleteWordBack : KeyKind::Backspace);
        case 0x08: return key(mods == 0 ? KeyKind::CtrlH : KeyKind::DeleteWordBack);
        case 0x1b:
            if (mods == 0) return key(KeyKind::Escape);
            return mods == kAlt ? KeyEvent{KeyKind::Text, "\x1b"} : key(KeyKind::Unrecognised);
        default: break;
    }
    // The text a plain or shifted key types: the terminal's own, its
    // shifted form, or the character itself.
    std::string typed;
    if (text && text->count > 0 && !(mods & (kAlt | kCtrl))) {
        for (int i = 0; i < text->count; ++i) {
            if (!append_utf8(typed, text->values[i])) return key(KeyKind::Unrecognised);
        }
    } else {
        long shown = code;
        if (mods & kShift) {
            if (shifted != 0) shown = shifted;
            else if (code >= 'a' && code <= 'z') shown = code - 'a' + 'A';
        }
        if (!append_utf8(typed, shown) && !(mods & kCtrl)) return key(KeyKind::Unrecognised);
    }
    return character_key(code, mods, typed);
}

KeyEvent classify_csi(const Sequence& seq) {
    if (seq.marker == '?') {
        if (seq.intermediates) return key(KeyKind::Unrecognised);
        if (seq.final == 'u') return key(KeyKind::KeyboardFlagsReply);
        if (seq.final == 'c') return key(KeyKind::DeviceAttributesReply);
        return key(KeyKind::Unrecognised);
    }
    if (seq.marker != 0 || seq.intermediates || seq.crowded) return key(KeyKind::Unrecognised);
    switch (seq.final) {
        case 'u':
            if (seq.count < 1 || seq.count > 3 || seq.params[0].count > 3) break;
            return reported_key(value(seq, 0), value(seq, 0, 1), value(seq, 1), value(seq, 1, 1),
                                seq.count == 3 ? &seq.params[2] : nullptr);
        case '~':
            if (value(seq, 0) == 27 && seq.count == 3) {
                if (seq.params[1].count > 1 || seq.params[2].count > 1) break;
                return reported_key(value(seq, 2), 0, value(seq, 1), 0, nullptr);
            }
            return tilde_key(seq);
        case 'A':
        case 'B':
        case 'C':
        case 'D':
        case 'H':
        case 'F': return cursor_sequence(seq);
        default: break;
    }
    return key(KeyKind::Unrecognised);
}

// Alt plus a key: ESC and the one byte the key sends.
KeyEvent classify_alt(char c) {
    switch (c) {
        case '\x7f':
        case '\x08': return key(KeyKind::DeleteWordBack);
        case '\r': return key(KeyKind::AltEnter);
        // The cursor keys of terminals that send neither "[" nor "O".
        case 'A':
        case 'B':
        case 'C':
        case 'D':
        case 'H':
        case 'F': return cursor_key(c, 0);
        case 'b': return key(KeyKind::AltB);
        case 'f': return key(KeyKind::AltF);
        case 'd': return key(KeyKind::AltD);
        default: return KeyEvent{KeyKind::Text, std::string(1, c)};
    }
}

constexpr std::string_view paste_start = "[200~";  // after ESC
constexpr std::string_view paste_end = "\x1b[201~";
constexpr std::size_t paste_read_size = 1 << 16;
constexpr unsigned char ctrl_c = 0x03;

Clock::duration ms(int n) { return std::chrono::milliseconds(n); }

// Room for `more` bytes in a growing paste, taken eight times over: each
// growth copies the paste and writes fresh memory, and pages reserved but
// not yet written cost nothing.
void grow_for(std::string& paste, std::size_t more) {
    if (paste.capacity() - paste.size() >= more) return;
    paste.reserve(std::max(paste.size() + more, paste.capacity() * 8));
}

}  // namespace

KeyEvent classify_first_byte(unsigned char b) {
    switch (b) {
        case 0x01: return key(KeyKind::CtrlA);
        case 0x03: return key(KeyKind::CtrlC);
        case 0x04: return key(KeyKind::CtrlD);
        case 0x05: return key(KeyKind::CtrlE);
        case 0x07: return key(KeyKind::CtrlG);
        case 0x08: return key(KeyKind::CtrlH);
        case 0x17: return key(KeyKind::DeleteWordBack);
        case 0x0a:
        case 0x0d: return key(KeyKind::Enter);
        case 0x0b: return key(KeyKind::CtrlK);
        case 0x0e: return key(KeyKind::CtrlN);
        case 0x0f: return key(KeyKind::OpenBlock);
        case 0x12: return key(KeyKind::CtrlR);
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
    // "[" or "O" alone: a sequence cut short.
    if (s.size() == 1 && s[0] != '[' && s[0] != 'O') return classify_alt(s[0]);
    if (s.empty()) return key(KeyKind::Escape);
    if (s[0] != '[' && s[0] != 'O') return key(KeyKind::Unrecognised);
    const std::optional<Sequence> seq = parse_sequence(s.substr(1));
    if (!seq) return key(KeyKind::Unrecognised);
    if (s[0] == '[') return classify_csi(*seq);
    // SS3: the cursor keys of application mode.
    if (seq->marker != 0 || seq->intermediates) return key(KeyKind::Unrecognised);
    return cursor_sequence(*seq);
}

bool is_reply(KeyKind kind) {
    return kind == KeyKind::KeyboardFlagsReply || kind == KeyKind::DeviceAttributesReply;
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
            if (partial_.empty()) {
                feed_after_escape(b);
                return;
            }
            // A byte no sequence holds ends it, dropped whole, and is a
            // key of its own: Ctrl+C in a broken sequence still interrupts.
            if (!continues_sequence(b)) {
                complete_partial();
                feed_byte(b);
                return;
            }
            raw_.push_back(static_cast<char>(b));
            if (partial_.size() < kMaxSequence) {
                partial_.push_back(static_cast<char>(b));
            } else {
                overlong_ = true;
            }
            if (partial_ == paste_start) {
                state_ = State::Paste;
                partial_.clear();
                stall_shown_ = false;
                paste_checked_ = 0;
                paste_ill_formed_ = false;
            } else if (is_final_byte(b)) {
                complete_partial();
            }
            return;
        case State::Utf8:
            // A byte that cannot continue the character is a key of its
            // own: Enter after a stray lead byte still submits.
            if (!render::is_utf8_continuation(b)) {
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

// The byte after ESC: a sequence starts, or Alt plus a key, a character of
// several bytes kept whole.
void KeyDecoder::feed_after_escape(unsigned char b) {
    raw_.push_back(static_cast<char>(b));
    partial_.push_back(static_cast<char>(b));
    if (b == '[' || b == 'O') return;
    if (b >= 0x80 && utf8_sequence_length(b) > 1) {
        state_ = State::Utf8;
        utf8_left_ = static_cast<std::size_t>(utf8_sequence_length(b)) - 1;
        return;
    }
    emit(classify_escape(partial_));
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
    grow_for(partial_, bytes.size());
    partial_.append(bytes);
    last_byte_ = now;
    stall_shown_ = false;
    const std::size_t at = partial_.find(paste_end, from);
    if (at == std::string::npos) {
        check_paste(render::utf8_cut_point(partial_));
        return;
    }
    const std::string rest = partial_.substr(at + paste_end.size());
    partial_.resize(at);
    check_paste(at);
    // The text moves on whole: a long paste is held once, not as its text,
    // its bytes and a copy.
    KeyEvent paste{KeyKind::Paste, std::move(partial_)};
    paste.well_formed = !paste_ill_formed_;
    emit(std::move(paste));
    feed(rest, now);
}

// Checked in the pieces the reads bring, the paste is known good by its
// end. What lies before a checked end is good too: the end marker starts
// with ESC, which ends any character before it.
void KeyDecoder::check_paste(std::size_t end) {
    if (paste_ill_formed_ || end <= paste_checked_) return;
    const std::string_view piece(partial_.data() + paste_checked_, end - paste_checked_);
    paste_ill_formed_ = !render::is_well_formed_utf8(piece);
    paste_checked_ = end;
}

void KeyDecoder::emit(KeyEvent event) {
    ready_.push_back({std::move(event), std::move(raw_)});
    raw_.clear();
    partial_ = std::string();
    overlong_ = false;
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
        emit(overlong_ ? key(KeyKind::Unrecognised) : classify_escape(partial_));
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
            if (expecting_replies_ || partial_.rfind("[?", 0) == 0) {
                return last_byte_ + ms(kReplyGapMs);
            }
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

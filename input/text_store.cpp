// The text store: [front room][text before the gap][gap][text after][back
// room]. An edit moves the gap to itself when that is nearer than closing
// it; in one run of text it opens a gap by moving whichever side is shorter
// into the room on that side, and allocates afresh only when that room runs
// out.
#include "input/text_store.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace input {

namespace {

// Room kept on top of the text when it grows: enough that typing seldom
// allocates, little enough that a long paste costs hardly more than its size.
std::size_t with_room(std::size_t size) {
    return size + std::min<std::size_t>(size / 8, std::size_t{1} << 20) + 64;
}

// Below this a paste is copied: taking its memory would save nothing.
constexpr std::size_t take_over_size = std::size_t{1} << 16;

}  // namespace

TextStore::TextStore(std::string_view text) { replace(0, 0, text); }

std::string_view TextStore::view() const {
    close_gap();
    return {buf_.data() + front_, size_};
}

std::pair<std::string_view, std::string_view> TextStore::pieces() const {
    const char* const base = buf_.data() + front_;
    if (gap_ == 0) return {{base, size_}, {}};
    return {{base, gap_at_}, {base + gap_at_ + gap_, size_ - gap_at_}};
}

std::string_view TextStore::span(std::size_t at, std::size_t n) const {
    if (gap_ > 0 && at < gap_at_ && gap_at_ < at + n)
        move_gap(gap_at_ - at <= at + n - gap_at_ ? at : at + n);
    const std::size_t skip = gap_ > 0 && at >= gap_at_ ? gap_ : 0;
    return {buf_.data() + front_ + skip + at, n};
}

std::string_view TextStore::before(std::size_t p) const {
    if (gap_ > 0 && p > gap_at_) move_gap(p);
    return {buf_.data() + front_, p};
}

bool TextStore::owns(const char* p) const {
    const char* const base = buf_.data();
    return std::less_equal<>()(base, p) && std::less<>()(p, base + buf_.size());
}

void TextStore::move_gap(std::size_t at) const {
    char* const base = buf_.data() + front_;
    if (at < gap_at_) {
        std::memmove(base + at + gap_, base + at, gap_at_ - at);
    } else if (at > gap_at_) {
        std::memmove(base + gap_at_, base + gap_at_ + gap_, at - gap_at_);
    }
    gap_at_ = at;
    settle_gap();
}

void TextStore::close_gap() const {
    if (gap_ == 0) return;
    move_gap(gap_at_ <= size_ - gap_at_ ? 0 : size_);
}

void TextStore::settle_gap() const {
    if (gap_ > 0 && gap_at_ == 0) front_ += gap_;
    if (gap_at_ == 0 || gap_at_ == size_) gap_ = 0;
}

void TextStore::replace(std::size_t a, std::size_t b, std::string_view bytes) {
    const std::size_t added = bytes.size();
    // A gap farther away than the shorter side of it is closed instead.
    if (gap_ > 0) {
        const std::size_t near = std::clamp(gap_at_, a, b);
        const std::size_t distance = near > gap_at_ ? near - gap_at_ : gap_at_ - near;
        if (distance > std::min(gap_at_, size_ - gap_at_)) {
            close_gap();
        } else {
            move_gap(near);
        }
    }
    if (!open_gap(a, b, added)) regrow(a, b, added);
    if (added > 0) std::memcpy(buf_.data() + front_ + a, bytes.data(), added);
    gap_at_ = a + added;
    gap_ -= added;
    size_ = size_ - (b - a) + added;
    settle_gap();
}

bool TextStore::open_gap(std::size_t a, std::size_t b, std::size_t added) {
    const std::size_t removed = b - a;
    if (gap_ > 0) {
        // The gap lies at the range's start or end, or inside it.
        // The range's bytes either side of it join it.
        if (gap_ + removed < added) return false;
        gap_at_ = a;
        gap_ += removed;
        return true;
    }
    // The shorter side moves into its room, else the longer one into its.
    const bool front_fits = front_ + removed >= added;
    const bool back_fits = back() + removed >= added;
    if (!front_fits && !back_fits) return false;
    char* const base = buf_.data();
    if (front_fits && (a < size_ - b || !back_fits)) {
        if (a > 0) std::memmove(base, base + front_, a);
        gap_ = front_ + removed;
        front_ = 0;
    } else {
        const std::size_t tail = size_ - b;
        gap_ = back() + removed;
        if (tail > 0) std::memmove(base + buf_.size() - tail, base + front_ + b, tail);
    }
    gap_at_ = a;
    return true;
}

void TextStore::regrow(std::size_t a, std::size_t b, std::size_t added) {
    const std::size_t size = size_ - (b - a) + added;
    const std::size_t capacity = with_room(size);
    std::string data(capacity, '\0');
    // Half the room in the gap, where the text grows now; a quarter on
    // either side, for edits at its ends.
    const std::size_t room = capacity - size;
    const std::size_t front = room / 4;
    const std::size_t gap = room - 2 * front + added;
    copy_text(0, a, data.data() + front);
    copy_text(b, size_, data.data() + front + a + gap);
    buf_ = std::move(data);
    front_ = front;
    gap_at_ = a;
    gap_ = gap;
}

void TextStore::copy_text(std::size_t from, std::size_t to, char* out) const {
    const auto [head, tail] = pieces();
    const std::pair<std::string_view, std::size_t> parts[] = {{head, 0}, {tail, head.size()}};
    for (const auto& [piece, start] : parts) {
        const std::size_t lo = std::max(from, start);
        const std::size_t hi = std::min(to, start + piece.size());
        if (lo < hi) std::memcpy(out + (lo - from), piece.data() + (lo - start), hi - lo);
    }
}

void TextStore::replace(std::size_t a, std::size_t b, std::string&& bytes) {
    const std::size_t kept = size_ - (b - a);
    const std::size_t added = bytes.size();
    if (added < std::max(kept, take_over_size)) {
        replace(a, b, std::string_view(bytes));
        return;
    }
    // [text before][bytes][text after][room]: the bytes move up past the
    // text before, in memory already written, and only the rest is copied.
    const std::size_t size = kept + added;
    std::string data = std::move(bytes);
    data.resize(with_room(size));
    if (a > 0) std::memmove(data.data() + a, data.data(), added);
    copy_text(0, a, data.data());
    copy_text(b, size_, data.data() + a + added);
    buf_ = std::move(data);
    size_ = size;
    front_ = 0;
    gap_at_ = 0;
    gap_ = 0;
}

std::string TextStore::take() {
    close_gap();
    std::string text = std::move(buf_);
    if (front_ > 0) std::memmove(text.data(), text.data() + front_, size_);
    text.resize(size_);
    *this = TextStore();
    return text;
}

}  // namespace input

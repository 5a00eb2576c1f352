// The two-sided text store: each replacement shifts whichever side of the
// text is shorter, into the room on that side, and allocates afresh only
// when that room runs out.
#include "input/text_store.h"

#include <algorithm>
#include <cstring>

namespace input {

namespace {

// Room kept on top of the text when it grows: enough that typing seldom
// allocates, little enough that a long paste costs hardly more than its size.
std::size_t with_room(std::size_t size) {
    return size + std::min<std::size_t>(size / 8, std::size_t{1} << 20) + 64;
}

}  // namespace

TextStore::TextStore(std::string_view text) { replace(0, 0, text); }

void TextStore::replace(std::size_t a, std::size_t b, std::string_view bytes) {
    const std::size_t removed = b - a;
    const std::size_t added = bytes.size();
    const std::size_t back = capacity_ - front_ - size_;  // free bytes after the text
    const bool move_front = a < size_ - b;
    char* const base = data_.get();
    if (added > removed) {
        const std::size_t grow = added - removed;
        if (move_front && front_ >= grow) {
            std::memmove(base + front_ - grow, base + front_, a);
            front_ -= grow;
        } else if (!move_front && back >= grow) {
            std::memmove(base + front_ + b + grow, base + front_ + b, size_ - b);
        } else {
            regrow(a, removed, added);
        }
    } else if (added < removed) {
        const std::size_t shrink = removed - added;
        if (move_front) {
            std::memmove(base + front_ + shrink, base + front_, a);
            front_ += shrink;
        } else {
            std::memmove(base + front_ + b - shrink, base + front_ + b, size_ - b);
        }
    }
    size_ = size_ - removed + added;
    if (added > 0) std::memcpy(data_.get() + front_ + a, bytes.data(), added);
}

void TextStore::regrow(std::size_t at, std::size_t removed, std::size_t added) {
    const std::size_t size = size_ - removed + added;
    const std::size_t capacity = with_room(size);
    const std::size_t front = (capacity - size) / 2;
    std::unique_ptr<char[]> data(new char[capacity]);
    const char* const old = data_.get() + front_;
    if (at > 0) std::memcpy(data.get() + front, old, at);
    const std::size_t tail = size_ - at - removed;
    if (tail > 0) std::memcpy(data.get() + front + at + added, old + at + removed, tail);
    data_ = std::move(data);
    capacity_ = capacity;
    front_ = front;
}

}  // namespace input

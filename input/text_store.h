// The bytes of the edit text, kept with room on both sides and, after an
// edit inside the text, a gap where the edit was: the next edit there fills
// or widens the gap instead of moving half the text, so a key in the middle
// of a long line costs as little as one at its end. Readers that need the
// text as one run close the gap, moving its shorter side once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace input {

class TextStore {
public:
    TextStore() = default;
    explicit TextStore(std::string_view text);
    TextStore(const TextStore& other) : TextStore(other.view()) {}
    TextStore& operator=(const TextStore& other) {
        if (this != &other) *this = TextStore(other.view());
        return *this;
    }
    // A store moved from is empty.
    TextStore(TextStore&& other) noexcept { swap(other); }
    TextStore& operator=(TextStore&& other) noexcept {
        TextStore(std::move(other)).swap(*this);
        return *this;
    }
    ~TextStore() = default;

    std::size_t size() const { return size_; }
    // The text as one run: closes the gap. Every view below holds until the
    // next call that is not size() or owns().
    std::string_view view() const;
    // The text before and after the gap, without a move.
    std::pair<std::string_view, std::string_view> pieces() const;
    // Bytes [at, at + n) as one run: moves only the part of them on one
    // side of the gap, when the gap lies among them.
    std::string_view span(std::size_t at, std::size_t n) const;
    // Bytes [0, p), with the gap moved up to p at most.
    std::string_view before(std::size_t p) const;
    // Whether `p` points into memory of this store.
    bool owns(const char* p) const;

    // Bytes [a, b) become `bytes`, which must not lie in this store.
    void replace(std::size_t a, std::size_t b, std::string_view bytes);
    // The same, with bytes whose memory the store takes over when they
    // outweigh the text kept around them: a long paste is not copied.
    void replace(std::size_t a, std::size_t b, std::string&& bytes);
    // The text, handed over without a copy; the store is left empty.
    std::string take();

private:
    void swap(TextStore& other) noexcept {
        buf_.swap(other.buf_);
        std::swap(front_, other.front_);
        std::swap(size_, other.size_);
        std::swap(gap_at_, other.gap_at_);
        std::swap(gap_, other.gap_);
    }
    std::size_t back() const { return buf_.size() - front_ - gap_ - size_; }
    // The gap moved to text offset `at`, or closed. Both keep the text.
    void move_gap(std::size_t at) const;
    void close_gap() const;
    // A gap at the text's start or end is room on that side.
    void settle_gap() const;
    // Bytes [a, b) out and a gap of at least `added` bytes at a.
    bool open_gap(std::size_t a, std::size_t b, std::size_t added);
    // The same in a new allocation.
    void regrow(std::size_t a, std::size_t b, std::size_t added);
    // Text bytes [from, to) copied to `out`, read across the gap.
    void copy_text(std::size_t from, std::size_t to, char* out) const;

    // Every byte of it is the store's, room and gap included; a string, so
    // that a paste's memory can come in and the result's go out whole.
    mutable std::string buf_;
    std::size_t size_ = 0;
    // Readers may move the gap: the text stays what it is.
    mutable std::size_t front_ = 0;   // free bytes before the text
    mutable std::size_t gap_at_ = 0;  // text bytes before the gap
    mutable std::size_t gap_ = 0;     // free bytes in it; none: one run
};

}  // namespace input

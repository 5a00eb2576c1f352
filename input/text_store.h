// The bytes of the edit text, kept with room on both sides so that a
// replacement moves only the shorter side of the text: a key near the start
// of a long text costs as little as one near its end.
#pragma once

#include <cstddef>
#include <memory>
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

    std::string_view view() const { return {data_.get() + front_, size_}; }
    std::size_t size() const { return size_; }

    // Bytes [a, b) become `bytes`, which must not lie in this store.
    void replace(std::size_t a, std::size_t b, std::string_view bytes);

private:
    void swap(TextStore& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(capacity_, other.capacity_);
        std::swap(front_, other.front_);
        std::swap(size_, other.size_);
    }
    // Replaces `removed` bytes at `at` by room for `added` ones in a new
    // allocation; the caller fills the room.
    void regrow(std::size_t at, std::size_t removed, std::size_t added);

    std::unique_ptr<char[]> data_;
    std::size_t capacity_ = 0;
    std::size_t front_ = 0;  // free bytes before the text
    std::size_t size_ = 0;
};

}  // namespace input

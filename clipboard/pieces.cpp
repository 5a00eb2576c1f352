/*
 * Collects text in mapped pieces of fixed size and gives it back as strings. A caller asks room()
 * for the free end, writes there and books the bytes with grow(). size_ stays the sum of the
 * pieces' sizes, so it changes with the text and not when bytes move between pieces.
 */
#include "clipboard/pieces.h"

#include <sys/mman.h>

#include <cstring>
#include <new>
#include <utility>

#include "render/render.h"

namespace clipboard {

TextPieces::TextPieces(TextPieces&& other) noexcept
    : pieces_(std::move(other.pieces_)), size_(std::exchange(other.size_, 0)) {
    // A moved-from deque need not be empty; without this, both objects could unmap the same
    // memory.
    other.pieces_.clear();
}

TextPieces& TextPieces::operator=(TextPieces&& other) noexcept {
    if (this != &other) {
        // Unmaps the pieces held so far, which the deque's own assignment would leak.
        clear();
        pieces_ = std::move(other.pieces_);
        other.pieces_.clear();
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

// Mapped, not allocated: a freed piece goes back to the system at once,
// where an allocator could keep it (and its pages) for later.
TextPieces::Piece TextPieces::make_piece() {
    void* memory =
        mmap(nullptr, piece_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        throw std::bad_alloc();
    }
    return Piece{static_cast<char*>(memory), 0};
}

void TextPieces::release(const Piece& piece) { munmap(piece.data, piece_size); }

TextPieces::Room TextPieces::room() {
    if (pieces_.empty() || pieces_.back().size == piece_size) {
        const Piece next = make_piece();
        // Until push_back succeeds nothing else owns the mapping, so a throw here would leak it.
        try {
            pieces_.push_back(next);
        } catch (...) {
            release(next);
            throw;
        }
        if (pieces_.size() > 1) {
            Piece& full = pieces_[pieces_.size() - 2];
            // With a cut two bytes before the end, those two bytes open the new piece and its room
            // shrinks by two; size_ stays as it is.
            const std::size_t cut = render::utf8_cut_point(std::string_view(full.data, full.size));
            pieces_.back().size = full.size - cut;
            std::memcpy(next.data, full.data + cut, full.size - cut);
            full.size = cut;
        }
    }
    Piece& last = pieces_.back();
    return Room{last.data + last.size, piece_size - last.size};
}

// Needs a room() call before it, and written no larger than that room.
void TextPieces::grow(std::size_t written) {
    pieces_.back().size += written;
    size_ += written;
}

void TextPieces::drop_final_line_feed() {
    // room() may have added a piece that nothing was written to; left in place, its size - 1 would
    // wrap. Only one line feed goes: "a\n\n" becomes "a\n".
    while (!pieces_.empty() && pieces_.back().size == 0) {
        release(pieces_.back());
        pieces_.pop_back();
    }
    if (!pieces_.empty() && pieces_.back().data[pieces_.back().size - 1] == '\n') {
        --pieces_.back().size;
        --size_;
    }
}

void TextPieces::clear() {
    for (const Piece& piece : pieces_) {
        release(piece);
    }
    pieces_.clear();
    size_ = 0;
}

std::string TextPieces::take_string() {
    std::string text;
    text.reserve(size_);
    drain([&text](std::string_view piece) { text.append(piece); });
    return text;
}

std::string TextPieces::joined() const {
    std::string text;
    text.reserve(size_);
    for_each([&text](std::string_view piece) { text.append(piece); });
    return text;
}

}  // namespace clipboard

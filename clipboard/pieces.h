// A tool's output held in pieces of memory of their own: collecting it
// never copies what came before to grow, and handing it on frees each
// piece as it goes, so the whole output is never held twice.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace clipboard {

class TextPieces {
public:
    // Large enough that a huge output takes few pieces; its pages are only
    // taken as they are written.
    static constexpr std::size_t piece_size = std::size_t{1} << 20;

    TextPieces() = default;
    TextPieces(TextPieces&& other) noexcept;
    TextPieces& operator=(TextPieces&& other) noexcept;
    TextPieces(const TextPieces&) = delete;
    TextPieces& operator=(const TextPieces&) = delete;
    ~TextPieces() { clear(); }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    // Free room at the end, at least one byte (a new piece when the last
    // is full); write into it, then grow by what was written. A full piece
    // ends where UTF-8 may be cut (what an unfinished character began goes
    // on to the next), so each piece can be repaired and decoded alone.
    struct Room {
        char* data;
        std::size_t size;
    };
    Room room();
    void grow(std::size_t written);

    void drop_final_line_feed();
    void clear();

    // Hands each non-empty piece in order to take, then frees it.
    template <typename Take>
    void drain(Take&& take) {
        while (!pieces_.empty()) {
            const Piece& piece = pieces_.front();
            if (piece.size > 0) {
                take(std::string_view(piece.data, piece.size));
            }
            size_ -= piece.size;
            release(pieces_.front());
            pieces_.pop_front();
        }
    }
    // Hands each non-empty piece in order to look, keeping it.
    template <typename Look>
    void for_each(Look&& look) const {
        for (const Piece& piece : pieces_) {
            if (piece.size > 0) {
                look(std::string_view(piece.data, piece.size));
            }
        }
    }
    // All of it as one string, drained.
    std::string take_string();
    // A copy of all of it; the pieces stay.
    std::string joined() const;

private:
    struct Piece {
        char* data;
        std::size_t size;
    };
    static Piece make_piece();
    static void release(const Piece& piece);

    std::deque<Piece> pieces_;
    std::size_t size_ = 0;
};

}  // namespace clipboard

// A small terminal screen: enough of a VT100 to show what the editor's
// writes leave on the screen (text with wide characters, CR, LF with
// scrolling, cursor moves up, down and to a column, erase to the end of the
// line or the screen; colours are ignored).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "render/render.h"

namespace input {

class ScreenModel {
public:
    ScreenModel(int width, int height)
        : width_(width), height_(height), cells_(height, std::vector<std::string>(width)) {}

    void feed(std::string_view bytes) {
        std::size_t i = 0;
        while (i < bytes.size()) {
            const char c = bytes[i];
            if (c == '\x1b') {
                i = escape(bytes, i + 1);
            } else if (c == '\r') {
                col_ = 0;
                ++i;
            } else if (c == '\n') {
                line_feed();
                ++i;
            } else if (static_cast<unsigned char>(c) < 0x20) {
                ++i;
            } else {
                std::size_t end = render::next_grapheme(bytes, i);
                print(bytes.substr(i, end - i), render::grapheme_width(bytes, i, end));
                i = end;
            }
        }
    }

    // The rows as text, trailing blanks dropped, each ending in "|".
    std::string text() const {
        std::string out;
        for (const auto& row : cells_) {
            std::string line;
            for (const auto& cell : row) line += cell.empty() ? " " : cell;
            line.erase(line.find_last_not_of(' ') + 1);
            out += line + "|";
        }
        return out;
    }

    int cursor_row() const { return row_; }
    int cursor_col() const { return col_ < width_ ? col_ : width_ - 1; }

private:
    void line_feed() {
        if (row_ + 1 < height_) {
            ++row_;
            return;
        }
        cells_.erase(cells_.begin());
        cells_.emplace_back(width_);
    }

    void print(std::string_view cluster, int width) {
        if (width == 0) {
            return;
        }
        if (col_ + width > width_) {
            col_ = 0;
            line_feed();
        }
        cells_[row_][col_] = std::string(cluster);
        if (width == 2) cells_[row_][col_ + 1] = "";
        col_ += width;
    }

    // Handles the sequence after ESC at `i`; returns the offset after it.
    std::size_t escape(std::string_view bytes, std::size_t i) {
        if (i >= bytes.size() || bytes[i] != '[') return i;
        std::size_t j = i + 1;
        int n = 0;
        bool has_n = false;
        while (j < bytes.size() && bytes[j] >= 0x20 && bytes[j] <= 0x3f) {
            if (bytes[j] >= '0' && bytes[j] <= '9') {
                n = n * 10 + (bytes[j] - '0');
                has_n = true;
            }
            ++j;
        }
        if (j >= bytes.size()) return j;
        if (!has_n) n = 1;
        switch (bytes[j]) {
            case 'A': row_ = row_ - n < 0 ? 0 : row_ - n; break;
            case 'B': row_ = row_ + n >= height_ ? height_ - 1 : row_ + n; break;
            case 'G': col_ = n > width_ ? width_ - 1 : n - 1; break;
            case 'K':
                for (int k = col_; k < width_; ++k) cells_[row_][k].clear();
                break;
            case 'J':
                for (int k = col_; k < width_; ++k) cells_[row_][k].clear();
                for (int r = row_ + 1; r < height_; ++r) cells_[r].assign(width_, "");
                break;
            default: break;
        }
        return j + 1;
    }

    int width_;
    int height_;
    std::vector<std::vector<std::string>> cells_;
    int row_ = 0;
    int col_ = 0;
};

}  // namespace input

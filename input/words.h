// What separates words, for every rule that needs it: the word moves and
// deletions, the grouping of typing for undo, and "/clip" as a word of its own.
#pragma once

namespace input {

inline constexpr bool is_word_space(char c) { return c == ' ' || c == '\t' || c == '\n'; }

}  // namespace input

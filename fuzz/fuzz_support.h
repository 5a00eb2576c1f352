// What every fuzz target shares: a failed invariant aborts, so libFuzzer
// records the input.
#pragma once

#include <clocale>
#include <cstdlib>

inline void check(bool condition) {
    if (!condition) std::abort();
}

// Widths come from wcwidth, which needs a UTF-8 locale.
#define KIRV_FUZZ_UTF8_LOCALE                                \
    extern "C" int LLVMFuzzerInitialize(int*, char***) {     \
        std::setlocale(LC_CTYPE, "C.UTF-8");                 \
        return 0;                                            \
    }

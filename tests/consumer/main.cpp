// Uses each public header as an installed package offers it.
#include <cstdio>
#include <string>

#include "clipboard/clipboard.h"
#include "input/input.h"
#include "platform/platform.h"

int main() {
    const platform::PlatformInfo info = platform::detect();
    const std::string text = clipboard::get_text(false, false);
    std::printf("os=%s clipboard_bytes=%zu timeout_sentinel=%s\n", platform::to_string(info.os),
                text.size(), input::timeout_sentinel.c_str());
    return 0;
}

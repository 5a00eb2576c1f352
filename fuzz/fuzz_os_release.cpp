// Any bytes make a table whose keys and values are well formed.
#include <cstddef>
#include "fuzz/fuzz_support.h"
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/os_release.h"

namespace {

// Used for the two ends of a key alone: a blank inside a key passes.
bool is_blank(char byte) { return byte == ' ' || byte == '\t' || byte == '\r' || byte == '\n'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const platform::OsRelease table = platform::parse_os_release(text);
    for (const auto& [key, value] : table) {
        // Has to come first, since front() and back() on an empty key are undefined.
        check(!key.empty());
        check(key.front() != '#');
        check(!is_blank(key.front()) && !is_blank(key.back()));
        check(key.find_first_of("=\n") == std::string_view::npos);
        check(value.find('\n') == std::string_view::npos);
        // A key must be a run of the input's own bytes, so one that was unescaped or rewritten
        // would fail.
        check(text.find(key) != std::string_view::npos);
    }
    return 0;
}

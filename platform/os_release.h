// Internal pieces of platform detection, split out so that tests can feed
// them files and environments of their own.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace platform {

using OsRelease = std::map<std::string, std::string, std::less<>>;

// Adds the key/value pair of one os-release line to table, if it holds one.
void parse_os_release_line(std::string_view line, OsRelease& table);

// The pairs of a whole os-release text, lines ending at a line feed.
OsRelease parse_os_release(std::string_view text);

// The pairs of the first file that yields any, else an empty table.
OsRelease read_os_release(const char* primary, const char* fallback);

// Copies the distribution keys of table into info.
void apply_os_release(const OsRelease& table, PlatformInfo& info);

// The environment values detection looks at; null or "" means unset.
struct AndroidSigns {
    const char* termux_version = nullptr;
    const char* prefix = nullptr;
    const char* android_root = nullptr;
    const char* android_data = nullptr;
    bool termux_dir_exists = false;
};

// Sets is_termux, is_android and, on Android, os from the signs.
void apply_android_signs(const AndroidSigns& signs, PlatformInfo& info);

}  // namespace platform

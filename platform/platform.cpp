/*
 * Gathers what can be learned of the running system into one PlatformInfo: names from uname,
 * distribution keys from an os-release text, and Android or Termux signs from the environment and
 * the file system. The family fixed at build time goes in first, since the Android step only ever
 * refines Linux. A source that cannot be read leaves its fields unset or empty instead of failing
 * the detection. Callers wanting one shared result use detect_once().
 */
#include "platform/platform.h"

#include <sys/utsname.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/os_release.h"

namespace platform {

namespace {

constexpr std::string_view blank_bytes = " \t\r\n";

// The build fixes the system family: a macOS build only ever runs on macOS.
#ifdef __APPLE__
constexpr OSType built_for = OSType::MacOS;
#else
constexpr OSType built_for = OSType::Linux;
#endif

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(blank_bytes);
    if (first == std::string_view::npos) {
        return {};
    }
    // A non-blank byte exists by now, so this search cannot fail. For "  a b " first is 2 and last
    // is 4, which keeps 3 bytes.
    const auto last = text.find_last_not_of(blank_bytes);
    return text.substr(first, last - first + 1);
}

std::string_view unquote(std::string_view value) {
    // Without the size check a lone quote would count as both of its own ends.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        return value.substr(1, value.size() - 2);
    }
    return value;
}

std::string lookup(const OsRelease& table, std::string_view key) {
    const auto found = table.find(key);
    return found == table.end() ? std::string() : found->second;
}

bool is_set(const char* value) { return value != nullptr && *value != '\0'; }

// A string_view must not be built from a null pointer, so an unset variable becomes an empty view.
std::string_view view_of(const char* value) { return value == nullptr ? "" : value; }

bool termux_environment(const AndroidSigns& signs) {
    return is_set(signs.termux_version) ||
           view_of(signs.prefix).find("com.termux") != std::string_view::npos;
}

// A read-only open of a directory succeeds on Linux, so this tests existence.
bool opens_for_reading(const char* path) {
    std::FILE* file = std::fopen(path, "r");
    if (file == nullptr) {
        return false;
    }
    static_cast<void>(std::fclose(file));  // nothing was read, so nothing to lose
    return true;
}

bool termux_directory_exists() {
    return opens_for_reading("/data/data/com.termux") ||
           opens_for_reading("/data/data/com.termux/files/usr");
}

void read_kernel(PlatformInfo& info) {
    struct utsname names {};
    if (uname(&names) != 0) {
        return;
    }
    info.kernel_name = names.sysname;
    info.kernel_release = names.release;
    info.machine = names.machine;
}

// Plain stdio: a read error (a directory in place of the file) must end the
// reading quietly, where a C++ file stream would throw.
OsRelease read_os_release_file(const char* path) {
    std::FILE* file = std::fopen(path, "r");
    if (file == nullptr) {
        return {};
    }
    std::string text;
    char chunk[4096];
    std::size_t got;
    // Zero means end of file or an error; whatever came before an error is still parsed.
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        text.append(chunk, got);
    }
    static_cast<void>(std::fclose(file));  // the text is read; a failed close loses none
    return parse_os_release(text);
}

}  // namespace

void parse_os_release_line(std::string_view line, OsRelease& table) {
    line = trim(line);
    if (line.empty() || line.front() == '#') {
        return;
    }
    const auto equals = line.find('=');
    // The line is already trimmed, so only an '=' at offset 0 could give an empty key.
    if (equals == std::string_view::npos || equals == 0) {
        return;
    }
    const auto key = trim(line.substr(0, equals));
    // Trimming comes before unquoting, so blanks inside the quotes survive.
    const auto value = unquote(trim(line.substr(equals + 1)));
    // A repeated key keeps its last value.
    table.insert_or_assign(std::string(key), std::string(value));
}

OsRelease parse_os_release(std::string_view text) {
    OsRelease table;
    while (!text.empty()) {
        const auto end = text.find('\n');
        parse_os_release_line(text.substr(0, end), table);
        // On a last line without a line feed, end + 1 would wrap to 0 and the loop would never
        // finish.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return table;
}

OsRelease read_os_release(const char* primary, const char* fallback) {
    OsRelease table = read_os_release_file(primary);
    // A first file that opens but holds no pairs falls through too; the two are never merged.
    if (table.empty()) {
        table = read_os_release_file(fallback);
    }
    return table;
}

void apply_os_release(const OsRelease& table, PlatformInfo& info) {
    info.distro_id = lookup(table, "ID");
    info.distro_name = lookup(table, "NAME");
    info.distro_version_id = lookup(table, "VERSION_ID");
    info.distro_codename = lookup(table, "VERSION_CODENAME");
    info.distro_id_like = lookup(table, "ID_LIKE");
}

void apply_android_signs(const AndroidSigns& signs, PlatformInfo& info) {
    // Must be set before is_android, which reads it.
    info.is_termux = termux_environment(signs) || signs.termux_dir_exists;
    info.is_android =
        is_set(signs.android_root) || is_set(signs.android_data) || info.is_termux;
    // In a macOS build with ANDROID_ROOT set, is_android turns true but os stays MacOS.
    if (info.is_android && info.os == OSType::Linux) {
        info.os = OSType::Android;
    }
}

const char* to_string(OSType os) {
    switch (os) {
        case OSType::Linux:
            return "linux";
        case OSType::MacOS:
            return "macos";
        case OSType::Windows:
            return "windows";
        case OSType::Android:
            return "android";
        default:
            return "unknown";
    }
}

PlatformInfo detect() {
    PlatformInfo info;
    info.os = built_for;
    info.is_posix = true;
    read_kernel(info);
    apply_os_release(read_os_release("/etc/os-release", "/usr/lib/os-release"), info);
    AndroidSigns signs;
    signs.termux_version = std::getenv("TERMUX_VERSION");
    signs.prefix = std::getenv("PREFIX");
    signs.android_root = std::getenv("ANDROID_ROOT");
    signs.android_data = std::getenv("ANDROID_DATA");
    signs.termux_dir_exists = termux_directory_exists();
    apply_android_signs(signs, info);
    return info;
}

const PlatformInfo& detect_once() {
    static PlatformInfo info;
    static std::once_flag detected;
    // Concurrent first callers wait here until info is filled. If detect() throws, the flag stays
    // unset and the next call tries again.
    std::call_once(detected, [] { info = detect(); });
    return info;
}

}  // namespace platform

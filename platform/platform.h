// Platform detection: operating system, kernel, distribution and the
// Android/Termux environment, detected once per process.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

enum class OSType : std::int32_t {
    Linux = 0,
    MacOS = 1,
    Windows = 2,
    Android = 3,
    Unknown = 4,
};

struct PlatformInfo {
    OSType os = OSType::Unknown;
    std::string kernel_name;
    std::string kernel_release;
    std::string machine;
    bool is_posix = false;
    bool is_termux = false;
    bool is_android = false;
    std::string distro_id;
    std::string distro_name;
    std::string distro_version_id;
    std::string distro_codename;
    std::string distro_id_like;
};

const char* to_string(OSType os);
PlatformInfo detect();
const PlatformInfo& detect_once();

}  // namespace platform

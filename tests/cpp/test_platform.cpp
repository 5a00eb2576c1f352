/*
 * Checks how distribution names are parsed from os-release text and how Android and Termux signs
 * change the detected system, first on made-up inputs and then on the running machine. The parsing
 * cases write small files into a temporary directory and read them back through distro_from, while
 * the sign cases fill the struct by hand and need no environment. The last tests share the process
 * environment, so their fixture clears four variables around each of them. They call detect()
 * afresh, except the final one, whose detect_once() record outlives the test and so has to be made
 * while those variables are unset.
 */
#include <gtest/gtest.h>

#include "tests/cpp/temp_dir.h"
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/os_release.h"
#include "platform/platform.h"

namespace {

using platform::OSType;
using platform::PlatformInfo;


// The expected values are written in this field order, so moving a field silently changes what
// every row means. Writing {} expects five empty strings.
struct Distro {
    std::string id, name, version_id, codename, id_like;
};

// Starts from a default PlatformInfo, so a key that the chosen file lacks comes back as an empty
// string. A missing file is given as a path where nothing exists, not as a null pointer.
Distro distro_from(const std::string& primary, const std::string& fallback) {
    PlatformInfo info;
    platform::apply_os_release(platform::read_os_release(primary.c_str(), fallback.c_str()), info);
    return {info.distro_id, info.distro_name, info.distro_version_id, info.distro_codename,
            info.distro_id_like};
}

constexpr const char* absent = nullptr;  // the file does not exist

// primary and fallback hold file contents, not paths; the loop turns them into paths.
struct OsReleaseCase {
    const char* what;
    const char* primary;
    const char* fallback;
    Distro expected;
};

// What decides the fallback is whether the first file has a key and an equals sign, not whether
// the value is useful: "ID=   " counts as a pair with an empty value, so "ID=fallback" is ignored,
// while "garbage" gives no pair and "fb" is used. The two files are not merged: "ID=ubuntu" leaves
// the name empty although the second file has one.
TEST(OsRelease, ReadsTheFirstFileThatYieldsPairs) {
    // The rows keep c_str() pointers into this string, so it has to outlive the table and stay
    // unmodified.
    const std::string debian =
        "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
        "VERSION_ID=\"12\"\nVERSION_CODENAME=bookworm\nID=debian\n";
    const OsReleaseCase cases[] = {
        {"plain debian file", debian.c_str(), absent,
         {"debian", "Debian GNU/Linux", "12", "bookworm", ""}},
        {"comments only falls back", "# nothing\n  # indented\n\n", "ID=arch\nNAME=Arch\n",
         {"arch", "Arch", "", "", ""}},
        {"missing first falls back", absent, "ID=fedora\n", {"fedora", "", "", "", ""}},
        {"both with pairs: first wins even when short", "ID=ubuntu\n", debian.c_str(),
         {"ubuntu", "", "", "", ""}},
        {"neither file", absent, absent, {}},
        {"quotes dropped, single quotes kept", "NAME=\"A B\"\nID='x'\n",
         absent, {"'x'", "A B", "", "", ""}},
        {"lone double quote stays", "ID=\"\n", absent, {"\"", "", "", "", ""}},
        {"two double quotes give empty", "ID=\"\"\nNAME=n\n", absent, {"", "n", "", "", ""}},
        {"blanks inside quotes kept", "NAME=\"  spaced  \"\n", absent,
         {"", "  spaced  ", "", "", ""}},
        {"blanks around equals", "ID = value\n", absent, {"value", "", "", "", ""}},
        {"crlf same as lf", "ID=debian\r\nVERSION_ID=\"12\"\r\nID_LIKE=\"x y\"\r\n", absent,
         {"debian", "", "12", "", "x y"}},
        {"last line without line feed", "NAME=n\nID=last", absent, {"last", "n", "", "", ""}},
        {"later key replaces earlier", "ID=one\nID=two\n", absent, {"two", "", "", "", ""}},
        {"keys are case sensitive", "id=lower\nName=x\n", absent, {}},
        {"line starting with equals skipped", "  =oops\nID=ok\n", absent,
         {"ok", "", "", "", ""}},
        {"empty value is an entry, no fallback", "ID=   \n", "ID=fallback\n", {}},
        {"line without equals skipped, falls back", "garbage\n", "ID=fb\n",
         {"fb", "", "", "", ""}},
        {"escapes and vertical tab kept", "NAME=a\\\"b\v\n", absent,
         {"", "a\\\"b\v", "", "", ""}},
        {"value keeps later equals", "ID=a=b\n", absent, {"a=b", "", "", "", ""}},
    };
    for (const auto& c : cases) {
        // A new directory for each row, so that a file written for one row cannot turn up where
        // the next one expects none.
        TempDir dir;
        const std::string primary =
            c.primary ? dir.file("etc-os-release", c.primary) : dir.path_of("etc-os-release");
        const std::string fallback =
            c.fallback ? dir.file("lib-os-release", c.fallback) : dir.path_of("lib-os-release");
        const Distro got = distro_from(primary, fallback);
        EXPECT_EQ(got.id, c.expected.id) << c.what;
        EXPECT_EQ(got.name, c.expected.name) << c.what;
        EXPECT_EQ(got.version_id, c.expected.version_id) << c.what;
        EXPECT_EQ(got.codename, c.expected.codename) << c.what;
        EXPECT_EQ(got.id_like, c.expected.id_like) << c.what;
    }
}

// On Linux a directory can be opened for reading and fails only at the read, so the fallback must
// not depend on a failed open alone.
TEST(OsRelease, DirectoryInPlaceOfFileFallsBack) {
    TempDir dir;
    const std::string fallback = dir.file("lib-os-release", "ID=fb\n");
    EXPECT_EQ(distro_from("/tmp", fallback).id, "fb");
}

// The signs are filled by position: Termux version, prefix, Android root, Android data, then the
// flag for the Termux directory.
struct SignsCase {
    const char* what;
    platform::AndroidSigns signs;
    bool termux;
    bool android;
};

// A Termux sign sets both flags, an Android sign only is_android. Empty strings count as unset,
// and a prefix counts only if it holds the Termux mark, so "/usr/local" and the short "com.term"
// change nothing.
TEST(AndroidSigns, SetTermuxAndAndroid) {
    const char* termux_prefix = "/data/data/com.termux/files/usr";
    const SignsCase cases[] = {
        {"no signs", {}, false, false},
        {"termux version", {"0.118", nullptr, nullptr, nullptr, false}, true, true},
        {"empty termux version", {"", nullptr, nullptr, nullptr, false}, false, false},
        {"termux prefix", {nullptr, termux_prefix, nullptr, nullptr, false}, true, true},
        {"other prefix", {nullptr, "/usr/local", nullptr, nullptr, false}, false, false},
        {"prefix shorter than the mark", {nullptr, "com.term", nullptr, nullptr, false}, false,
         false},
        {"termux directory", {nullptr, nullptr, nullptr, nullptr, true}, true, true},
        {"android root only", {nullptr, nullptr, "/system", nullptr, false}, false, true},
        {"android data only", {nullptr, nullptr, nullptr, "/data", false}, false, true},
        {"empty android variables", {nullptr, nullptr, "", "", false}, false, false},
    };
    for (const auto& c : cases) {
        PlatformInfo info;
        // The default is Unknown, so Linux is set by hand; rows without a sign then show that it
        // is left alone.
        info.os = OSType::Linux;
        platform::apply_android_signs(c.signs, info);
        EXPECT_EQ(info.is_termux, c.termux) << c.what;
        EXPECT_EQ(info.is_android, c.android) << c.what;
        EXPECT_EQ(info.os, c.android ? OSType::Android : OSType::Linux) << c.what;
    }
}

// The flag and the system are separate results: with an Android root on MacOS, is_android turns
// true while os stays, so testing one does not replace testing the other.
TEST(AndroidSigns, OnlyLinuxBecomesAndroid) {
    PlatformInfo info;
    info.os = OSType::MacOS;
    platform::apply_android_signs({nullptr, nullptr, "/system", nullptr, false}, info);
    EXPECT_TRUE(info.is_android);
    EXPECT_EQ(info.os, OSType::MacOS);
}

// The numbers pin the enumerators' values, so reordering OSType fails here. 7 and -1 lie outside
// them and give the same text as 4, the real Unknown.
TEST(ToString, NamesEveryValueAndUnknownOutside) {
    const std::pair<int, std::string> cases[] = {
        {0, "linux"}, {1, "macos"}, {2, "windows"}, {3, "android"}, {4, "unknown"},
        {7, "unknown"}, {-1, "unknown"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(platform::to_string(static_cast<OSType>(value)), text) << value;
    }
}

TEST(PlatformInfoDefaults, AreUnknownAndEmpty) {
    const PlatformInfo info;
    EXPECT_EQ(info.os, OSType::Unknown);
    EXPECT_FALSE(info.is_posix || info.is_termux || info.is_android);
    EXPECT_TRUE(info.kernel_name.empty() && info.distro_id.empty());
}

// Sets or clears the Android and Termux variables for one test.
class AndroidEnvironment : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : names_) {
            unsetenv(name);
        }
    }
    // Runs even when an ASSERT ends the test early, so a variable set in one test does not reach
    // the next.
    void TearDown() override { SetUp(); }

private:
    // Keep the bound equal to the number of names: a larger one would leave null pointers for
    // unsetenv.
    const char* names_[4] = {"TERMUX_VERSION", "PREFIX", "ANDROID_ROOT", "ANDROID_DATA"};
};

// Expected values come from uname and from the machine's own os-release files, so the test is not
// tied to one distribution.
TEST_F(AndroidEnvironment, DetectOnPlainLinux) {
    struct utsname names {};
    ASSERT_EQ(uname(&names), 0);
    const PlatformInfo info = platform::detect();
    EXPECT_EQ(info.os, OSType::Linux);
    EXPECT_TRUE(info.is_posix);
    EXPECT_FALSE(info.is_termux);
    EXPECT_FALSE(info.is_android);
    EXPECT_EQ(info.kernel_name, names.sysname);
    EXPECT_EQ(info.kernel_release, names.release);
    EXPECT_EQ(info.machine, names.machine);
    const Distro system = distro_from("/etc/os-release", "/usr/lib/os-release");
    EXPECT_EQ(info.distro_id, system.id);
    EXPECT_EQ(info.distro_name, system.name);
}

TEST_F(AndroidEnvironment, DetectInsideTermuxPrefix) {
    setenv("PREFIX", "/data/data/com.termux/files/usr", 1);
    const PlatformInfo info = platform::detect();
    EXPECT_TRUE(info.is_termux);
    EXPECT_TRUE(info.is_android);
    EXPECT_EQ(info.os, OSType::Android);
}

TEST_F(AndroidEnvironment, DetectWithAndroidRoot) {
    setenv("ANDROID_ROOT", "/system", 1);
    const PlatformInfo info = platform::detect();
    EXPECT_FALSE(info.is_termux);
    EXPECT_TRUE(info.is_android);
    EXPECT_EQ(info.os, OSType::Android);
}

// Compares addresses, not contents, since two equal records would also match by value. If an
// earlier call in this process had run with ANDROID_ROOT set, the kept record would say Android
// and the Linux checks would fail.
TEST_F(AndroidEnvironment, DetectOnceSharesOneRecordAcrossThreads) {
    const PlatformInfo* seen[2] = {};
    // Each thread writes its own slot, and both are joined before the slots are read, so the test
    // adds no data race of its own.
    std::thread first([&] { seen[0] = &platform::detect_once(); });
    std::thread second([&] { seen[1] = &platform::detect_once(); });
    first.join();
    second.join();
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(seen[0]->os, OSType::Linux);
    setenv("ANDROID_ROOT", "/system", 1);  // later changes are not seen
    EXPECT_EQ(&platform::detect_once(), seen[0]);
    EXPECT_EQ(platform::detect_once().os, OSType::Linux);
}

}  // namespace

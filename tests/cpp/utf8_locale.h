// Widths come from wcwidth, which needs a UTF-8 character type locale: each
// test program that includes this runs its tests in one.
#pragma once

#include <gtest/gtest.h>

#include <clocale>

namespace kirv_test {

class Utf8Locale : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr); }
};

inline const auto* const utf8_locale = ::testing::AddGlobalTestEnvironment(new Utf8Locale);

}  // namespace kirv_test

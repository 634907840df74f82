/*
 * Table-driven checks of the path normal form and of lexical standardization into it.
 * isInNormalForm must accept only absolute paths with no empty, "." or ".." component and no
 * trailing slash except the root itself. standardizedAbsolutePath must collapse those, and each
 * result it returns is fed back to isInNormalForm.
 */
#include "dorvan/platform/path_normal_form.h"

#include <gtest/gtest.h>

#include <string>

namespace dorvan::platform {
namespace {

TEST(PathNormalFormTest, FourConditions) {
    struct Case {
        const char* path;
        bool expected;
    };
    const Case cases[] = {
        {"/", true},
        {"/bin/echo", true},
        {"/Applications/Tool.app/Contents/MacOS/Tool", true},
        {"/private/tmp/x", true},  // no rewriting of /private
        {"/a/.b/..c/...", true},   // dots inside names are names
        {"", false},
        {"bin/echo", false},
        {"~/Tool", false},
        {"//bin/echo", false},
        {"/bin//echo", false},
        {"/bin/./echo", false},
        {"/bin/../bin/echo", false},
        {"/bin/echo/", false},
        {"/bin/.", false},
        {"/..", false},
        {"//", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isInNormalForm(c.path), c.expected) << '"' << c.path << '"';
    }
}

TEST(PathNormalFormTest, StandardizationResolvesLexicallyIntoNormalForm) {
    struct Case {
        const char* path;
        std::optional<std::string> expected;
    };
    // ".." pops the previous component and is dropped at the root, so "/Users/ann/../bob" loses
    // "ann" and "/../.." ends at "/". Relative or empty input gives nullopt.
    const Case cases[] = {
        {"/Users/ann", "/Users/ann"},
        {"/Users/ann/", "/Users/ann"},
        {"//Users/./ann//Library/LaunchAgents", "/Users/ann/Library/LaunchAgents"},
        {"/Users/ann/../bob", "/Users/bob"},
        {"/../..", "/"},
        {"/", "/"},
        {"relative/home", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto standardized = standardizedAbsolutePath(c.path);
        EXPECT_EQ(standardized, c.expected) << c.path;
        // Only a present result is checked, since nullopt has no form to check.
        if (standardized) {
            EXPECT_TRUE(isInNormalForm(*standardized)) << c.path;
        }
    }
}

}  // namespace
}  // namespace dorvan::platform

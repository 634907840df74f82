// Everything the root helper decides about a request before anything runs.
// Every function is pure and total: it answers yes or no (or a decoded list
// or nothing) for any input, keeps no state beyond one constant set, and
// never says which rule refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dorvan/platform/unicode_text.h"
#include "dorvan/platform/user_database.h"
#include "dorvan/platform/value.h"
#include "expected_process_identity.h"
#include "helper_command.h"

namespace dorvan::helper {

// Which folders a property-list path may lie in. The client writes its own
// LaunchAgents folder, so a property list from there may only be loaded into
// the client's own graphical domain or unloaded; loading it as root into the
// system domain would run the client's job definition as root.
enum class PlistFolders { systemOnly, systemAndClientAgents };

struct HelperPolicy {
    HelperPolicy() = delete;

    using Arguments = std::vector<std::string>;

    static constexpr std::size_t maximumEntries = 128;
    static constexpr std::size_t maximumArguments = 32;
    static constexpr std::size_t maximumArgumentBytes = 4096;
    static constexpr std::size_t maximumPathBytes = 4096;
    static constexpr std::size_t maximumLabelCharacters = 256;

    // The nine programs the helper may run, built once on first use.
    static const std::vector<std::string>& allowedExecutables();

    // Text and path tests.
    static bool containsControlCharacters(std::string_view text);
    static bool isSafeArgument(std::string_view text);
    static bool isSafeText(std::string_view text, std::size_t maximumLength,
                           const platform::ScalarSet& allowed);
    static bool isSafeExecutablePath(std::string_view path);
    static bool isSafeStockAppPath(std::string_view path);

    // launchctl.
    static bool isSafeLabel(std::string_view label);
    static bool isSafeDomain(std::string_view domain, std::uint32_t clientUserID);
    static bool isSafeDomainTarget(std::string_view target, std::uint32_t clientUserID);
    static bool isSafePlistPath(
        std::string_view path, std::uint32_t clientUserID, PlistFolders folders,
        const platform::UserDatabase& users = platform::systemUserDatabase());
    static bool isAllowedLaunchctl(
        const Arguments& arguments, std::uint32_t clientUserID,
        const platform::UserDatabase& users = platform::systemUserDatabase());

    // xattr and kill.
    static bool isAllowedXattr(const Arguments& arguments);
    static bool isAllowedKill(
        const Arguments& arguments,
        const std::optional<ExpectedProcessIdentity>& expectedProcessIdentity);

    // One command, after decoding.
    static bool isAllowed(std::string_view executable, const Arguments& arguments,
                          const std::optional<ExpectedProcessIdentity>& expectedProcessIdentity,
                          std::uint32_t clientUserID,
                          const platform::UserDatabase& users = platform::systemUserDatabase());

    // The request array: every entry decoded and allowed, in order, or nothing.
    static std::optional<ExpectedProcessIdentity> decodeExpectedIdentity(
        const platform::Value::Dictionary& entry, std::string_view executable,
        const Arguments& arguments);
    static std::optional<std::vector<HelperCommand>> decode(
        const platform::Value::Array& request, std::uint32_t clientUserID,
        const platform::UserDatabase& users = platform::systemUserDatabase());
};

}  // namespace dorvan::helper

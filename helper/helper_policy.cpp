/*
 * Decides whether a client's request may run and turns it into commands. decode walks the request
 * array: each entry must be a dictionary with a text "executable" and an "arguments" array of
 * texts, each argument within the byte limit and free of control characters. A kill entry also has
 * its expected process identity decoded. isAllowed then matches the executable byte for byte
 * against a fixed list and hands off to that program's argument rule. Any refusal, at any entry,
 * makes the whole request decode to nothing. Apart from the static executable list and the label
 * character set, nothing keeps state between calls.
 */
#include "helper_policy.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <initializer_list>

#include "decimal_integer.h"
#include "dorvan/platform/path_normal_form.h"

namespace dorvan::helper {

namespace {

using platform::hasCanonicalPrefix;
using platform::hasCanonicalSuffix;

// A whole argument is compared with a policy literal byte for byte. Arguments
// reach the tools exactly as sent, so a text that is only canonically
// equivalent to a literal (U+037E for ";", U+212A for "K") would make a tool
// see something the rule never allowed, such as another quarantine record.
bool matchesLiteral(std::string_view text, std::string_view literal) { return text == literal; }

// Byte-exact membership test; an empty list matches nothing.
bool isOneOf(std::string_view text, std::initializer_list<std::string_view> members) {
    return std::any_of(members.begin(), members.end(),
                       [&](std::string_view member) { return matchesLiteral(text, member); });
}

// The size test comes first because the three-iterator std::equal reads as many literals as there
// are arguments. For example, {"-a", "-i"} against {"-a", "-i", "on"} is refused by the size test
// alone.
bool argumentsEqual(const HelperPolicy::Arguments& arguments,
                    std::initializer_list<std::string_view> expected) {
    return arguments.size() == expected.size() &&
           std::equal(arguments.begin(), arguments.end(), expected.begin(),
                      [](const std::string& argument, std::string_view literal) {
                          return matchesLiteral(argument, literal);
                      });
}

// Built once, on the first call: the platform's alphanumerics plus ".", "_" and "-".
const platform::ScalarSet& labelCharacters() {
    static const auto set = platform::ScalarSet::alphanumerics().united(
        platform::ScalarSet::fromAsciiCharacters("._-"));
    return set;
}

// The client's own LaunchAgents folder with a closing "/", or nothing when the
// home folder is not an absolute path.
std::optional<std::string> clientAgentsFolder(const std::string& homeFolder) {
    // Gives nothing for a home folder that is not absolute, and then no client folder is allowed
    // at all.
    auto folder = platform::standardizedAbsolutePath(homeFolder + "/Library/LaunchAgents");
    if (!folder) {
        return std::nullopt;
    }
    // The closing "/" makes the prefix test stop at a folder boundary. Without it,
    // "/Users/a/Library/LaunchAgents" would also admit "/Users/a/Library/LaunchAgentsX/job.plist".
    if (!folder->ends_with('/')) {
        *folder += '/';
    }
    return folder;
}

// decode gives an identity only to /bin/kill entries, but isAllowed can also be called directly,
// so an echo that carries an identity is refused here.
bool isAllowedEcho(const HelperPolicy::Arguments& arguments,
                   const std::optional<ExpectedProcessIdentity>& identity) {
    return argumentsEqual(arguments, {"dorvan-helper-ready"}) && !identity;
}

// Spotlight indexing may only be switched off or on for all volumes, with these exact three
// arguments.
bool isAllowedMdutil(const HelperPolicy::Arguments& arguments) {
    return argumentsEqual(arguments, {"-a", "-i", "off"}) ||
           argumentsEqual(arguments, {"-a", "-i", "on"});
}

}  // namespace

// isAllowed compares a matched entry against these same literals, so each text here must also
// appear there, or its program is refused.
const std::vector<std::string>& HelperPolicy::allowedExecutables() {
    static const std::vector<std::string> executables = {
        "/bin/echo",
        "/bin/kill",
        "/bin/launchctl",
        "/bin/sleep",
        "/usr/bin/dscacheutil",
        "/usr/bin/killall",
        "/usr/bin/mdutil",
        "/usr/bin/xattr",
        "/usr/sbin/purge",
    };
    // A function-local static is built once and can be shared by concurrent callers.
    return executables;
}

// Every text and path test below refuses on any control character the platform reports.
bool HelperPolicy::containsControlCharacters(std::string_view text) {
    return platform::containsControlCharacter(text);
}

bool HelperPolicy::isSafeArgument(std::string_view text) {
    // The limit counts bytes, not characters; decode applies this to every argument before any
    // program rule runs.
    return text.size() <= maximumArgumentBytes && !containsControlCharacters(text);
}

bool HelperPolicy::isSafeText(std::string_view text, std::size_t maximumLength,
                              const platform::ScalarSet& allowed) {
    // An empty label or text is refused before it is counted.
    if (text.empty()) {
        return false;
    }
    // The limit counts characters, not bytes. A text the platform cannot count yields nothing and
    // is refused.
    const auto length = platform::characterCount(text);
    return length && *length <= maximumLength && !containsControlCharacters(text) &&
           platform::allScalarsIn(text, allowed);
}

bool HelperPolicy::isSafeExecutablePath(std::string_view path) {
    // Used for the executable path a kill client reports: it must be absolute, in normal form, at
    // most 4096 bytes and free of control characters.
    return hasCanonicalPrefix(path, "/") && platform::isInNormalForm(path) &&
           path.size() <= maximumPathBytes && !containsControlCharacters(path);
}

bool HelperPolicy::isSafeStockAppPath(std::string_view path) {
    // Only a ".app" bundle under one of the two stock application folders may have its quarantine
    // attribute written or removed. Its length is bounded only by the argument byte limit in
    // decode.
    return platform::isInNormalForm(path) && hasCanonicalSuffix(path, ".app") &&
           (hasCanonicalPrefix(path, "/System/Applications/") ||
            hasCanonicalPrefix(path, "/Applications/")) &&
           !containsControlCharacters(path);
}

bool HelperPolicy::isSafeLabel(std::string_view label) {
    return isSafeText(label, maximumLabelCharacters, labelCharacters());
}

bool HelperPolicy::isSafeDomain(std::string_view domain, std::uint32_t clientUserID) {
    // Byte-exact, so client 501 may name "system" or "gui/501" only; "gui/0501" and "user/501" are
    // refused.
    return matchesLiteral(domain, "system") ||
           matchesLiteral(domain, "gui/" + std::to_string(clientUserID));
}

bool HelperPolicy::isSafeDomainTarget(std::string_view target, std::uint32_t clientUserID) {
    // A target is either "system/<label>" (two pieces) or "gui/<uid>/<label>" (three pieces); any
    // other count is refused.
    const auto pieces = platform::splitAtCharacter(target, '/');
    if (pieces.size() == 2 && matchesLiteral(pieces[0], "system")) {
        return isSafeLabel(pieces[1]);
    }
    if (pieces.size() != 3 || !matchesLiteral(pieces[0], "gui")) {
        return false;
    }
    // The user ID is read numerically, not compared as text. So for client 501, "gui/0501/x" and
    // "gui/+501/x" are accepted just as "gui/501/x" is.
    const auto userID = readDecimalInteger<std::uint32_t>(pieces[1]);
    return userID && *userID == clientUserID && isSafeLabel(pieces[2]);
}

bool HelperPolicy::isSafePlistPath(std::string_view path, std::uint32_t clientUserID,
                                   PlistFolders folders, const platform::UserDatabase& users) {
    if (!platform::isInNormalForm(path) || !hasCanonicalSuffix(path, ".plist") ||
        containsControlCharacters(path)) {
        return false;
    }
    // Looked up for every path, before any folder is compared: a client the
    // user database does not know gets no property list at all.
    const auto homeFolder = users.homeFolder(clientUserID);
    // This comment is outside the permitted format and is omitted.
    if (!homeFolder) {
        return false;
    }
    // Any of the four system folders is enough, whichever PlistFolders value was passed.
    for (const std::string_view systemFolder :
         {"/System/Library/LaunchDaemons/", "/System/Library/LaunchAgents/",
          "/Library/LaunchDaemons/", "/Library/LaunchAgents/"}) {
        if (hasCanonicalPrefix(path, systemFolder)) {
            return true;
        }
    }
    // Under systemOnly, a path outside the four system folders is refused before the client folder
    // is built.
    if (folders != PlistFolders::systemAndClientAgents) {
        return false;
    }
    // For a home of "/Users/a", the path must begin with "/Users/a/Library/LaunchAgents/" after
    // standardizing.
    const auto agentsFolder = clientAgentsFolder(*homeFolder);
    return agentsFolder && hasCanonicalPrefix(path, *agentsFolder);
}

bool HelperPolicy::isAllowedLaunchctl(const Arguments& arguments, std::uint32_t clientUserID,
                                      const platform::UserDatabase& users) {
    // An empty argument list would leave no subcommand to read.
    if (arguments.empty()) {
        return false;
    }
    const std::string& subcommand = arguments[0];
    // disable, enable and bootout each take exactly one domain target, checked against the
    // client's own user ID.
    if (arguments.size() == 2 && isOneOf(subcommand, {"disable", "enable", "bootout"})) {
        return isSafeDomainTarget(arguments[1], clientUserID);
    }
    if (matchesLiteral(subcommand, "print-disabled")) {
        // print-disabled is allowed only for the system domain, with no further arguments.
        return argumentsEqual(arguments, {"print-disabled", "system"});
    }
    // bootstrap needs exactly a domain and a path; any other count falls through to the final
    // refusal.
    if (matchesLiteral(subcommand, "bootstrap") && arguments.size() == 3) {
        if (!isSafeDomain(arguments[1], clientUserID)) {
            return false;
        }
        // Only the client's own domain may take a property list the client wrote.
        const auto folders = matchesLiteral(arguments[1], "system")
                                 ? PlistFolders::systemOnly
                                 : PlistFolders::systemAndClientAgents;
        // For example, "bootstrap gui/501 /Users/a/Library/LaunchAgents/x.plist" passes for client
        // 501 with home "/Users/a", while "bootstrap system" with the same path is refused.
        return isSafePlistPath(arguments[2], clientUserID, folders, users);
    }
    // Only the "-w" form of load and unload is accepted, with exactly one path after it.
    if (isOneOf(subcommand, {"load", "unload"}) && arguments.size() == 3 &&
        matchesLiteral(arguments[1], "-w")) {
        // "load" as root loads into the system domain; unloading is harmless.
        const auto folders = matchesLiteral(subcommand, "unload")
                                 ? PlistFolders::systemAndClientAgents
                                 : PlistFolders::systemOnly;
        return isSafePlistPath(arguments[2], clientUserID, folders, users);
    }
    return false;
}

// Only two forms are allowed: writing one fixed quarantine value, or deleting the quarantine
// attribute. Both apply to a stock application bundle, and argument counts of 3 and 4 select the
// form.
bool HelperPolicy::isAllowedXattr(const Arguments& arguments) {
    if (arguments.size() == 4) {
        return matchesLiteral(arguments[0], "-w") &&
               matchesLiteral(arguments[1], "com.apple.quarantine") &&
               matchesLiteral(arguments[2], "0181;00000000;blocked;") &&
               isSafeStockAppPath(arguments[3]);
    }
    if (arguments.size() == 3) {
        return matchesLiteral(arguments[0], "-d") &&
               matchesLiteral(arguments[1], "com.apple.quarantine") &&
               isSafeStockAppPath(arguments[2]);
    }
    return false;
}

bool HelperPolicy::isAllowedKill(
    const Arguments& arguments,
    const std::optional<ExpectedProcessIdentity>& expectedProcessIdentity) {
    // Only TERM and KILL are sent, spelled exactly as "-TERM" and "-KILL".
    if (arguments.size() != 2 || !isOneOf(arguments[0], {"-TERM", "-KILL"})) {
        return false;
    }
    // Read as a 32-bit signed value: "+12" and "0012" read as 12, and any value outside int32 is
    // refused.
    const auto pid = readDecimalInteger<std::int32_t>(arguments[1]);
    // 0 and negative values name process groups, 1 is init; the helper itself
    // is never a target.
    return pid && *pid > 1 && *pid != getpid() && expectedProcessIdentity &&
           expectedProcessIdentity->pid == *pid;
}

// A fixed program list, then one argument rule per program. Any program without a matching branch
// here is refused.
bool HelperPolicy::isAllowed(std::string_view executable, const Arguments& arguments,
                             const std::optional<ExpectedProcessIdentity>& expectedProcessIdentity,
                             std::uint32_t clientUserID, const platform::UserDatabase& users) {
    // The path is checked as absolute and in normal form before the byte-exact list lookup.
    if (!hasCanonicalPrefix(executable, "/") || !platform::isInNormalForm(executable)) {
        return false;
    }
    const auto& executables = allowedExecutables();
    const auto member = std::find_if(
        executables.begin(), executables.end(),
        [&](const std::string& allowed) { return matchesLiteral(executable, allowed); });
    if (member == executables.end()) {
        return false;
    }
    // The branch compares the list's own entry; it is byte-equal to the executable.
    const std::string_view program = *member;
    if (program == "/bin/echo") {
        return isAllowedEcho(arguments, expectedProcessIdentity);
    }
    if (program == "/bin/kill") {
        return isAllowedKill(arguments, expectedProcessIdentity);
    }
    if (program == "/bin/launchctl") {
        return isAllowedLaunchctl(arguments, clientUserID, users);
    }
    if (program == "/bin/sleep") {
        // sleep is limited to exactly one second.
        return argumentsEqual(arguments, {"1"});
    }
    if (program == "/usr/bin/dscacheutil") {
        return argumentsEqual(arguments, {"-flushcache"});
    }
    if (program == "/usr/bin/killall") {
        // killall may only send HUP to mDNSResponder.
        return argumentsEqual(arguments, {"-HUP", "mDNSResponder"});
    }
    if (program == "/usr/bin/mdutil") {
        return isAllowedMdutil(arguments);
    }
    if (program == "/usr/bin/xattr") {
        return isAllowedXattr(arguments);
    }
    if (program == "/usr/sbin/purge") {
        // purge takes no arguments at all.
        return arguments.empty();
    }
    return false;
}

// Gives an identity only for a "/bin/kill" entry with two arguments whose second reads as an
// int32. Every other entry gets nothing, which isAllowedKill refuses for kill and isAllowedEcho
// requires for echo.
std::optional<ExpectedProcessIdentity> HelperPolicy::decodeExpectedIdentity(
    const platform::Value::Dictionary& entry, std::string_view executable,
    const Arguments& arguments) {
    if (!matchesLiteral(executable, "/bin/kill") || arguments.size() != 2) {
        return std::nullopt;
    }
    const auto pid = readDecimalInteger<std::int32_t>(arguments[1]);
    if (!pid) {
        return std::nullopt;
    }
    // The pointer returned points into the entry; it is used only while the entry lives, within
    // this call.
    const auto field = [&](std::string_view key) -> const platform::Value* {
        const auto found = entry.find(key);
        return found == entry.end() ? nullptr : &found->second;
    };
    const auto* pathValue = field("expectedExecutablePath");
    const std::string* path = pathValue ? pathValue->text() : nullptr;
    const auto* secondsValue = field("expectedStartSeconds");
    const platform::Number* seconds = secondsValue ? secondsValue->number() : nullptr;
    const auto* microsecondsValue = field("expectedStartMicroseconds");
    const platform::Number* microseconds =
        microsecondsValue ? microsecondsValue->number() : nullptr;
    // A missing field, a field of the wrong kind, or a path that fails isSafeExecutablePath all
    // give nothing. That makes the kill command itself refused.
    if (!path || !seconds || !microseconds || !isSafeExecutablePath(*path)) {
        return std::nullopt;
    }
    return ExpectedProcessIdentity{*pid, *path, seconds->unsignedLongLongValue(),
                                   microseconds->unsignedLongLongValue()};
}

namespace {

// The "arguments" array as texts; nothing when it is absent, not an array,
// holds a value that is not text, or is longer than the limit.
std::optional<HelperPolicy::Arguments> argumentTexts(const platform::Value::Dictionary& entry) {
    const auto found = entry.find("arguments");
    if (found == entry.end()) {
        return std::nullopt;
    }
    // A present but non-array "arguments" is refused just like a missing one.
    const auto* values = found->second.array();
    if (!values) {
        return std::nullopt;
    }
    HelperPolicy::Arguments texts;
    // The reservation is capped at maximumArguments + 1, so a huge incoming array cannot force a
    // huge allocation.
    texts.reserve(std::min(values->size(), HelperPolicy::maximumArguments + 1));
    for (const auto& value : *values) {
        const auto* text = value.text();
        // The first non-text value refuses the whole list, wherever it sits.
        if (!text) {
            return std::nullopt;
        }
        // When the 33rd value arrives with 32 texts already kept, the list is refused.
        if (texts.size() == HelperPolicy::maximumArguments) {
            return std::nullopt;
        }
        texts.push_back(*text);
    }
    return texts;
}

}  // namespace

std::optional<std::vector<HelperCommand>> HelperPolicy::decode(
    const platform::Value::Array& request, std::uint32_t clientUserID,
    const platform::UserDatabase& users) {
    // An empty request is refused, as is one with more than 128 entries.
    if (request.empty() || request.size() > maximumEntries) {
        return std::nullopt;
    }
    std::vector<HelperCommand> commands;
    commands.reserve(request.size());
    for (const auto& value : request) {
        const auto* entry = value.dictionary();
        // Every entry must be a dictionary; a single other value refuses the whole request.
        if (!entry) {
            return std::nullopt;
        }
        const auto executable = entry->find("executable");
        // The executable must be present and be text. Whether it is an allowed path is left to
        // isAllowed.
        if (executable == entry->end() || !executable->second.text()) {
            return std::nullopt;
        }
        auto arguments = argumentTexts(*entry);
        // Argument bytes and control characters are checked for all arguments before any
        // per-program rule sees them.
        if (!arguments ||
            !std::all_of(arguments->begin(), arguments->end(),
                         [](const std::string& argument) { return isSafeArgument(argument); })) {
            return std::nullopt;
        }
        // The identity is decoded before the check, because isAllowed needs it to judge kill and
        // echo.
        auto identity = decodeExpectedIdentity(*entry, *executable->second.text(), *arguments);
        if (!isAllowed(*executable->second.text(), *arguments, identity, clientUserID, users)) {
            return std::nullopt;
        }
        // Commands keep request order, and each keeps the exact executable and arguments that were
        // judged.
        commands.push_back(
            HelperCommand{*executable->second.text(), std::move(*arguments), std::move(identity)});
    }
    return commands;
}

}  // namespace dorvan::helper

/*
 * Exercises HelperPolicy's checks directly, with no helper process: the text and path predicates,
 * the allow-list of executables with their fixed argument forms, the kill rule that needs a
 * matching expected identity, the launchctl forms and their property list paths, the xattr
 * quarantine forms, and the decoding of a request array into HelperCommand values. The launchctl
 * and property list checks take a client user ID and a platform::UserDatabase; a fixed stub table
 * supplies home folders here, and one test uses the system database instead. Table-driven tests
 * put a name on each case, so a failing expectation inside a loop reports which case broke.
 */
#include "helper_policy.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dorvan::helper {
namespace {

using platform::Number;
using platform::Value;
using Arguments = HelperPolicy::Arguments;

// 501 is the stub table's "/Users/ann" entry and is the default client in expectCommands; 600 is
// absent from the table, so homeFolder returns nullopt for it.
constexpr std::uint32_t ann = 501;
constexpr std::uint32_t unknownUser = 600;

// A fixed user table: 501 is ann, 502 is bob; 503 has no home folder.
class StubUserDatabase final : public platform::UserDatabase {
  public:
    // Returns the stored text exactly as written, trailing slash, relative form or composed
    // letters included. Any standardising of the home folder is therefore the policy's job, and
    // the HomeFolderIsStandardizedAndRequired test relies on that.
    std::optional<std::string> homeFolder(std::uint32_t userID) const override {
        const auto found = homes_.find(userID);
        if (found == homes_.end()) {
            return std::nullopt;
        }
        return found->second;
    }

  private:
    // Entries 504, 505 and 506 exist only to test how the policy treats a home folder: one with a
    // trailing slash, one relative, and one with a composed ä.
    std::map<std::uint32_t, std::string> homes_ = {{501, "/Users/ann"},
                                                   {502, "/Users/bob"},
                                                   {504, "/Users/ann/"},
                                                   {505, "relative/home"},
                                                   {506, "/Users/\u00e4nn"}};
};

// One shared instance serves every test; homeFolder is const, so a const object is enough.
const StubUserDatabase users;

// Only the pid varies. The path and start time equal the defaults of identityKeys below, so an
// identity decoded from those keys compares equal to identityFor of the same pid.
ExpectedProcessIdentity identityFor(std::int32_t pid) {
    return ExpectedProcessIdentity{pid, "/Applications/Tool.app/Contents/MacOS/Tool", 1700000000,
                                   250000};
}

// ---- Text and path tests --------------------------------------------------

struct TextCase {
    // Printed with every failed expectation, because a loop over cases would otherwise not show
    // which row failed.
    const char* name;
    std::string text;
    bool expected;
};

// The limit is 4096 bytes, not characters: 2048 e-acutes are 2 bytes each, 4096 in all, and pass;
// 2049 make 4098 and fail. A line feed, a zero width space and invalid UTF-8 are refused, yet
// U+2028 passes, so the refusal is not simply of every line break or invisible character.
TEST(HelperPolicyTextTest, IsSafeArgument) {
    const TextCase cases[] = {
        {"empty", "", true},
        {"4096 ASCII letters", std::string(4096, 'a'), true},
        {"4097 ASCII letters", std::string(4097, 'a'), false},
        {"2048 e-acute (4096 bytes)",
         [] {
             // The string is built inside a lambda because an aggregate initialiser needs one
             // expression per field.
             std::string s;
             for (int i = 0; i < 2048; ++i)
                 s += "\u00e9";
             return s;
         }(),
         true},
        {"2049 e-acute (4098 bytes)",
         [] {
             std::string s;
             for (int i = 0; i < 2049; ++i)
                 s += "\u00e9";
             return s;
         }(),
         false},
        {"embedded line feed", "a\nb", false},
        {"zero width space", "a\u200bb", false},
        {"line separator U+2028", "a\u2028b", true},
        {"not UTF-8", "a\xff", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HelperPolicy::isSafeArgument(c.text), c.expected) << c.name;
    }
}

// The label limit counts user-perceived characters: "e" plus U+0301 is two scalars but one
// character, so 256 of them (512 scalars) pass and 257 fail. Unlike an argument, the empty label
// is refused.
TEST(HelperPolicyTextTest, IsSafeLabelCountsCharactersNotScalars) {
    // Built once so that the 257-character case can add a single accented letter to it.
    std::string accented;
    for (int i = 0; i < 256; ++i)
        accented += "e\u0301";
    const TextCase cases[] = {
        {"empty", "", false},
        {"256 letters", std::string(256, 'a'), true},
        {"257 letters", std::string(257, 'a'), false},
        {"256 letters each with a combining accent (512 scalars)", accented, true},
        {"257 accented letters", accented + "e\u0301", false},
        {"sample.job", "sample.job", true},
        {"non-ASCII letter", "s\u00e4mple.job", true},
        {"dots only", "..", true},
        {"space", "sample job", false},
        {"colon", "sample.job:1", false},
        {"slash", "a/b", false},
        {"control character", "sample\u200e", false},
        {"symbol", "sample\u00a9", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HelperPolicy::isSafeLabel(c.text), c.expected) << c.name;
    }
}

// 4096 bytes is the cap with the leading slash counted: "/" plus 4095 letters passes and one more
// byte fails. The path must be absolute and already normal, with no empty, "." or ".." component
// and no trailing slash. A combining mark joined to the leading slash is also refused.
TEST(HelperPolicyTextTest, IsSafeExecutablePath) {
    const std::string longest = "/" + std::string(4095, 'a');
    const TextCase cases[] = {
        {"application binary", "/Applications/Tool.app/Contents/MacOS/Tool", true},
        {"relative", "Tool", false},
        {"dot relative", "./Tool", false},
        {"tilde", "~/Tool", false},
        {"double slash", "/usr//bin/tool", false},
        {"dot component", "/usr/./bin/tool", false},
        {"dot-dot component", "/usr/bin/../bin/tool", false},
        {"trailing slash", "/usr/bin/tool/", false},
        {"4096 bytes", longest, true},
        {"4097 bytes", longest + "a", false},
        {"control character", "/usr/bin/to\tol", false},
        {"combining mark on the leading slash", "/\u0301usr/bin/tool", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HelperPolicy::isSafeExecutablePath(c.text), c.expected) << c.name;
    }
}

// Accepted paths end in exactly ".app" and lie under /Applications or /System/Applications, with
// subfolders and bundles inside bundles allowed. Folder names and suffix are matched by case. A
// combining mark joined to the folder prefix or to the suffix is refused, while a decomposed
// letter inside the name passes.
TEST(HelperPolicyTextTest, IsSafeStockAppPath) {
    const TextCase cases[] = {
        {"Applications", "/Applications/Editor.app", true},
        {"subfolder", "/Applications/Utilities/Monitor.app", true},
        {"System Applications", "/System/Applications/Clock.app", true},
        {"bundle in a bundle", "/Applications/Tool.app/Contents/Helpers/Agent.app", true},
        {"decomposed name", "/Applications/E\u0301diteur.app", true},
        {"suffix case", "/Applications/Tool.App", false},
        {"folder case", "/applications/Tool.app", false},
        {"trailing slash", "/Applications/Tool.app/", false},
        {"dot-dot", "/Applications/../Library/Tool.app", false},
        {"user applications", "/Users/ann/Applications/Tool.app", false},
        {"folder itself", "/Applications", false},
        {"archive", "/Applications/Tool.app.zip", false},
        {"inside a bundle", "/Applications/Editor.app/Contents", false},
        {"combining mark after the folder prefix", "/Applications/\u0301Tool.app", false},
        {"combining mark after the suffix", "/Applications/Tool.app\u0301", false},
        {"control character", "/Applications/To\u202eol.app", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HelperPolicy::isSafeStockAppPath(c.text), c.expected) << c.name;
    }
}

// ---- Allow-list ----------------------------------------------------------

struct CommandCase {
    // Shown with the case's result when it fails.
    const char* name;
    std::string executable;
    Arguments arguments;
    // An expected identity of the target process. The tests show it is needed for /bin/kill and
    // refused for echo, while purge ignores it.
    std::optional<ExpectedProcessIdentity> identity;
    bool expected;
};

// Each case goes through isAllowed with the stub table, so launchctl and property list rules see
// the stub home folders; the client defaults to ann.
void expectCommands(const std::vector<CommandCase>& cases, std::uint32_t clientUserID = ann) {
    for (const auto& c : cases) {
        EXPECT_EQ(
            HelperPolicy::isAllowed(c.executable, c.arguments, c.identity, clientUserID, users),
            c.expected)
            << c.name;
    }
}

// The comparison is of whole vectors, so the order (sorted by path) is part of what is checked, as
// well as the nine members.
TEST(HelperPolicyAllowListTest, AllowedExecutablesAreTheNine) {
    EXPECT_EQ(HelperPolicy::allowedExecutables(),
              (std::vector<std::string>{"/bin/echo", "/bin/kill", "/bin/launchctl", "/bin/sleep",
                                        "/usr/bin/dscacheutil", "/usr/bin/killall",
                                        "/usr/bin/mdutil", "/usr/bin/xattr", "/usr/sbin/purge"}));
}

// Membership is by exact string, with no path standardising: "/bin/./echo" names the same file yet
// is refused, and the right name in another folder is refused too.
TEST(HelperPolicyAllowListTest, ExecutableMustBeAMemberInExactlyItsForm) {
    const Arguments ready = {"dorvan-helper-ready"};
    expectCommands({
        {"member", "/bin/echo", ready, std::nullopt, true},
        {"relative", "bin/echo", ready, std::nullopt, false},
        {"double slash", "/bin//echo", ready, std::nullopt, false},
        {"dot component", "/bin/./echo", ready, std::nullopt, false},
        {"dot-dot component", "/bin/../bin/echo", ready, std::nullopt, false},
        {"trailing slash", "/bin/echo/", ready, std::nullopt, false},
        {"other case", "/BIN/ECHO", ready, std::nullopt, false},
        {"purge in the wrong folder", "/usr/bin/purge", {}, std::nullopt, false},
        {"echo in the wrong folder", "/usr/bin/echo", ready, std::nullopt, false},
        {"shell", "/bin/sh", {"-c", "id"}, std::nullopt, false},
        {"combining mark after the name", "/bin/echo\u0301", ready, std::nullopt, false},
    });
}

// Each executable accepts only the listed argument vectors, matched element by element and by
// case: no reordering, no extra empty argument, no added volume. An identity makes echo fail but
// leaves purge allowed.
TEST(HelperPolicyAllowListTest, FixedArgumentForms) {
    expectCommands({
        {"echo ready", "/bin/echo", {"dorvan-helper-ready"}, std::nullopt, true},
        {"echo with identity", "/bin/echo", {"dorvan-helper-ready"}, identityFor(777), false},
        {"echo without argument", "/bin/echo", {}, std::nullopt, false},
        {"echo upper case", "/bin/echo", {"DORVAN-HELPER-READY"}, std::nullopt, false},
        {"echo extra empty", "/bin/echo", {"dorvan-helper-ready", ""}, std::nullopt, false},
        {"purge", "/usr/sbin/purge", {}, std::nullopt, true},
        {"purge with identity is still purge", "/usr/sbin/purge", {}, identityFor(777), true},
        {"purge with empty argument", "/usr/sbin/purge", {""}, std::nullopt, false},
        {"mdutil on", "/usr/bin/mdutil", {"-a", "-i", "on"}, std::nullopt, true},
        {"mdutil off", "/usr/bin/mdutil", {"-a", "-i", "off"}, std::nullopt, true},
        {"mdutil reordered", "/usr/bin/mdutil", {"-i", "on", "-a"}, std::nullopt, false},
        {"mdutil upper case", "/usr/bin/mdutil", {"-a", "-i", "ON"}, std::nullopt, false},
        {"mdutil with volume", "/usr/bin/mdutil", {"-a", "-i", "on", "/"}, std::nullopt, false},
        {"sleep 1", "/bin/sleep", {"1"}, std::nullopt, true},
        {"sleep 2", "/bin/sleep", {"2"}, std::nullopt, false},
        {"sleep 1.0", "/bin/sleep", {"1.0"}, std::nullopt, false},
        {"sleep nothing", "/bin/sleep", {}, std::nullopt, false},
        {"dscacheutil", "/usr/bin/dscacheutil", {"-flushcache"}, std::nullopt, true},
        {"dscacheutil other", "/usr/bin/dscacheutil", {"-q"}, std::nullopt, false},
        {"killall responder", "/usr/bin/killall", {"-HUP", "mDNSResponder"}, std::nullopt, true},
        {"killall no target", "/usr/bin/killall", {"-HUP"}, std::nullopt, false},
        {"killall case", "/usr/bin/killall", {"-HUP", "mdnsresponder"}, std::nullopt, false},
        {"killall TERM", "/usr/bin/killall", {"-TERM", "mDNSResponder"}, std::nullopt, false},
    });
}

// The only signals accepted are -TERM and -KILL, written by name in upper case. The pid text may
// carry a plus sign or leading zeros ("000777" reads as 777), but it must equal the identity's
// pid, and exactly one pid is allowed.
TEST(HelperPolicyAllowListTest, Kill) {
    std::vector<CommandCase> cases = {
        {"TERM with identity", "/bin/kill", {"-TERM", "777"}, identityFor(777), true},
        {"KILL with identity", "/bin/kill", {"-KILL", "777"}, identityFor(777), true},
        {"no identity", "/bin/kill", {"-TERM", "777"}, std::nullopt, false},
        {"identity of another pid", "/bin/kill", {"-TERM", "777"}, identityFor(778), false},
        {"plus sign", "/bin/kill", {"-KILL", "+777"}, identityFor(777), true},
        {"leading zeros", "/bin/kill", {"-KILL", "000777"}, identityFor(777), true},
        {"numeric signal", "/bin/kill", {"-9", "777"}, identityFor(777), false},
        {"hang-up", "/bin/kill", {"-HUP", "777"}, identityFor(777), false},
        {"no pid", "/bin/kill", {"-TERM"}, identityFor(777), false},
        {"two pids", "/bin/kill", {"-TERM", "777", "778"}, identityFor(777), false},
        {"signal lower case", "/bin/kill", {"-term", "777"}, identityFor(777), false},
    };
    // Ten refused pid texts: zero, one, a negative, a lone sign, spaces on either side, trailing
    // letters, hex, 2147483648 (one past the largest 32-bit signed value) and empty. Each is tried
    // against five identity pids, 50 cases, so that text which happens to equal the identity pid
    // still fails.
    for (const char* pid :
         {"0", "1", "-5", "+", " 777", "777 ", "777abc", "0x10", "2147483648", ""}) {
        for (const std::int32_t identityPID : {0, 1, -5, 777, 16}) {
            cases.push_back(
                {"bad pid text", "/bin/kill", {"-TERM", pid}, identityFor(identityPID), false});
        }
    }
    // The calling process's own pid; the policy is expected to refuse it even with a matching
    // identity, because isAllowed runs in the process being targeted.
    const auto self = static_cast<std::int32_t>(getpid());
    cases.push_back({"the helper itself",
                     "/bin/kill",
                     {"-KILL", std::to_string(self)},
                     identityFor(self),
                     false});
    expectCommands(cases);
}

// ---- launchctl -----------------------------------------------------------

struct LaunchctlCase {
    const char* name;
    Arguments arguments;
    bool expected;
};

// The same cases are sent through both entry points, and both must give the same answer.
void expectLaunchctl(const std::vector<LaunchctlCase>& cases, std::uint32_t clientUserID,
                     const platform::UserDatabase& database) {
    for (const auto& c : cases) {
        EXPECT_EQ(HelperPolicy::isAllowedLaunchctl(c.arguments, clientUserID, database), c.expected)
            << c.name << " (user " << clientUserID << ")";
        // The same answer through the allow-list, which hands launchctl over.
        EXPECT_EQ(HelperPolicy::isAllowed("/bin/launchctl", c.arguments, std::nullopt, clientUserID,
                                          database),
                  c.expected)
            << c.name << " via isAllowed";
    }
}

// In a service target, the gui user ID is read as a number, so "0501" and "+501" name ann while
// "-501" fails. Empty leading, doubled or trailing components are tolerated, but exactly a domain
// plus one safe label must remain. print-disabled accepts only the bare "system" domain.
TEST(HelperPolicyLaunchctlTest, ServiceTargets) {
    expectLaunchctl(
        {
            {"disable system", {"disable", "system/sample.job"}, true},
            {"enable own gui", {"enable", "gui/501/sample.job"}, true},
            {"bootout own gui", {"bootout", "gui/501/sample.job"}, true},
            {"enable other gui", {"enable", "gui/502/sample.job"}, false},
            {"user ID with leading zero", {"bootout", "gui/0501/sample.job"}, true},
            {"user ID with plus", {"bootout", "gui/+501/sample.job"}, true},
            {"user ID negative", {"bootout", "gui/-501/sample.job"}, false},
            {"leading slash", {"disable", "/system/sample.job"}, true},
            {"double slash", {"disable", "system//sample.job"}, true},
            {"trailing slash", {"disable", "system/sample.job/"}, true},
            {"domain only", {"disable", "system"}, false},
            {"gui domain only", {"disable", "gui/501"}, false},
            {"user domain", {"disable", "user/501/sample.job"}, false},
            {"system nested", {"disable", "system/a/b"}, false},
            {"gui nested", {"disable", "gui/501/a/b"}, false},
            {"extra argument", {"disable", "system/sample.job", "extra"}, false},
            {"no target", {"disable"}, false},
            {"empty list", {}, false},
            {"label with space", {"disable", "system/sample job"}, false},
            {"label with colon", {"disable", "system/sample.job:1"}, false},
            {"label of 257 letters", {"disable", "system/" + std::string(257, 'a')}, false},
            {"label of 256 letters", {"disable", "system/" + std::string(256, 'a')}, true},
            {"non-ASCII label", {"disable", "system/s\u00e4mple.job"}, true},
            {"label of two dots", {"disable", "system/.."}, true},
            {"mark joined to the separator", {"disable", "system/\u0301job"}, false},
            {"subcommand case", {"Disable", "system/sample.job"}, false},
            {"kickstart", {"kickstart", "system/sample.job"}, false},
            {"print-disabled system", {"print-disabled", "system"}, true},
            {"print-disabled alone", {"print-disabled"}, false},
            {"print-disabled gui", {"print-disabled", "gui/501"}, false},
            {"print-disabled extra", {"print-disabled", "system", "x"}, false},
        },
        ann, users);
}

// Unlike a service target, bootstrap's domain must be written exactly: "gui/501", not "gui/0501"
// or "gui/501/". load and unload need "-w" as their second argument. The client's own agents
// folder is accepted only for unload and for bootstrap into its own gui domain.
TEST(HelperPolicyLaunchctlTest, PropertyListForms) {
    const std::string annAgent = "/Users/ann/Library/LaunchAgents/sample.job.plist";
    const std::string daemon = "/Library/LaunchDaemons/sample.job.plist";
    expectLaunchctl(
        {
            {"bootstrap system daemon", {"bootstrap", "system", daemon}, true},
            {"bootstrap own gui, own agent", {"bootstrap", "gui/501", annAgent}, true},
            {"bootstrap own gui, system agent",
             {"bootstrap", "gui/501", "/Library/LaunchAgents/sample.job.plist"},
             true},
            {"bootstrap other gui", {"bootstrap", "gui/502", annAgent}, false},
            {"bootstrap gui with leading zero", {"bootstrap", "gui/0501", annAgent}, false},
            {"bootstrap gui with trailing slash", {"bootstrap", "gui/501/", annAgent}, false},
            {"bootstrap system with slash", {"bootstrap", "system/", daemon}, false},
            {"bootstrap without path", {"bootstrap", "system"}, false},
            {"load -w system agent",
             {"load", "-w", "/Library/LaunchAgents/sample.job.plist"},
             true},
            {"unload -w system daemon",
             {"unload", "-w", "/System/Library/LaunchDaemons/sample.job.plist"},
             true},
            {"load without -w", {"load", "/Library/LaunchAgents/sample.job.plist"}, false},
            {"load -F", {"load", "-F", "/Library/LaunchAgents/sample.job.plist"}, false},
            {"unload -w own agent", {"unload", "-w", annAgent}, true},
            {"unload -w other user's agent",
             {"unload", "-w", "/Users/bob/Library/LaunchAgents/sample.job.plist"},
             false},
            // The client writes its own agents folder: as root, "load" and
            // "bootstrap system" would run its job definition as root.
            {"load -w own agent is refused", {"load", "-w", annAgent}, false},
            {"bootstrap system with own agent is refused",
             {"bootstrap", "system", annAgent},
             false},
        },
        ann, users);
}

TEST(HelperPolicyLaunchctlTest, PropertyListPaths) {
    struct PathCase {
        const char* name;
        std::string path;
        PlistFolders folders;
        bool expected;
    };
    // Short names for the two folder sets: the first also counts the client's
    // ~/Library/LaunchAgents, the second only system folders.
    const auto any = PlistFolders::systemAndClientAgents;
    const auto system = PlistFolders::systemOnly;
    // Paths must end in ".plist" in lower case, be normal, and lie inside one of the accepted
    // folders or a subfolder of it. A folder name that merely starts with "LaunchAgents" is
    // refused, and "/Library/LaunchDaemons/.plist" passes.
    const PathCase cases[] = {
        {"daemons", "/Library/LaunchDaemons/sample.job.plist", system, true},
        {"agents", "/Library/LaunchAgents/sample.job.plist", system, true},
        {"system daemons", "/System/Library/LaunchDaemons/sample.job.plist", system, true},
        {"system agents", "/System/Library/LaunchAgents/sample.job.plist", system, true},
        {"subfolder", "/Library/LaunchDaemons/vendor/sample.job.plist", system, true},
        {"own agents", "/Users/ann/Library/LaunchAgents/sample.job.plist", any, true},
        {"own agents, system only", "/Users/ann/Library/LaunchAgents/sample.job.plist", system,
         false},
        {"suffix case", "/Library/LaunchDaemons/sample.job.PLIST", any, false},
        {"double slash", "/Library/LaunchDaemons//sample.job.plist", any, false},
        {"dot-dot", "/Library/LaunchDaemons/../LaunchDaemons/sample.job.plist", any, false},
        {"tmp", "/tmp/sample.job.plist", any, false},
        {"other user's agents", "/Users/bob/Library/LaunchAgents/sample.job.plist", any, false},
        {"own home, not agents", "/Users/ann/Library/sample.job.plist", any, false},
        {"agents folder look-alike", "/Users/ann/Library/LaunchAgentsX/sample.job.plist", any,
         false},
        {"folder only", "/Library/LaunchDaemons/.plist", system, true},
        {"control character", "/Library/LaunchDaemons/sample\u200b.plist", any, false},
        {"combining mark after the folder", "/Library/LaunchDaemons/\u0301x.plist", any, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HelperPolicy::isSafePlistPath(c.path, ann, c.folders, users), c.expected)
            << c.name;
    }
}

TEST(HelperPolicyLaunchctlTest, HomeFolderIsStandardizedAndRequired) {
    // 504's home is "/Users/ann/", which standardises to ann's folder.
    EXPECT_TRUE(HelperPolicy::isSafePlistPath("/Users/ann/Library/LaunchAgents/a.plist", 504,
                                              PlistFolders::systemAndClientAgents, users));
    // A home folder written composed matches a path written decomposed.
    EXPECT_TRUE(HelperPolicy::isSafePlistPath("/Users/a\u0308nn/Library/LaunchAgents/a.plist", 506,
                                              PlistFolders::systemAndClientAgents, users));
    // A relative home folder gives no agents folder, but system folders remain.
    EXPECT_FALSE(HelperPolicy::isSafePlistPath("/relative/home/Library/LaunchAgents/a.plist", 505,
                                               PlistFolders::systemAndClientAgents, users));
    // User 505's relative home gives no agents folder, but the system folders stay open to it.
    EXPECT_TRUE(HelperPolicy::isSafePlistPath("/Library/LaunchAgents/a.plist", 505,
                                              PlistFolders::systemAndClientAgents, users));

    // No entry in the user database: no property list at all, but the forms
    // without one stand.
    expectLaunchctl(
        {
            {"bootstrap system daemon",
             {"bootstrap", "system", "/Library/LaunchDaemons/sample.job.plist"},
             false},
            {"load -w daemon", {"load", "-w", "/Library/LaunchDaemons/sample.job.plist"}, false},
            {"unload -w daemon",
             {"unload", "-w", "/Library/LaunchDaemons/sample.job.plist"},
             false},
            {"disable system target", {"disable", "system/sample.job"}, true},
            {"enable own gui target", {"enable", "gui/600/sample.job"}, true},
            {"print-disabled", {"print-disabled", "system"}, true},
        },
        unknownUser, users);
}

// isAllowedLaunchctl is called without a database here, so the default one, the system's, looks up
// the home folder.
TEST(HelperPolicyLaunchctlTest, RealUserDatabaseSuppliesTheHomeFolder) {
    // The agent path below is built from root's real home directory; the test stops if the system
    // has no root entry.
    const passwd* root = getpwnam("root");
    ASSERT_NE(root, nullptr);
    const std::string agent = std::string(root->pw_dir) + "/Library/LaunchAgents/sample.job.plist";
    // The default database is the system's: uid 0 has an entry.
    EXPECT_TRUE(HelperPolicy::isAllowedLaunchctl({"bootstrap", "gui/0", agent}, 0));
    // Loading from its own agents folder is refused for uid 0 too, the same rule as for ann.
    EXPECT_FALSE(HelperPolicy::isAllowedLaunchctl({"load", "-w", agent}, 0));
    EXPECT_TRUE(HelperPolicy::isAllowedLaunchctl(
        {"load", "-w", "/Library/LaunchDaemons/sample.job.plist"}, 0));
    // A user ID the system does not know gets no property list.
    EXPECT_FALSE(HelperPolicy::isAllowedLaunchctl(
        {"load", "-w", "/Library/LaunchDaemons/sample.job.plist"}, 4294967294u));
}

// ---- xattr ---------------------------------------------------------------

TEST(HelperPolicyXattrTest, OnlyTheBlockingRecordAndItsRemoval) {
    // Only this exact record value may be written. Changing any field, dropping the final
    // semicolon or adding a space on either side is refused.
    const std::string q = "com.apple.quarantine";
    const std::string record = "0181;00000000;blocked;";
    const std::string editor = "/Applications/Editor.app";
    // The only forms accepted are "-w" of this attribute with the record, and "-d" of it, each
    // with exactly one target that passes isSafeStockAppPath. No other flag, attribute spelling or
    // extra target is accepted.
    expectCommands({
        {"write blocking record", "/usr/bin/xattr", {"-w", q, record, editor}, std::nullopt, true},
        {"delete",
         "/usr/bin/xattr",
         {"-d", q, "/System/Applications/Clock.app"},
         std::nullopt,
         true},
        {"other flag",
         "/usr/bin/xattr",
         {"-w", q, "0083;00000000;blocked;", editor},
         std::nullopt,
         false},
        {"non-zero time",
         "/usr/bin/xattr",
         {"-w", q, "0181;5f000000;blocked;", editor},
         std::nullopt,
         false},
        {"other agent",
         "/usr/bin/xattr",
         {"-w", q, "0181;00000000;Safari;", editor},
         std::nullopt,
         false},
        {"no final semicolon",
         "/usr/bin/xattr",
         {"-w", q, "0181;00000000;blocked", editor},
         std::nullopt,
         false},
        {"leading space", "/usr/bin/xattr", {"-w", q, " " + record, editor}, std::nullopt, false},
        {"trailing space", "/usr/bin/xattr", {"-w", q, record + " ", editor}, std::nullopt, false},
        {"other attribute",
         "/usr/bin/xattr",
         {"-w", "com.apple.FinderInfo", record, editor},
         std::nullopt,
         false},
        {"attribute case",
         "/usr/bin/xattr",
         {"-d", "com.apple.Quarantine", editor},
         std::nullopt,
         false},
        {"two targets",
         "/usr/bin/xattr",
         {"-d", q, editor, "/Applications/Other.app"},
         std::nullopt,
         false},
        {"write without value", "/usr/bin/xattr", {"-w", q, editor}, std::nullopt, false},
        {"recursive", "/usr/bin/xattr", {"-r", "-d", q, editor}, std::nullopt, false},
        {"clear all", "/usr/bin/xattr", {"-c", editor}, std::nullopt, false},
        {"read", "/usr/bin/xattr", {"-p", q, editor}, std::nullopt, false},
        {"list", "/usr/bin/xattr", {"-l", editor}, std::nullopt, false},
        {"trailing slash",
         "/usr/bin/xattr",
         {"-d", q, "/Applications/Editor.app/"},
         std::nullopt,
         false},
        {"inside bundle",
         "/usr/bin/xattr",
         {"-d", q, "/Applications/Editor.app/Contents"},
         std::nullopt,
         false},
        {"user applications",
         "/usr/bin/xattr",
         {"-d", q, "/Users/ann/Applications/Editor.app"},
         std::nullopt,
         false},
        {"escape",
         "/usr/bin/xattr",
         {"-d", q, "/Applications/../Users/ann/Editor.app"},
         std::nullopt,
         false},
    });
}

// ---- Decoding ------------------------------------------------------------

Value entry(std::string executable, std::vector<Value> arguments, Value::Dictionary extra = {}) {
    // insert_or_assign writes these two keys over any key of the same name in extra, so extra can
    // add keys but cannot replace the executable or the arguments.
    extra.insert_or_assign("executable", Value(std::move(executable)));
    extra.insert_or_assign("arguments", Value(Value::Array(std::move(arguments))));
    return Value(std::move(extra));
}

// The smallest allowed entry: purge with an empty argument array.
Value purge() {
    return entry("/usr/sbin/purge", {});
}

// The defaults match identityFor, so a kill entry built with them decodes to identityFor of its
// pid.
Value::Dictionary identityKeys(Value path = "/Applications/Tool.app/Contents/MacOS/Tool",
                               Value seconds = Number::fromUnsigned(1700000000),
                               Value microseconds = Number::fromUnsigned(250000)) {
    return {{"expectedExecutablePath", std::move(path)},
            {"expectedStartSeconds", std::move(seconds)},
            {"expectedStartMicroseconds", std::move(microseconds)}};
}

// A -TERM kill with the given pid text. The identity keys sit in the same dictionary as executable
// and arguments, which is where decode looks for them.
Value killEntry(std::string pid, Value::Dictionary keys = identityKeys()) {
    return entry("/bin/kill", {"-TERM", Value(std::move(pid))}, std::move(keys));
}

// A request holds 1 to 128 entries. Each entry must be a dictionary with a text "executable" and
// an "arguments" array of text only; bytes, numbers and null are refused. Keys that are not read
// are ignored. One refused entry refuses the whole request.
TEST(HelperPolicyDecodeTest, RequestShape) {
    struct Case {
        const char* name;
        Value::Array request;
        bool expected;
    };
    // 33 empty texts, each of which passes isSafeArgument on its own.
    std::vector<Value> thirtyThree(33, Value(""));
    const Case cases[] = {
        {"empty array", {}, false},
        {"128 entries", Value::Array(128, purge()), true},
        {"129 entries", Value::Array(129, purge()), false},
        {"entry is text", {Value("/usr/sbin/purge")}, false},
        {"entry is an array", {Value(Value::Array{Value("/usr/sbin/purge")})}, false},
        {"no arguments key",
         {Value(Value::Dictionary{{"executable", Value("/usr/sbin/purge")}})},
         false},
        {"empty arguments", {purge()}, true},
        {"executable not text",
         {Value(Value::Dictionary{{"executable", Value(Number::fromSigned(1))},
                                  {"arguments", Value(Value::Array{})}})},
         false},
        {"arguments not an array",
         {Value(Value::Dictionary{{"executable", Value("/usr/sbin/purge")},
                                  {"arguments", Value("")}})},
         false},
        {"number among arguments",
         {entry("/bin/echo", {Value("dorvan-helper-ready"), Value(Number::fromSigned(1))})},
         false},
        {"33 arguments", {entry("/usr/sbin/purge", thirtyThree)}, false},
        {"4097-byte argument", {entry("/bin/echo", {Value(std::string(4097, 'a'))})}, false},
        {"line feed", {entry("/bin/echo", {Value("dorvan-helper-ready\n")})}, false},
        {"tab", {entry("/bin/echo", {Value("dorvan\thelper")})}, false},
        {"NUL", {entry("/bin/echo", {Value(std::string("dorvan-helper-ready\0", 20))})}, false},
        {"bytes instead of text", {entry("/bin/echo", {Value(Value::Bytes{'a'})})}, false},
        {"extra keys are ignored", {entry("/usr/sbin/purge", {}, {{"shell", Value("yes")}})}, true},
        {"first allowed, second refused", {purge(), entry("/bin/sh", {})}, false},
        {"null entry", {Value()}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HelperPolicy::decode(c.request, ann, users).has_value(), c.expected) << c.name;
    }
}

// Entries come back in request order, and argument text is kept as sent ("+4242" is not
// rewritten), while the identity carries the parsed pid 4242.
TEST(HelperPolicyDecodeTest, AcceptedRequestKeepsOrderAndTextsExactly) {
    const Value::Array request = {
        entry("/bin/echo", {"dorvan-helper-ready"}, identityKeys()),
        killEntry("+4242"),
        purge(),
    };
    const auto commands = HelperPolicy::decode(request, ann, users);
    ASSERT_TRUE(commands);
    ASSERT_EQ(commands->size(), 3u);
    // Identity keys on an echo entry are never read.
    EXPECT_EQ((*commands)[0], (HelperCommand{"/bin/echo", {"dorvan-helper-ready"}, std::nullopt}));
    EXPECT_EQ((*commands)[1], (HelperCommand{"/bin/kill", {"-TERM", "+4242"}, identityFor(4242)}));
    EXPECT_EQ((*commands)[2], (HelperCommand{"/usr/sbin/purge", {}, std::nullopt}));
}

// An identity needs an absolute, normal path, start times given as numbers and not text, all three
// keys, and a pid text that reads. A failed identity makes decode refuse the request.
TEST(HelperPolicyDecodeTest, KillIdentity) {
    struct Case {
        const char* name;
        Value killRequest;
        std::optional<ExpectedProcessIdentity> expected;
    };
    const auto ok = identityFor(4242);
    const Case cases[] = {
        {"well-formed", killEntry("4242"), ok},
        {"plus sign", killEntry("+4242"), ok},
        {"seconds as text",
         killEntry("4242",
                   identityKeys("/Applications/Tool.app/Contents/MacOS/Tool", Value("1700000000"))),
         std::nullopt},
        {"path as number", killEntry("4242", identityKeys(Value(Number::fromSigned(1)))),
         std::nullopt},
        {"relative path",
         killEntry("4242", identityKeys("Applications/Tool.app/Contents/MacOS/Tool")),
         std::nullopt},
        {"non-normal path", killEntry("4242", identityKeys("/Applications/../Tool")), std::nullopt},
        {"missing microseconds",
         killEntry("4242",
                   [] {
                       auto keys = identityKeys();
                       keys.erase("expectedStartMicroseconds");
                       return keys;
                   }()),
         std::nullopt},
        {"pid does not read", killEntry("42a"), std::nullopt},
    };
    for (const auto& c : cases) {
        // dictionary() gives a pointer, null when the value is not a dictionary; the ASSERT guards
        // the dereferences that follow.
        const auto* dictionary = c.killRequest.dictionary();
        ASSERT_NE(dictionary, nullptr);
        Arguments arguments;
        // Rebuilds the argument texts from the entry so they can be passed to
        // decodeExpectedIdentity as decode would pass them.
        for (const auto& argument : *dictionary->at("arguments").array()) {
            arguments.push_back(*argument.text());
        }
        EXPECT_EQ(HelperPolicy::decodeExpectedIdentity(*dictionary, "/bin/kill", arguments),
                  c.expected)
            << c.name;
        // Without an identity the kill rule refuses the whole request.
        EXPECT_EQ(HelperPolicy::decode({c.killRequest}, ann, users).has_value(),
                  c.expected.has_value())
            << c.name;
    }
}

// Any number kind is converted to 64-bit unsigned: -1 wraps to UINT64_MAX, 1700000000.9 truncates
// to 1700000000 and true becomes 1. The same number fills seconds and microseconds, so
// microseconds of UINT64_MAX are accepted as well, with no range check at decode time.
TEST(HelperPolicyDecodeTest, StartTimeNumbersOfEveryKindAreConverted) {
    struct Case {
        const char* name;
        Value number;
        std::uint64_t expected;
    };
    const Case cases[] = {
        {"unsigned", Number::fromUnsigned(1700000000), 1700000000},
        {"signed", Number::fromSigned(1700000000), 1700000000},
        {"negative wraps", Number::fromSigned(-1), UINT64_MAX},
        {"fraction truncates", Number::fromFloating(1700000000.9), 1700000000},
        {"boolean", Number::fromBoolean(true), 1},
    };
    for (const auto& c : cases) {
        const auto request = killEntry(
            "4242", identityKeys("/Applications/Tool.app/Contents/MacOS/Tool", c.number, c.number));
        const auto identity = HelperPolicy::decodeExpectedIdentity(*request.dictionary(),
                                                                   "/bin/kill", {"-TERM", "4242"});
        ASSERT_TRUE(identity) << c.name;
        EXPECT_EQ(identity->startSeconds, c.expected) << c.name;
        EXPECT_EQ(identity->startMicroseconds, c.expected) << c.name;
    }
}

// An identity is decoded only for /bin/kill with exactly two arguments; a different executable,
// three arguments or a lone pid all give none, even with every key present.
TEST(HelperPolicyDecodeTest, IdentityOnlyForKillWithTwoArguments) {
    const auto keys = Value(identityKeys());
    EXPECT_FALSE(
        HelperPolicy::decodeExpectedIdentity(*keys.dictionary(), "/bin/echo", {"-TERM", "4242"}));
    EXPECT_FALSE(HelperPolicy::decodeExpectedIdentity(*keys.dictionary(), "/bin/kill",
                                                      {"-TERM", "4242", "1"}));
    EXPECT_FALSE(HelperPolicy::decodeExpectedIdentity(*keys.dictionary(), "/bin/kill", {"4242"}));
}

}  // namespace
}  // namespace dorvan::helper

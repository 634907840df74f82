/*
 * Builds the entries the helper is asked to run. Each entry is a dictionary holding an absolute
 * executable path and a list of text arguments, made by entry. The fixed builders only choose the
 * program and its words. killProcess also adds the target's identity, observed in the client, so
 * the entry carries the path and start time the process had when the request was built.
 */
#include "request_builders.h"

#include <utility>

namespace dorvan::client::requests {

using platform::Number;

namespace {

// Moves each argument into a text Value after reserving the array. For example entry("/bin/sleep",
// {"1"}) gives executable "/bin/sleep" with arguments ["1"].
Value entry(std::string executable, std::vector<std::string> arguments) {
    Value::Array argumentValues;
    argumentValues.reserve(arguments.size());
    for (auto& argument : arguments) {
        argumentValues.emplace_back(std::move(argument));
    }
    return Value::Dictionary{{"executable", Value(std::move(executable))},
                             {"arguments", Value(std::move(argumentValues))}};
}

// The extended attribute that xattr writes or deletes; block writes blockingRecord as its value.
constexpr const char* quarantineAttribute = "com.apple.quarantine";
constexpr const char* blockingRecord = "0181;00000000;blocked;";

}  // namespace

Value readinessProbe() { return entry("/bin/echo", {"dorvan-helper-ready"}); }
Value sleepOneSecond() { return entry("/bin/sleep", {"1"}); }
Value flushDirectoryCache() { return entry("/usr/bin/dscacheutil", {"-flushcache"}); }
Value flushDnsResponderCache() { return entry("/usr/bin/killall", {"-HUP", "mDNSResponder"}); }
Value purgeInactiveMemory() { return entry("/usr/sbin/purge", {}); }
Value spotlightIndexing(bool on) { return entry("/usr/bin/mdutil", {"-a", "-i", on ? "on" : "off"}); }

Value launchctlDisable(const std::string& serviceTarget) {
    return entry("/bin/launchctl", {"disable", serviceTarget});
}
Value launchctlEnable(const std::string& serviceTarget) {
    return entry("/bin/launchctl", {"enable", serviceTarget});
}
Value launchctlBootout(const std::string& serviceTarget) {
    return entry("/bin/launchctl", {"bootout", serviceTarget});
}
Value launchctlPrintDisabledSystem() {
    return entry("/bin/launchctl", {"print-disabled", "system"});
}
Value launchctlBootstrap(const std::string& domain, const std::string& propertyListPath) {
    return entry("/bin/launchctl", {"bootstrap", domain, propertyListPath});
}
Value launchctlLoad(const std::string& propertyListPath) {
    return entry("/bin/launchctl", {"load", "-w", propertyListPath});
}
Value launchctlUnload(const std::string& propertyListPath) {
    return entry("/bin/launchctl", {"unload", "-w", propertyListPath});
}

Value quarantineBlock(const std::string& applicationPath) {
    // The record is written as given with -w, while unblock only deletes the attribute with -d.
    return entry("/usr/bin/xattr", {"-w", quarantineAttribute, blockingRecord, applicationPath});
}
Value quarantineUnblock(const std::string& applicationPath) {
    return entry("/usr/bin/xattr", {"-d", quarantineAttribute, applicationPath});
}

// The start time fields are stored as unsigned numbers, under the same keys that dorvanctl
// identity prints.
Value::Dictionary identityKeys(const platform::ProcessIdentity& identity) {
    return Value::Dictionary{
        {"expectedExecutablePath", Value(identity.executablePath)},
        {"expectedStartSeconds", Value(Number::fromUnsigned(identity.startSeconds))},
        {"expectedStartMicroseconds", Value(Number::fromUnsigned(identity.startMicroseconds))},
    };
}

// entry returns a dictionary, so its dictionary view can be dereferenced, and the identity keys
// are then merged in beside executable and arguments. For pid 42 and KILL the arguments are
// ["-KILL", "42"].
Value killProcess(pid_t pid, KillSignal signal, const platform::ProcessIdentity& identity) {
    Value::Dictionary killEntry = *entry("/bin/kill", {signal == KillSignal::kill ? "-KILL" : "-TERM",
                                                       std::to_string(pid)})
                                       .dictionary();
    killEntry.merge(identityKeys(identity));
    return killEntry;
}

// Observes pid now. A process that is not found or cannot be observed yields nothing, so no entry
// is built for it.
std::optional<Value> killProcess(pid_t pid, KillSignal signal) {
    const auto observed = platform::observeProcess(pid);
    if (observed.lookup != platform::ProcessLookup::found) {
        return std::nullopt;
    }
    return killProcess(pid, signal, observed.identity);
}

}  // namespace dorvan::client::requests

// dorvanctl: the command-line face of the privileged helper's client.
//
//   dorvanctl [global options] <command> [command options]
//
// Global options come before the command; each command parses its own.
// Exit status: 0 success (or "allowed"), 1 a negative answer ("refused"),
// 2 bad options or unreadable input.

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>

#include "decimal_integer.h"
#include "helper_policy.h"
#include "helper_client.h"
#include "json_value.h"
#include "request_builders.h"

#include <nlohmann/json.hpp>

namespace {

// Turns a command line into one request for the privileged helper, or into a local judgement of
// one. main passes the words after the program name to dispatch, which reads the global options,
// picks a command from the commands table by exact name, and hands it the remaining words and the
// socket path. Commands made of fixed words go through runFixed, which builds the request and
// sends it with sendAndPrint; check, exec, kill and identity parse their own words. Each path ends
// in an exit status: 0, 1, 2, 69, or the reply's status folded into 0..255.
constexpr int exitSuccess = 0;
constexpr int exitNegative = 1;
constexpr int exitUsage = 2;
// The helper could not be reached, or it closed the connection instead of
// answering (EX_UNAVAILABLE).
constexpr int exitUnavailable = 69;

// A request can hold 128 entries of 32 arguments of 4096 bytes; anything far
// larger is not a request.
constexpr std::size_t maximumInputBytes = 64 * 1024 * 1024;

using Arguments = std::span<const char* const>;

// Options that apply to every command; socketPath starts at the default and only --socket in
// dispatch replaces it.
struct GlobalOptions {
    std::string socketPath = dorvan::client::defaultSocketPath();
};

// One row of the dispatch table: run receives only the words after the command name, plus the
// global options, and its return value becomes the process exit status.
struct Command {
    std::string_view name;
    std::string_view synopsis;
    int (*run)(Arguments arguments, const GlobalOptions& options);
};

// Prints the reason with the tool's prefix and returns exitUsage, so a caller can return its
// result directly as the exit status.
int usageError(const std::string& reason) {
    std::cerr << "dorvanctl: " << reason << '\n';
    return exitUsage;
}

// ---- check ---------------------------------------------------------------

constexpr std::string_view checkHelp =
    "usage: dorvanctl check [--uid N] [FILE]\n"
    "\n"
    "Judges one request exactly as the helper's policy would, without running\n"
    "anything. FILE (or standard input when FILE is absent or \"-\") holds one\n"
    "JSON array of entries, for example:\n"
    "\n"
    "  [{\"executable\": \"/usr/sbin/purge\", \"arguments\": []}]\n"
    "\n"
    "Prints \"allowed\" or \"refused\" and exits 0 or 1; input that is not JSON,\n"
    "or a bad option, exits 2 with the reason on standard error.\n"
    "\n"
    "  --uid N   judge for a client whose effective user ID is N\n"
    "            (default: your own)\n"
    "  --help    show this text\n";

// What check parsed; parseCheckOptions sets userID to the caller's effective user ID before
// reading any --uid, and an absent file means standard input.
struct CheckOptions {
    std::uint32_t userID = 0;
    std::optional<std::string> file;
    bool help = false;
};

// Walks the words once, and options count only before a "--". For example "--uid=501 req.json"
// gives userID 501 and file req.json, "--uid 501 -- -x" gives file "-x", and a second FILE fails.
// --help returns at once, so words after it are not checked, but errors in the words before it
// still are.
std::optional<CheckOptions> parseCheckOptions(Arguments arguments, std::string& failure) {
    CheckOptions options;
    options.userID = static_cast<std::uint32_t>(geteuid());
    bool optionsEnded = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        if (!optionsEnded && argument == "--help") {
            options.help = true;
            return options;
        }
        if (!optionsEnded && (argument == "--uid" || argument.starts_with("--uid="))) {
            std::string_view value;
            if (argument == "--uid") {
                // "--uid" as the last word has no value to take.
                if (i + 1 == arguments.size()) {
                    failure = "check: --uid needs a user ID";
                    return std::nullopt;
                }
                value = arguments[++i];
            } else {
                value = argument.substr(std::strlen("--uid="));
            }
            // Both "--uid 501" and "--uid=501" arrive here as "501"; any text that
            // readDecimalInteger rejects for a 32-bit unsigned value becomes a usage error.
            const auto userID = dorvan::helper::readDecimalInteger<std::uint32_t>(value);
            if (!userID) {
                failure = "check: --uid takes a user ID from 0 to 4294967295, not \"" +
                          std::string(value) + "\"";
                return std::nullopt;
            }
            options.userID = *userID;
            continue;
        }
        if (!optionsEnded && argument == "--") {
            optionsEnded = true;
            continue;
        }
        // A word that starts with '-' and is longer than one character is an unknown option. A
        // lone "-" falls through and becomes FILE, which means standard input.
        if (!optionsEnded && argument.size() > 1 && argument.starts_with('-')) {
            failure = "check: unknown option " + std::string(argument);
            return std::nullopt;
        }
        if (options.file) {
            failure = "check: takes one FILE at most";
            return std::nullopt;
        }
        options.file = std::string(argument);
    }
    return options;
}

// Reads the stream to its end in 64 KiB chunks. read fails on the last, short chunk, so the gcount
// test keeps those bytes. The limit is checked after each append, so reading stops within one
// chunk past 64 MiB. End of file sets failbit, not badbit, so only bad() marks a read error.
std::optional<std::string> readAll(std::istream& input, std::string& failure) {
    std::string text;
    char buffer[65536];
    while (input.read(buffer, sizeof buffer) || input.gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(input.gcount()));
        if (text.size() > maximumInputBytes) {
            failure = "input larger than " + std::to_string(maximumInputBytes) + " bytes";
            return std::nullopt;
        }
    }
    if (input.bad()) {
        failure = "read failed";
        return std::nullopt;
    }
    return text;
}

// An absent FILE and "-" both read standard input. Otherwise the file is opened in binary mode,
// and the file name is put in front of any read failure.
std::optional<std::string> readInput(const std::optional<std::string>& file, std::string& failure) {
    if (!file || *file == "-") {
        return readAll(std::cin, failure);
    }
    std::ifstream input(*file, std::ios::binary);
    if (!input) {
        failure = "cannot open " + *file + ": " + std::strerror(errno);
        return std::nullopt;
    }
    auto text = readAll(input, failure);
    if (!text) {
        failure = *file + ": " + failure;
    }
    return text;
}

// Runs entirely in this process: parse the options, read the text, parse the JSON, then judge. Bad
// options or bad input exit 2, while a well-formed request that is refused exits 1.
int runCheck(Arguments arguments, const GlobalOptions&) {
    std::string failure;
    const auto options = parseCheckOptions(arguments, failure);
    if (!options) {
        return usageError(failure);
    }
    if (options->help) {
        std::cout << checkHelp;
        return exitSuccess;
    }
    const auto text = readInput(options->file, failure);
    if (!text) {
        return usageError("check: " + failure);
    }
    const auto reading = dorvan::client::readJsonValue(*text);
    if (!reading.value) {
        return usageError("check: input is not JSON: " + reading.failure);
    }
    // The helper admits no client running as root, and refuses a request that
    // is not an array before the policy sees it.
    const auto* request = reading.value->array();
    // All three must hold: a nonzero user ID, an array, and a decode that yields a value. For
    // example --uid 0 prints refused even for a request the policy accepts, and a JSON object
    // prints refused instead of a usage error.
    const bool allowed =
        options->userID != 0 && request &&
        dorvan::helper::HelperPolicy::decode(*request, options->userID).has_value();
    std::cout << (allowed ? "allowed" : "refused") << '\n';
    // The note goes to standard error after the verdict, so standard output still holds exactly
    // one word.
    if (options->userID == 0) {
        std::cerr << "dorvanctl: check: the helper admits no client with user ID 0\n";
    }
    return allowed ? exitSuccess : exitNegative;
}


// ---- requests to the helper ----------------------------------------------

using dorvan::platform::Value;
namespace requests = dorvan::client::requests;

// The reply's status becomes the exit status; one outside 0..255 cannot be
// told apart from another there, so it becomes 1 rather than wrap to 0.
int exitStatusOf(std::int32_t status) { return status >= 0 && status <= 255 ? status : 1; }

// Opens a new connection for each request and sends that one request on it. Both failures are
// reported here on standard error and return nothing; callers turn that into exitUnavailable.
std::optional<dorvan::client::Reply> send(const GlobalOptions& options,
                                          const Value::Array& request) {
    auto client = dorvan::client::HelperClient::connect(options.socketPath);
    if (!client) {
        std::cerr << "dorvanctl: the helper is not reachable at " << options.socketPath << '\n';
        return std::nullopt;
    }
    auto reply = client->execute(request);
    if (!reply) {
        std::cerr << "dorvanctl: the helper closed the connection without a reply "
                     "(is this client signed and not root?)\n";
    }
    return reply;
}

// Copies the helper's captured output to this process's streams, flushing each so that stdout is
// written before stderr. The status is mapped by exitStatusOf: 126 stays 126, while 300 or -1
// become 1.
int printReply(const dorvan::client::Reply& reply) {
    std::cout << reply.standardOutput << std::flush;
    std::cerr << reply.standardError << std::flush;
    return exitStatusOf(reply.status);
}

// Exit 69 when no reply came; otherwise the exit is the reply's own status.
int sendAndPrint(const GlobalOptions& options, const Value::Array& request) {
    const auto reply = send(options, request);
    return reply ? printReply(*reply) : exitUnavailable;
}

// Only the first word is examined, so "purge now --help" is not a help request; it fails as a bad
// form instead.
bool wantsHelp(Arguments arguments) {
    return !arguments.empty() && (std::string_view(arguments[0]) == "--help" ||
                                  std::string_view(arguments[0]) == "-h");
}

// A command whose arguments are fixed words: the request is made from them
// by `build`, or nothing when they are not a form the command knows.
int runFixed(Arguments arguments, const GlobalOptions& options, std::string_view help,
             const std::function<std::optional<Value::Array>(Arguments)>& build) {
    if (wantsHelp(arguments)) {
        std::cout << help;
        return exitSuccess;
    }
    // When build rejects the form, the same help goes to standard error with exit 2 and the helper
    // is never contacted.
    const auto request = build(arguments);
    if (!request) {
        std::cerr << help;
        return exitUsage;
    }
    return sendAndPrint(options, *request);
}

// Used by the commands that take no words: any extra word, as in "dorvanctl sleep 5", makes the
// form unknown.
std::optional<Value::Array> noArguments(Arguments arguments, Value::Array request) {
    if (!arguments.empty()) {
        return std::nullopt;
    }
    return request;
}

int runReady(Arguments arguments, const GlobalOptions& options) {
    return runFixed(arguments, options,
                    "usage: dorvanctl ready\n\nAsks the helper to run its readiness probe; "
                    "prints \"dorvan-helper-ready\" when it runs commands.\n",
                    [](Arguments a) { return noArguments(a, {requests::readinessProbe()}); });
}

int runSleep(Arguments arguments, const GlobalOptions& options) {
    return runFixed(arguments, options,
                    "usage: dorvanctl sleep\n\nHas the helper run a one-second sleep.\n",
                    [](Arguments a) { return noArguments(a, {requests::sleepOneSecond()}); });
}

int runFlushDns(Arguments arguments, const GlobalOptions& options) {
    return runFixed(arguments, options,
                    "usage: dorvanctl flush-dns\n\nFlushes the directory-service cache and makes "
                    "the DNS responder drop its cache.\n",
                    [](Arguments a) {
                        // Both flushes go in one request, the directory-service cache first and
                        // then the responder.
                        return noArguments(a, {requests::flushDirectoryCache(),
                                               requests::flushDnsResponderCache()});
                    });
}

int runPurge(Arguments arguments, const GlobalOptions& options) {
    return runFixed(arguments, options, "usage: dorvanctl purge\n\nPurges inactive memory.\n",
                    [](Arguments a) { return noArguments(a, {requests::purgeInactiveMemory()}); });
}

int runSpotlight(Arguments arguments, const GlobalOptions& options) {
    return runFixed(arguments, options,
                    "usage: dorvanctl spotlight on|off\n\nTurns indexing on or off for all "
                    "volumes.\n",
                    [](Arguments a) -> std::optional<Value::Array> {
                        // Exactly one word, and only "on" or "off"; "ON" or a second word is a bad
                        // form.
                        if (a.size() != 1 || (std::string_view(a[0]) != "on" &&
                                              std::string_view(a[0]) != "off")) {
                            return std::nullopt;
                        }
                        return Value::Array{requests::spotlightIndexing(std::string_view(a[0]) == "on")};
                    });
}

int runQuarantine(Arguments arguments, const GlobalOptions& options) {
    return runFixed(arguments, options,
                    "usage: dorvanctl quarantine block|unblock APP\n\nWrites the blocking "
                    "quarantine record on, or removes the quarantine attribute from, an\n"
                    "application bundle in /Applications or /System/Applications.\n",
                    [](Arguments a) -> std::optional<Value::Array> {
                        // The action must be followed by exactly one APP. The path is passed on as
                        // given, and nothing here checks which directory it is in.
                        if (a.size() != 2) {
                            return std::nullopt;
                        }
                        const std::string_view action = a[0];
                        if (action == "block") {
                            return Value::Array{requests::quarantineBlock(a[1])};
                        }
                        if (action == "unblock") {
                            return Value::Array{requests::quarantineUnblock(a[1])};
                        }
                        return std::nullopt;
                    });
}

int runLaunchctl(Arguments arguments, const GlobalOptions& options) {
    return runFixed(
        arguments, options,
        "usage: dorvanctl launchctl ARGUMENTS...\n\nRuns launchctl with one of the allowed "
        "forms:\n  disable|enable|bootout TARGET      (system/LABEL or gui/UID/LABEL)\n"
        "  print-disabled system\n  bootstrap DOMAIN PLIST             (system or gui/UID)\n"
        "  load -w PLIST | unload -w PLIST\n",
        [](Arguments a) -> std::optional<Value::Array> {
            // This builder accepts any non-empty list of words and sends them as the arguments of
            // /bin/launchctl. It does not decide which of the forms in the help may run.
            if (a.empty()) {
                return std::nullopt;
            }
            Value::Array words;
            for (const char* word : a) {
                words.emplace_back(std::string(word));
            }
            return Value::Array{Value(Value::Dictionary{{"executable", Value("/bin/launchctl")},
                                                        {"arguments", Value(std::move(words))}})};
        });
}

// Accepts only a positive decimal that fits in 32 signed bits; "0", and anything
// readDecimalInteger rejects, give nothing.
std::optional<pid_t> parsePid(std::string_view text) {
    const auto pid = dorvan::helper::readDecimalInteger<std::int32_t>(text);
    return pid && *pid > 0 ? std::optional<pid_t>(*pid) : std::nullopt;
}

constexpr std::string_view killHelp =
    "usage: dorvanctl kill [--signal TERM|KILL] PID\n\nObserves the process's executable "
    "path and start time, then asks the helper to\nsend the signal (TERM by default) only if "
    "the process still has them.\nA process that is gone is skipped.\n";

// --signal is recognised only as the first of exactly three words. "--signal KILL 42" sends KILL
// to 42 and "42" sends TERM. "--signal=KILL 42" has two words, so it prints the help and exits 2.
int runKill(Arguments arguments, const GlobalOptions& options) {
    if (wantsHelp(arguments)) {
        std::cout << killHelp;
        return exitSuccess;
    }
    auto signal = requests::KillSignal::terminate;
    std::size_t next = 0;
    if (arguments.size() == 3 && std::string_view(arguments[0]) == "--signal") {
        const std::string_view name = arguments[1];
        if (name != "TERM" && name != "KILL") {
            return usageError("kill: --signal takes TERM or KILL");
        }
        signal = name == "KILL" ? requests::KillSignal::kill : requests::KillSignal::terminate;
        next = 2;
    }
    if (arguments.size() != next + 1) {
        std::cerr << killHelp;
        return exitUsage;
    }
    const auto pid = parsePid(arguments[next]);
    if (!pid) {
        return usageError("kill: not a process ID: " + std::string(arguments[next]));
    }
    // killProcess observes the process here, in the client, and puts its path and start time into
    // the entry. If the process cannot be observed, nothing is sent and the exit is 1.
    const auto entry = requests::killProcess(*pid, signal);
    if (!entry) {
        std::cerr << "dorvanctl: kill: no process " << *pid << " to observe\n";
        return exitNegative;
    }
    return sendAndPrint(options, {*entry});
}

// Makes the same observation as killProcess and prints its three fields under the keys that
// identityKeys uses, without contacting the helper.
int runIdentity(Arguments arguments, const GlobalOptions&) {
    constexpr std::string_view help =
        "usage: dorvanctl identity PID\n\nPrints, as JSON, the identity the helper would "
        "compare before signalling PID.\n";
    if (wantsHelp(arguments)) {
        std::cout << help;
        return exitSuccess;
    }
    const auto pid = arguments.size() == 1 ? parsePid(arguments[0]) : std::nullopt;
    if (!pid) {
        std::cerr << help;
        return exitUsage;
    }
    const auto observed = dorvan::platform::observeProcess(*pid);
    if (observed.lookup != dorvan::platform::ProcessLookup::found) {
        std::cerr << "dorvanctl: identity: process " << *pid << " is not running or cannot be "
                  << "observed\n";
        return exitNegative;
    }
    const nlohmann::json identity = {
        {"expectedExecutablePath", observed.identity.executablePath},
        {"expectedStartSeconds", observed.identity.startSeconds},
        {"expectedStartMicroseconds", observed.identity.startMicroseconds}};
    // Compact output; replace puts a substitute in place of invalid UTF-8 in the path, so dump
    // does not throw.
    std::cout << identity.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    return exitSuccess;
}

constexpr std::string_view execHelp =
    "usage: dorvanctl exec [--json] [FILE]\n\nSends one request, a JSON array of entries read "
    "from FILE or standard input,\nand exits with the reply's status. Without --json the "
    "reply's stdout and\nstderr go to this tool's own; with --json the reply is printed as one "
    "JSON object.\n";

// Options and FILE may come in any order, and --help anywhere wins, even after FILE. The input
// must be a JSON array; other valid JSON exits 2 with no parser reason added, since there is none.
int runExec(Arguments arguments, const GlobalOptions& options) {
    bool json = false;
    std::optional<std::string> file;
    for (const std::string_view argument : arguments) {
        if (argument == "--help" || argument == "-h") {
            std::cout << execHelp;
            return exitSuccess;
        }
        if (argument == "--json") {
            json = true;
        } else if (argument.size() > 1 && argument.starts_with('-')) {
            return usageError("exec: unknown option " + std::string(argument));
        } else if (file) {
            return usageError("exec: takes one FILE at most");
        } else {
            file = std::string(argument);
        }
    }
    std::string failure;
    const auto text = readInput(file, failure);
    if (!text) {
        return usageError("exec: " + failure);
    }
    const auto reading = dorvan::client::readJsonValue(*text);
    if (!reading.value || !reading.value->array()) {
        return usageError("exec: input is not a JSON array" +
                          (reading.value ? std::string() : ": " + reading.failure));
    }
    const auto reply = send(options, *reading.value->array());
    if (!reply) {
        return exitUnavailable;
    }
    if (!json) {
        return printReply(*reply);
    }
    // The reply's status sets the exit either way; --json changes only how the reply is printed.
    const nlohmann::json object = {{"status", reply->status},
                                   {"stdout", reply->standardOutput},
                                   {"stderr", reply->standardError}};
    std::cout << object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    return exitStatusOf(reply->status);
}

// ---- dispatch ------------------------------------------------------------

constexpr Command commands[] = {
    {"check", "judge a request as the helper's policy would, without running it", runCheck},
    {"ready", "run the helper's readiness probe", runReady},
    {"exec", "send a request written as JSON", runExec},
    {"kill", "signal a process after the helper has checked its identity", runKill},
    {"identity", "print the identity the helper compares before a kill", runIdentity},
    {"flush-dns", "flush the directory-service and DNS caches", runFlushDns},
    {"purge", "purge inactive memory", runPurge},
    {"spotlight", "turn indexing on or off for all volumes", runSpotlight},
    {"launchctl", "run one of the allowed launchctl forms", runLaunchctl},
    {"quarantine", "block or unblock an application", runQuarantine},
    {"sleep", "run a one-second sleep", runSleep},
};

// Lists the commands in table order, with each name padded to 12 columns. The padding subtracts
// the name's length from 12, so every name must stay shorter than that; the longest, "quarantine",
// has 10.
void printUsage(std::ostream& out) {
    out << "usage: dorvanctl [--socket PATH] [--help] <command> [options]\n\n"
           "  --socket PATH   the helper's socket (default: "
        << dorvan::client::defaultSocketPath() << ")\n\ncommands:\n";
    for (const auto& command : commands) {
        out << "  " << command.name << std::string(12 - command.name.size(), ' ')
            << command.synopsis << '\n';
    }
    out << "\n\"dorvanctl <command> --help\" describes one command.\n";
}

// Global options end at the first word that does not start with '-'. Only "--socket PATH" is
// known, so "--socket=PATH" and a lone "-" are unknown options. With no command left, the usage
// goes to standard error with exit 2.
int dispatch(Arguments arguments) {
    GlobalOptions options;
    std::size_t next = 0;
    // Global options end at the first argument that is not one.
    for (; next < arguments.size(); ++next) {
        const std::string_view argument = arguments[next];
        if (argument == "--help" || argument == "-h") {
            printUsage(std::cout);
            return exitSuccess;
        }
        if (!argument.starts_with('-')) {
            break;
        }
        if (argument == "--socket") {
            if (next + 1 == arguments.size()) {
                return usageError("--socket needs a path");
            }
            options.socketPath = arguments[++next];
            continue;
        }
        return usageError("unknown option " + std::string(argument));
    }
    if (next == arguments.size()) {
        printUsage(std::cerr);
        return exitUsage;
    }
    const std::string_view name = arguments[next];
    for (const auto& command : commands) {
        if (command.name == name) {
            // The command sees only the words after its name.
            return command.run(arguments.subspan(next + 1), options);
        }
    }
    return usageError("unknown command " + std::string(name) + " (see dorvanctl --help)");
}

}  // namespace

// Skips the program name, guarding against an argc of 0. Any standard exception that escapes a
// command is reported and exits 2.
int main(int argc, char** argv) {
    try {
        return dispatch(Arguments(argv + 1, static_cast<std::size_t>(argc > 0 ? argc - 1 : 0)));
    } catch (const std::exception& error) {
        std::cerr << "dorvanctl: " << error.what() << '\n';
        return exitUsage;
    }
}

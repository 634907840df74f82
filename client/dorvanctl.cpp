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
#include "json_value.h"

namespace {

constexpr int exitSuccess = 0;
constexpr int exitNegative = 1;
constexpr int exitUsage = 2;

// A request can hold 128 entries of 32 arguments of 4096 bytes; anything far
// larger is not a request.
constexpr std::size_t maximumInputBytes = 64 * 1024 * 1024;

using Arguments = std::span<const char* const>;

struct GlobalOptions {};

struct Command {
    std::string_view name;
    std::string_view synopsis;
    int (*run)(Arguments arguments, const GlobalOptions& options);
};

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

struct CheckOptions {
    std::uint32_t userID = 0;
    std::optional<std::string> file;
    bool help = false;
};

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
                if (i + 1 == arguments.size()) {
                    failure = "check: --uid needs a user ID";
                    return std::nullopt;
                }
                value = arguments[++i];
            } else {
                value = argument.substr(std::strlen("--uid="));
            }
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
    const bool allowed =
        options->userID != 0 && request &&
        dorvan::helper::HelperPolicy::decode(*request, options->userID).has_value();
    std::cout << (allowed ? "allowed" : "refused") << '\n';
    if (options->userID == 0) {
        std::cerr << "dorvanctl: check: the helper admits no client with user ID 0\n";
    }
    return allowed ? exitSuccess : exitNegative;
}

// ---- dispatch ------------------------------------------------------------

constexpr Command commands[] = {
    {"check", "judge a request as the helper's policy would, without running it", runCheck},
};

void printUsage(std::ostream& out) {
    out << "usage: dorvanctl [--help] <command> [options]\n\ncommands:\n";
    for (const auto& command : commands) {
        out << "  " << command.name << std::string(10 - command.name.size(), ' ')
            << command.synopsis << '\n';
    }
    out << "\n\"dorvanctl <command> --help\" describes one command.\n";
}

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
        return usageError("unknown option " + std::string(argument));
    }
    if (next == arguments.size()) {
        printUsage(std::cerr);
        return exitUsage;
    }
    const std::string_view name = arguments[next];
    for (const auto& command : commands) {
        if (command.name == name) {
            return command.run(arguments.subspan(next + 1), options);
        }
    }
    return usageError("unknown command " + std::string(name) + " (see dorvanctl --help)");
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return dispatch(Arguments(argv + 1, static_cast<std::size_t>(argc > 0 ? argc - 1 : 0)));
    } catch (const std::exception& error) {
        std::cerr << "dorvanctl: " << error.what() << '\n';
        return exitUsage;
    }
}

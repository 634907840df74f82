// Feeds arbitrary bytes, read as a request, to the policy's decoder. The
// decoder must answer every input without crashing, and whatever it accepts
// must be a command the helper may really run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "decimal_integer.h"
#include "helper_policy.h"

namespace {

using dorvan::helper::HelperCommand;
using dorvan::helper::HelperPolicy;
using dorvan::helper::readDecimalInteger;
using dorvan::platform::Number;
using dorvan::platform::Value;

// Reads the input front to back; past its end every byte reads as 0, so every
// input builds exactly one request.
class ByteReader {
  public:
    ByteReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    // Past the end, this returns 0 without moving the offset, so reads after the end never fail.
    std::uint8_t byte() { return offset_ < size_ ? data_[offset_++] : 0; }

    // Assembles eight bytes high-first, so a short tail pads the low end: remaining bytes 0x01
    // 0x02 give 0x0102000000000000.
    std::uint64_t word() {
        std::uint64_t value = 0;
        for (int i = 0; i < 8; ++i) {
            value = (value << 8) | byte();
        }
        return value;
    }

    // The length is 0 to 23, taken from one byte, but copying stops at the end of the input
    // instead of padding with zeros, so the result can be shorter than asked.
    std::string text() {
        const std::size_t length = byte() % 24;
        std::string result;
        for (std::size_t i = 0; i < length && offset_ < size_; ++i) {
            result += static_cast<char>(byte());
        }
        return result;
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t offset_ = 0;
};

// Twelve entries, matching the executable < 12 branch in entry, so each index picks one of them.
constexpr std::string_view executables[] = {
    "/bin/echo",
    "/bin/kill",
    "/bin/launchctl",
    "/bin/sleep",
    "/usr/bin/dscacheutil",
    "/usr/bin/killall",
    "/usr/bin/mdutil",
    "/usr/bin/xattr",
    "/usr/sbin/purge",
    "/bin/sh",
    "/bin//echo",
    "bin/echo",
};

constexpr std::string_view tokens[] = {
    "-TERM",
    "-KILL",
    "777",
    "+4242",
    "1",
    "dorvan-helper-ready",
    "-flushcache",
    "-HUP",
    "mDNSResponder",
    "-a",
    "-i",
    "on",
    "off",
    "disable",
    "enable",
    "bootout",
    "system/sample.job",
    "gui/501/sample.job",
    "print-disabled",
    "system",
    "gui/501",
    "bootstrap",
    "load",
    "unload",
    "-w",
    "/Library/LaunchDaemons/sample.job.plist",
    "/Users/ann/Library/LaunchAgents/sample.job.plist",
    "-d",
    "com.apple.quarantine",
    "0181;00000000;blocked;",
    "/Applications/Editor.app",
    "/Applications/\xcc\x81"
    "Editor.app",
    "s\xc3\xa4mple",
    "\xe2\x84\xaa",  // KELVIN SIGN, canonically "K"
    "",
    "2147483648",
    "1",
    "0",
    "gui/0501/x",
    "/",
};
// Counts 40 tokens, so in argument the choices 0 to 39 pick a token, 40 to 46 give free text and
// 47 gives a number.
constexpr std::size_t tokenCount = sizeof tokens / sizeof tokens[0];

// Four entries, matching the % 4 that indexes them in entry.
constexpr std::string_view identityPaths[] = {
    "/Applications/Tool.app/Contents/MacOS/Tool",
    "/usr/bin/tool/",
    "Tool",
    "/usr/bin/../bin/tool",
};

// One byte picks among unsigned, signed, floating and boolean values; case 2 copies raw bits into
// a double, so NaN and infinities also reach the decoder.
Value number(ByteReader& in) {
    switch (in.byte() % 4) {
        case 0:
            return Number::fromUnsigned(in.word());
        case 1:
            return Number::fromSigned(static_cast<std::int64_t>(in.word()));
        case 2: {
            const std::uint64_t bits = in.word();
            double value = 0;
            std::memcpy(&value, &bits, sizeof value);
            return Number::fromFloating(value);
        }
        default:
            return Number::fromBoolean(in.byte() % 2 == 1);
    }
}

Value argument(ByteReader& in) {
    const std::uint8_t choice = in.byte() % 48;
    if (choice < tokenCount) {
        return Value(std::string(tokens[choice]));
    }
    if (choice == 47) {
        return number(in);
    }
    return Value(in.text());
}

Value entry(ByteReader& in) {
    // Shape 0 gives text, 1 a one-element array, 2 an empty Value, and 3 to 15 a dictionary, so 13
    // of 16 entries are dictionaries.
    const std::uint8_t shape = in.byte() % 16;
    if (shape == 0) {
        return Value(in.text());
    }
    if (shape == 1) {
        return Value(Value::Array{argument(in)});
    }
    if (shape == 2) {
        return Value();
    }
    Value::Dictionary dictionary;
    // 0 to 11 pick a listed path, 12 and 13 free text, 14 a number, and 15 leaves the key out.
    const std::uint8_t executable = in.byte() % 16;
    if (executable < 12) {
        dictionary["executable"] = Value(std::string(executables[executable]));
    } else if (executable < 14) {
        dictionary["executable"] = Value(in.text());
    } else if (executable == 14) {
        dictionary["executable"] = number(in);
    }
    // 0 to 33 give an array of that many arguments (0 gives an empty array), 34 and 35 give text
    // instead of an array, and 36 to 39 leave the key out.
    const std::uint8_t argumentShape = in.byte() % 40;
    if (argumentShape < 34) {
        Value::Array arguments;
        for (std::uint8_t i = 0; i < argumentShape; ++i) {
            arguments.push_back(argument(in));
        }
        dictionary["arguments"] = Value(std::move(arguments));
    } else if (argumentShape < 36) {
        dictionary["arguments"] = Value(in.text());
    }
    // Bits of one byte: bit 0 adds a path, and bit 3 chooses free text over a listed path; bit 1
    // adds start seconds, and bit 4 chooses text over a number; bit 2 adds microseconds.
    const std::uint8_t identity = in.byte();
    if (identity & 1) {
        dictionary["expectedExecutablePath"] =
            identity & 8 ? Value(in.text()) : Value(std::string(identityPaths[in.byte() % 4]));
    }
    if (identity & 2) {
        dictionary["expectedStartSeconds"] = identity & 16 ? Value(in.text()) : number(in);
    }
    if (identity & 4) {
        dictionary["expectedStartMicroseconds"] = number(in);
    }
    return Value(std::move(dictionary));
}

// Home folders for the fuzzer's users: 501 is ann, 502 has none.
class FixedUserDatabase final : public dorvan::platform::UserDatabase {
  public:
    // User 502 has no home folder, 501 has a fixed one, and any other ID gets /home/u followed by
    // its number, for example /home/u0 for 0.
    std::optional<std::string> homeFolder(std::uint32_t userID) const override {
        if (userID == 502) {
            return std::nullopt;
        }
        return userID == 501 ? std::string("/Users/ann") : "/home/u" + std::to_string(userID);
    }
};

std::uint32_t clientUserID(ByteReader& in) {
    const std::uint8_t choice = in.byte();
    // Bytes 0xF0 to 0xFF, 16 of 256, give an arbitrary word cut to 32 bits; other bytes cycle
    // through the four fixed users.
    if (choice >= 0xF0) {
        return static_cast<std::uint32_t>(in.word());
    }
    constexpr std::uint32_t users[] = {501, 502, 0, 65534};
    return users[choice % 4];
}

Value::Array request(ByteReader& in) {
    const std::uint8_t count = in.byte();
    // Counts 0 to 0xFD give 0 to 7 entries, while 0xFE and 0xFF give 128 and 129, so large
    // requests are also tried.
    const std::size_t entries = count == 0xFE ? 128 : count == 0xFF ? 129 : count % 8;
    Value::Array result;
    for (std::size_t i = 0; i < entries; ++i) {
        result.push_back(entry(in));
    }
    return result;
}

// Unlike assert, this check stays active when NDEBUG is set.
void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

bool isAllowedExecutable(const std::string& executable) {
    for (const auto& allowed : HelperPolicy::allowedExecutables()) {
        if (executable == allowed) {
            return true;
        }
    }
    return false;
}

// A plain prefix test: the trailing slash keeps /Library/LaunchDaemonsX from matching.
bool isInSystemFolder(std::string_view path) {
    for (const std::string_view folder :
         {"/System/Library/LaunchDaemons/", "/System/Library/LaunchAgents/",
          "/Library/LaunchDaemons/", "/Library/LaunchAgents/"}) {
        if (path.starts_with(folder)) {
            return true;
        }
    }
    return false;
}

// Dereferences the sent entry's executable and arguments unchecked, so an accepted command must
// come from a dictionary with a text executable and an array of texts; otherwise this crashes and
// the fuzzer reports it.
void checkCommand(const HelperCommand& command, const Value& sent) {
    require(isAllowedExecutable(command.executable));
    require(command.arguments.size() <= HelperPolicy::maximumArguments);
    for (const auto& argument : command.arguments) {
        require(HelperPolicy::isSafeArgument(argument));
    }
    // Run exactly as sent.
    require(*sent.find("executable")->text() == command.executable);
    const auto& sentArguments = *sent.find("arguments")->array();
    require(sentArguments.size() == command.arguments.size());
    for (std::size_t i = 0; i < sentArguments.size(); ++i) {
        require(*sentArguments[i].text() == command.arguments[i]);
    }
    if (command.executable == "/bin/kill") {
        require(command.expectedProcessIdentity.has_value());
        require(command.arguments.size() == 2);
        // kill must have exactly two arguments, and the second must be a decimal pid above 1 that
        // equals the expected identity's pid, so pids 0 and 1 never pass.
        const auto pid = readDecimalInteger<std::int32_t>(command.arguments[1]);
        require(pid && *pid > 1 && *pid == command.expectedProcessIdentity->pid);
    }
    if (command.executable == "/bin/echo") {
        require(!command.expectedProcessIdentity);
    }
    // A property list loaded into the system domain comes from a system folder.
    if (command.executable == "/bin/launchctl" && command.arguments.size() == 3 &&
        (command.arguments[0] == "load" ||
         (command.arguments[0] == "bootstrap" && command.arguments[1] == "system"))) {
        require(isInSystemFolder(command.arguments[2]));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const FixedUserDatabase users;
    ByteReader in(data, size);
    // The user ID is read before the request, so the same leading bytes always feed the same
    // fields.
    const std::uint32_t userID = clientUserID(in);
    const Value::Array sent = request(in);
    const auto commands = HelperPolicy::decode(sent, userID, users);
    if (!commands) {
        return 0;
    }
    // Acceptance implies a non-empty request within maximumEntries and one command per entry, in
    // order.
    require(!sent.empty() && sent.size() <= HelperPolicy::maximumEntries);
    require(commands->size() == sent.size());
    for (std::size_t i = 0; i < commands->size(); ++i) {
        checkCommand((*commands)[i], sent[i]);
    }
    return 0;
}

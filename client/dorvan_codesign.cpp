// dorvan-codesign: makes, checks and shows the code signatures that the helper
// demands of its client. A signature is stored beside the executable, in
// "<executable>.dorvansig".
//
//   dorvan-codesign sign --key KEY --chain CHAIN --identifier ID EXECUTABLE
//   dorvan-codesign verify --anchor ANCHOR EXECUTABLE
//   dorvan-codesign show EXECUTABLE
//
// Exit status: 0 done; 1 refused (verify) or failed (sign, show); 2 usage.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dorvan/platform/code_signature.h"
#include "dorvan/platform/unique_fd.h"

namespace {

using namespace dorvan::platform;

// Both refusals by verify and failures of sign or show end with status 1, so a caller cannot tell
// them apart by status alone; status 2 is kept for usage errors.
constexpr int exitRefused = 1;
constexpr int exitUsage = 2;
// readTextFile gives up once its accumulated text passes this cap. A 1,048,576-byte file is read
// whole, but a 1,048,577-byte one is refused after the read that crosses the limit.
constexpr std::size_t maximumPemBytes = 1024 * 1024;

// It is printed through usage.data() with fputs, which needs a terminating null. That holds only
// while this view spans a whole string literal.
constexpr std::string_view usage =
    "usage: dorvan-codesign sign --key KEY --chain CHAIN --identifier ID EXECUTABLE\n"
    "       dorvan-codesign verify --anchor ANCHOR EXECUTABLE\n"
    "       dorvan-codesign show EXECUTABLE\n"
    "       dorvan-codesign --help\n"
    "\n"
    "sign    signs EXECUTABLE as ID and writes EXECUTABLE.dorvansig. KEY is an\n"
    "        unencrypted PEM private key; CHAIN holds the signing certificate\n"
    "        first, then its intermediate CA certificates, in PEM.\n"
    "verify  checks EXECUTABLE.dorvansig against EXECUTABLE and the CA\n"
    "        certificate ANCHOR (PEM); prints the identifier and the team.\n"
    "show    prints what EXECUTABLE.dorvansig claims, without judging trust.\n";

// The message is printed with %.*s because a string_view need not end in a null. The status is
// returned so callers can write return fail(...).
int fail(int status, std::string_view message) {
    std::fprintf(stderr, "dorvan-codesign: %.*s\n", static_cast<int>(message.size()),
                 message.data());
    return status;
}

// fail's return value is discarded: a usage error always ends with 2, after the message and then
// the whole usage text on standard error.
int usageError(std::string_view message) {
    fail(exitUsage, message);
    std::fputs(usage.data(), stderr);
    return exitUsage;
}

// Anything that is not a regular file (a directory, a FIFO, a device) is refused before any read,
// and O_NOCTTY keeps a terminal from being acquired. An empty file gives an empty string, not
// nothing.
std::optional<std::string> readTextFile(const std::string& path) {
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    struct stat status {};
    if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
        // An interrupted read is retried; any other read error discards what was read so far.
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return std::nullopt;
        }
        if (count == 0) {
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(count));
        if (text.size() > maximumPemBytes) {
            return std::nullopt;
        }
    }
}

// Partial writes are resumed from where they stopped. A write that returns 0 counts as failure so
// the loop cannot spin forever.
bool writeAll(int descriptor, const std::vector<std::uint8_t>& bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t count = ::write(descriptor, bytes.data() + written, bytes.size() - written);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return false;
        }
        written += static_cast<std::size_t>(count);
    }
    return true;
}

// Written to a temporary file beside the target and renamed over it, so a
// reader never sees half a signature.
bool writeSignatureFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    // mkostemp rewrites the trailing XXXXXX in place, so afterwards temporary holds the real file
    // name that rename and unlink use.
    std::string temporary = path + ".XXXXXX";
    const UniqueFd file(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!file) {
        return false;
    }
    // mkostemp creates the file readable by its owner only, so it is widened to 0644 before the
    // bytes are written. They are flushed with fsync before the rename makes them visible under
    // the final name.
    const bool complete =
        ::fchmod(file.get(), 0644) == 0 && writeAll(file.get(), bytes) && ::fsync(file.get()) == 0;
    // On any failure the temporary file is unlinked, so no stray file is left; the existing
    // signature at path stays untouched unless the rename succeeds.
    if (!complete || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

// `--name value` options followed by exactly one operand.
struct Arguments {
    // The transparent comparator lets lookups take a string_view without building a std::string.
    std::map<std::string, std::string, std::less<>> options;
    std::string operand;
};

// Each allowed option must appear exactly once. Unknown names, repeats, a trailing option without
// a value and a second operand are all refused. With allowed {"anchor"}, the words {"--anchor",
// "a.pem", "prog"} give options {anchor: a.pem} and operand prog; adding "prog2" refuses the whole
// line.
std::optional<Arguments> parseArguments(const std::vector<std::string_view>& words,
                                        const std::vector<std::string_view>& allowed) {
    Arguments arguments;
    bool haveOperand = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string_view word = words[i];
        // Any word starting with "--" is taken as an option name, so an operand cannot begin with
        // "--". The word after the option is consumed as its value even if it also starts with
        // "--".
        if (word.starts_with("--")) {
            const std::string name(word.substr(2));
            bool known = false;
            for (const std::string_view option : allowed) {
                known = known || option == name;
            }
            if (!known || i + 1 >= words.size() || arguments.options.contains(name)) {
                return std::nullopt;
            }
            arguments.options[name] = std::string(words[++i]);
        } else if (!haveOperand) {
            arguments.operand = std::string(word);
            haveOperand = true;
        } else {
            return std::nullopt;
        }
    }
    // Unknown and repeated names were already refused, so an equal count means every allowed
    // option was given.
    if (!haveOperand || arguments.options.size() != allowed.size()) {
        return std::nullopt;
    }
    return arguments;
}

// The key and chain go through readTextFile, so they must be regular files under the size cap. The
// executable is signed through its open descriptor, and the result is written atomically beside
// it.
int sign(const std::vector<std::string_view>& words) {
    const std::optional<Arguments> arguments =
        parseArguments(words, {"key", "chain", "identifier"});
    if (!arguments) {
        return usageError("sign needs --key, --chain, --identifier and one executable");
    }
    const std::optional<std::string> key = readTextFile(arguments->options.at("key"));
    const std::optional<std::string> chain = readTextFile(arguments->options.at("chain"));
    if (!key || !chain) {
        return fail(exitRefused, "cannot read the key or the chain");
    }
    const UniqueFd executable(::open(arguments->operand.c_str(), O_RDONLY | O_CLOEXEC));
    if (!executable) {
        return fail(exitRefused, "cannot open the executable");
    }
    const auto signature =
        signExecutable(*key, *chain, arguments->options.at("identifier"), executable.get());
    // signExecutable answers with either a SigningFailure or the signature bytes.
    if (const auto* failure = std::get_if<SigningFailure>(&signature)) {
        return fail(exitRefused, describeSigningFailure(*failure));
    }
    const std::string path = signaturePathFor(arguments->operand);
    if (!writeSignatureFile(path, std::get<std::vector<std::uint8_t>>(signature))) {
        return fail(exitRefused, "cannot write " + path);
    }
    return 0;
}

int verify(const std::vector<std::string_view>& words) {
    const std::optional<Arguments> arguments = parseArguments(words, {"anchor"});
    if (!arguments) {
        return usageError("verify needs --anchor and one executable");
    }
    const std::optional<std::string> pem = readTextFile(arguments->options.at("anchor"));
    // An unreadable anchor file and an anchor that does not parse as one CA certificate are
    // reported with the same message.
    const std::optional<TrustAnchor> anchor = pem ? TrustAnchor::fromPem(*pem) : std::nullopt;
    if (!anchor) {
        return fail(exitRefused, "refused: the anchor is not one PEM CA certificate");
    }
    const UniqueFd executable(::open(arguments->operand.c_str(), O_RDONLY | O_CLOEXEC));
    if (!executable) {
        return fail(
            exitRefused,
            "refused: " + std::string(describeRefusal(SignatureRefusal::unreadableExecutable)));
    }
    const auto signature = readSignatureFile(signaturePathFor(arguments->operand));
    // A signature file that cannot be read becomes the missingSignature refusal, so every refusal
    // leaves through the same message path.
    const SignatureVerdict verdict =
        signature ? verifyExecutableSignature(*anchor, executable.get(), *signature)
                  : SignatureVerdict(SignatureRefusal::missingSignature);
    if (const auto* refusal = std::get_if<SignatureRefusal>(&verdict)) {
        return fail(exitRefused, "refused: " + std::string(describeRefusal(*refusal)));
    }
    const auto& verified = std::get<VerifiedSignature>(verdict);
    std::printf("identifier: %s\nteam: %s\n", verified.identifier.c_str(), verified.team.c_str());
    return 0;
}

int show(const std::vector<std::string_view>& words) {
    // With an empty allowed list, only a lone operand is accepted; any option is refused as
    // unknown.
    const std::optional<Arguments> arguments = parseArguments(words, {});
    if (!arguments) {
        return usageError("show needs one executable");
    }
    const auto signature = readSignatureFile(signaturePathFor(arguments->operand));
    if (!signature) {
        return fail(exitRefused, "no readable signature file beside the executable");
    }
    // describeSignature only decodes the file; no trust anchor is consulted, so a forged signature
    // is shown just the same.
    const std::optional<SignatureDescription> description = describeSignature(*signature);
    if (!description) {
        return fail(exitRefused, "the signature file is malformed");
    }
    std::printf("identifier: %s\nsha256: %s\n", description->manifest.identifier.c_str(),
                hexDigest(description->manifest.executableDigest).c_str());
    for (const std::string& subject : description->certificateSubjects) {
        std::printf("certificate: %s\n", subject.c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Dispatch goes on the first word alone, and the remaining words are handed to the chosen
    // command.
    const std::vector<std::string_view> words(argv + 1, argv + argc);
    if (words.empty()) {
        return usageError("a command is needed");
    }
    const std::string_view command = words.front();
    const std::vector<std::string_view> rest(words.begin() + 1, words.end());
    // Help goes to standard output with status 0, while every other message goes to standard
    // error.
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(usage.data(), stdout);
        return 0;
    }
    if (command == "sign") {
        return sign(rest);
    }
    if (command == "verify") {
        return verify(rest);
    }
    if (command == "show") {
        return show(rest);
    }
    return usageError("unknown command " + std::string(command));
}

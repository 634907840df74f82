// The dorvan-codesign tool, run as a program.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "code_signing_fixture.h"

namespace {

using dorvan::testing::TestIdentity;

// status is the tool's exit code, or -1 when the pipe could not be opened or the tool did not exit
// normally.
struct ToolRun {
    int status;
    std::string output;  // standard output and standard error
};

ToolRun run(const std::string& arguments) {
    // The 2>&1 redirect merges standard error into the captured output, so refusal messages can be
    // compared as exact text.
    const std::string command = std::string(DORVAN_CODESIGN) + " " + arguments + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return {-1, {}};
    }
    std::string output;
    char buffer[512];
    // fgets reads at most 511 bytes at a time, so a long line arrives in pieces that are joined
    // here.
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        output += buffer;
    }
    // pclose returns a wait status, which is decoded with the same macros as waitpid's.
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

void writeText(const std::string& path, const std::string& text) {
    dorvan::testing::writeFile(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

TEST(DorvanCodesignTest, SignsVerifiesAndShows) {
    dorvan::testing::TemporaryDirectory folder;
    const TestIdentity anchor = dorvan::testing::makeRootAuthority("Tool Anchor");
    const TestIdentity signer = dorvan::testing::issueCertificate(anchor, {"Tool Signer", "TEAM1"});
    const TestIdentity stranger = dorvan::testing::makeRootAuthority("Stranger");
    writeText(folder.file("key.pem"), signer.keyPem());
    writeText(folder.file("chain.pem"), signer.certificatePem());
    writeText(folder.file("anchor.pem"), anchor.certificatePem());
    writeText(folder.file("stranger.pem"), stranger.certificatePem());
    const std::string program = folder.file("program");
    // A copy of /bin/true serves as the executable, so signing and the later appended byte change
    // only a file inside the temporary folder.
    dorvan::testing::copyExecutable("/bin/true", program);
    const std::string key = folder.file("key.pem");
    const std::string chain = folder.file("chain.pem");

    // Before signing, verify exits 1.
    EXPECT_EQ(run("verify --anchor " + folder.file("anchor.pem") + " " + program).status, 1);
    const ToolRun signing = run("sign --key " + key + " --chain " + chain +
                                " --identifier com.dorvan.desktop " + program);
    ASSERT_EQ(signing.status, 0) << signing.output;

    const ToolRun verified = run("verify --anchor " + folder.file("anchor.pem") + " " + program);
    EXPECT_EQ(verified.status, 0);
    EXPECT_EQ(verified.output, "identifier: com.dorvan.desktop\nteam: TEAM1\n");

    const ToolRun shown = run("show " + program);
    EXPECT_EQ(shown.status, 0);
    EXPECT_NE(shown.output.find("identifier: com.dorvan.desktop\nsha256: "), std::string::npos);
    EXPECT_NE(shown.output.find("certificate: CN=Tool Signer,OU=TEAM1,O=Dorvan Tests"),
              std::string::npos);

    // A certificate that is not the signer's issuer exits 1 with a one-line refusal naming the
    // broken chain.
    const ToolRun foreign = run("verify --anchor " + folder.file("stranger.pem") + " " + program);
    EXPECT_EQ(foreign.status, 1);
    EXPECT_EQ(foreign.output,
              "dorvan-codesign: refused: the signer's certificate does not chain to the trust "
              "anchor\n");

    // One byte appended after signing is enough to break the digest check.
    dorvan::testing::appendByte(program);
    const ToolRun changed = run("verify --anchor " + folder.file("anchor.pem") + " " + program);
    EXPECT_EQ(changed.status, 1);
    EXPECT_EQ(changed.output,
              "dorvan-codesign: refused: the executable does not match the signed digest\n");

    // Leaving out --identifier is a usage error with status 2, whereas an identifier containing a
    // space is refused with status 1; an unknown command is also 2 and --help is 0.
    EXPECT_EQ(run("sign --key " + key + " --chain " + chain + " " + program).status, 2);
    EXPECT_EQ(
        run("sign --key " + key + " --chain " + chain + " --identifier 'a b' " + program).status,
        1);
    EXPECT_EQ(run("frobnicate").status, 2);
    EXPECT_EQ(run("--help").status, 0);
}

}  // namespace

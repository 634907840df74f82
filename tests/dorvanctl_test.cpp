// Runs the built dorvanctl binary as a user would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// status stays -1 when fork fails; otherwise it holds the exit code, or 128 plus the signal
// number.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Reads the file whole in binary mode; a file that cannot be opened gives an empty string.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A scratch folder for one test, removed with everything in it.
class Scratch {
  public:
    // mkdtemp fills in the XXXXXX in the pattern in place; when it fails folder_ stays empty and
    // the destructor removes no folder.
    Scratch() {
        char pattern[] = "/tmp/dorvanctl-test-XXXXXX";
        const char* made = mkdtemp(pattern);
        if (made != nullptr) {
            folder_ = made;
        }
    }
    // Only files made through file() are unlinked, and rmdir removes the folder only once it is
    // empty.
    ~Scratch() {
        for (const auto& file : files_) {
            unlink(file.c_str());
        }
        if (!folder_.empty()) {
            rmdir(folder_.c_str());
        }
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    // Writes contents, which may be empty, and records the path for removal; the same name given
    // twice is overwritten and recorded twice.
    std::string file(const std::string& name, const std::string& contents) {
        const auto path = folder_ + "/" + name;
        std::ofstream(path, std::ios::binary) << contents;
        files_.push_back(path);
        return path;
    }

  private:
    std::string folder_;
    std::vector<std::string> files_;
};

// Runs the built dorvanctl with input, output and error going through files in a scratch folder,
// so the child never blocks on a full pipe while the parent waits.
Outcome run(const std::vector<std::string>& arguments, const std::string& input = "") {
    Scratch scratch;
    const auto in = scratch.file("in", input);
    const auto out = scratch.file("out", "");
    const auto err = scratch.file("err", "");
    // execv needs mutable char pointers, so the path and arguments are copied into strings that
    // live until execv is called.
    std::vector<char*> argv;
    std::string program = DORVANCTL_PATH;
    argv.push_back(program.data());
    std::vector<std::string> copies = arguments;
    for (auto& argument : copies) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    const pid_t child = fork();
    // In the child, failing to open or redirect any of the three streams exits 127 without running
    // the tool, as does a failed execv; _exit skips the test program's exit handlers.
    if (child == 0) {
        const int inFD = open(in.c_str(), O_RDONLY);
        const int outFD = open(out.c_str(), O_WRONLY | O_TRUNC);
        const int errFD = open(err.c_str(), O_WRONLY | O_TRUNC);
        if (inFD < 0 || outFD < 0 || errFD < 0 || dup2(inFD, 0) < 0 || dup2(outFD, 1) < 0 ||
            dup2(errFD, 2) < 0) {
            _exit(127);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    Outcome outcome;
    if (child < 0) {
        return outcome;
    }
    int status = 0;
    // waitpid is retried while a signal interrupts it.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // A tool ended by a signal is reported shell-style, e.g. SIGKILL (9) gives 137.
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    outcome.out = slurp(out);
    outcome.err = slurp(err);
    return outcome;
}

const std::string purgeRequest = R"([{"executable": "/usr/sbin/purge", "arguments": []}])";

// True only for non-empty text whose single newline is its last character: "bad\n" passes, "bad"
// and "a\nb\n" do not.
bool isOneLine(const std::string& text) {
    return !text.empty() && text.find('\n') == text.size() - 1;
}

TEST(DorvanctlCheckTest, JudgesRequestsFromStandardInputAndFiles) {
    Scratch scratch;
    const auto allowedFile = scratch.file("allowed.json", purgeRequest);
    const auto refusedFile =
        scratch.file("refused.json", R"([{"executable": "/bin/sh", "arguments": ["-c", "id"]}])");
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string input;
        int status;
        std::string out;
    };
    // The request may come from standard input, from "-", or from a file named before or after
    // --uid; a top-level object, an empty array and uid 0 are each refused with status 1.
    const Case cases[] = {
        {"allowed from stdin", {"check", "--uid", "501"}, purgeRequest, 0, "allowed\n"},
        {"allowed from -", {"check", "--uid=501", "-"}, purgeRequest, 0, "allowed\n"},
        {"allowed from file", {"check", "--uid", "501", allowedFile}, "", 0, "allowed\n"},
        {"refused from file", {"check", refusedFile, "--uid", "501"}, "", 1, "refused\n"},
        {"top level object",
         {"check", "--uid", "501"},
         R"({"executable": "/usr/sbin/purge"})",
         1,
         "refused\n"},
        {"empty array", {"check", "--uid", "501"}, "[]", 1, "refused\n"},
        {"root is never admitted", {"check", "--uid", "0"}, purgeRequest, 1, "refused\n"},
    };
    for (const auto& c : cases) {
        const auto outcome = run(c.arguments, c.input);
        EXPECT_EQ(outcome.status, c.status) << c.name << ": " << outcome.err;
        EXPECT_EQ(outcome.out, c.out) << c.name;
    }
}

TEST(DorvanctlCheckTest, DefaultUserIsTheCaller) {
    const auto outcome = run({"check"}, purgeRequest);
    // Without --uid the effective uid is used, so the expected answer depends on whether the tests
    // run as root.
    EXPECT_EQ(outcome.out, geteuid() == 0 ? "refused\n" : "allowed\n");
}

TEST(DorvanctlCheckTest, UserIDDecidesTheLaunchAgentsFolder) {
    // User 65534 is used only for its home folder; the test is skipped when it has no absolute
    // one.
    const passwd* nobody = getpwuid(65534);
    if (nobody == nullptr || nobody->pw_dir == nullptr || nobody->pw_dir[0] != '/') {
        GTEST_SKIP() << "no user 65534 with an absolute home folder";
    }
    const std::string agent =
        std::string(nobody->pw_dir) + "/Library/LaunchAgents/sample.job.plist";
    const auto request = [&](const std::string& verb, const std::string& second) {
        return R"([{"executable": "/bin/launchctl", "arguments": [")" + verb + R"(", ")" + second +
               R"(", ")" + agent + R"("]}])";
    };
    // For uid 65534, bootstrap into gui/65534 and unload -w of its own agent are allowed; load -w,
    // the system domain, and uid 65533 asking about another user's folder exit 1.
    EXPECT_EQ(run({"check", "--uid", "65534"}, request("bootstrap", "gui/65534")).status, 0);
    EXPECT_EQ(run({"check", "--uid", "65534"}, request("unload", "-w")).status, 0);
    EXPECT_EQ(run({"check", "--uid", "65534"}, request("load", "-w")).status, 1);
    EXPECT_EQ(run({"check", "--uid", "65534"}, request("bootstrap", "system")).status, 1);
    EXPECT_EQ(run({"check", "--uid", "65533"}, request("bootstrap", "gui/65533")).status, 1);
}

// Every malformed input or option must exit 2, print nothing on standard output, and give its
// reason on exactly one line of standard error.
TEST(DorvanctlCheckTest, BadInputAndOptionsExitTwoWithOneLineReason) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string input;
    };
    const Case cases[] = {
        {"not JSON", {"check", "--uid", "501"}, "[{"},
        {"empty input", {"check", "--uid", "501"}, ""},
        {"uid not a number", {"check", "--uid", "ann"}, purgeRequest},
        {"uid out of range", {"check", "--uid", "4294967296"}, purgeRequest},
        {"uid without value", {"check", "--uid"}, purgeRequest},
        {"unknown option", {"check", "--verbose"}, purgeRequest},
        {"two files", {"check", "a.json", "b.json"}, purgeRequest},
        {"missing file", {"check", "/nonexistent/request.json"}, ""},
        {"unknown command", {"run"}, ""},
        {"unknown global option", {"--bogus", "check"}, ""},
    };
    for (const auto& c : cases) {
        const auto outcome = run(c.arguments, c.input);
        EXPECT_EQ(outcome.status, 2) << c.name;
        EXPECT_EQ(outcome.out, "") << c.name;
        EXPECT_TRUE(isOneLine(outcome.err)) << c.name << ": " << outcome.err;
    }
}

TEST(DorvanctlCheckTest, HelpAndMissingCommand) {
    const auto help = run({"check", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("usage: dorvanctl check [--uid N] [FILE]"), std::string::npos);
    const auto global = run({"--help"});
    EXPECT_EQ(global.status, 0);
    EXPECT_NE(global.out.find("check"), std::string::npos);
    // Running with no command at all is a usage error.
    EXPECT_EQ(run({}).status, 2);
}

}  // namespace

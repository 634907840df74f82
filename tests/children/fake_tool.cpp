// Stands in for a system tool that this machine lacks, at the tool's exact
// path inside a test's private mount namespace. It records every run in
// $DORVAN_FAKE_DIR/runs.log ("<path> <arguments...>", one line per run) and
// then behaves as $DORVAN_FAKE_DIR/<tool name>.behaviour says, one action per
// line:
//   out N      write N bytes 'o' to standard output
//   err N      write N bytes 'e' to standard error
//   hex XX..   write these bytes to standard output
//   exit C     exit with code C
//   signal N   raise signal N
//   ignore N   ignore signal N from now on
//   sleep MS   sleep MS milliseconds
//   descendant fork a descendant that keeps every descriptor (the pipes too)
//              and sleeps for ever; the tool itself goes on
//   pid        append this process's pid, and its descendant's if any, to
//              $DORVAN_FAKE_DIR/<tool name>.pids, one per line
// Without a behaviour file it prints "<tool name> ran" and exits 0.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

void writeAll(int descriptor, const std::string& bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t count = ::write(descriptor, bytes.data() + written, bytes.size() - written);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            std::_Exit(90);
        }
        written += static_cast<std::size_t>(count);
    }
}

std::string fromHex(const std::string& hex) {
    std::string bytes;
    for (std::size_t index = 0; index + 1 < hex.size(); index += 2) {
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(index, 2), nullptr, 16)));
    }
    return bytes;
}

void record(const std::string& directory, int argc, char** argv) {
    std::string line = argv[0];
    for (int index = 1; index < argc; ++index) {
        line += std::string(" ") + argv[index];
    }
    line += "\n";
    const int log =
        ::open((directory + "/runs.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (log >= 0) {
        writeAll(log, line);
        ::close(log);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const char* directory = std::getenv("DORVAN_FAKE_DIR");
    const std::string path = argv[0];
    const std::string name = path.substr(path.rfind('/') + 1);
    if (directory == nullptr) {
        return 97;
    }
    record(directory, argc, argv);

    std::ifstream behaviour(std::string(directory) + "/" + name + ".behaviour");
    if (!behaviour) {
        writeAll(1, name + " ran\n");
        return 0;
    }
    pid_t descendant = 0;
    std::string line;
    while (std::getline(behaviour, line)) {
        std::istringstream words(line);
        std::string action;
        std::string operand;
        words >> action >> operand;
        if (action == "out" || action == "err") {
            writeAll(action == "out" ? 1 : 2,
                     std::string(std::stoul(operand), action == "out" ? 'o' : 'e'));
        } else if (action == "hex") {
            writeAll(1, fromHex(operand));
        } else if (action == "exit") {
            return std::stoi(operand);
        } else if (action == "signal") {
            ::raise(std::stoi(operand));
        } else if (action == "ignore") {
            ::signal(std::stoi(operand), SIG_IGN);
        } else if (action == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoul(operand)));
        } else if (action == "descendant") {
            descendant = ::fork();
            if (descendant == 0) {
                for (;;) {
                    ::pause();
                }
            }
        } else if (action == "pid") {
            std::string pids = std::to_string(::getpid()) + "\n";
            if (descendant > 0) {
                pids += std::to_string(descendant) + "\n";
            }
            const int file = ::open((std::string(directory) + "/" + name + ".pids").c_str(),
                                    O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
            if (file >= 0) {
                writeAll(file, pids);
                ::close(file);
            }
        }
    }
    return 0;
}

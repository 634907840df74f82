// A child program for the runner's tests. It carries out its arguments as a
// list of actions, in order, so each test states exactly what the child does:
//   out N | err N        write N bytes to standard output | standard error
//   text S               write S and a newline to standard output
//   sleep MS             sleep MS milliseconds
//   exit CODE            exit with CODE
//   signal N             raise signal N
//   ignore-term          ignore SIGTERM from now on
//   descendant MS        fork a descendant that keeps every descriptor and
//                        sleeps MS milliseconds, print "descendant=<pid>";
//                        the child itself goes on
//   close-stdout         close descriptor 1
//   fds                  print "fds=<open descriptors>" and "leader=yes|no"
//   stdin                print "stdin=<errno name or bytes>" after reading fd 0
//   argv                 print every argument, one per line, argv[0] first
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

void writeAll(int descriptor, const std::string& text) {
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t count = ::write(descriptor, text.data() + written, text.size() - written);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::_Exit(90);
        }
        written += static_cast<std::size_t>(count);
    }
}

std::string openDescriptors() {
    std::vector<int> descriptors;
    DIR* directory = ::opendir("/proc/self/fd");
    if (directory == nullptr) {
        std::_Exit(91);
    }
    const int own = ::dirfd(directory);
    while (const dirent* entry = ::readdir(directory)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        const int descriptor = std::atoi(entry->d_name);
        if (descriptor != own) {
            descriptors.push_back(descriptor);
        }
    }
    ::closedir(directory);
    std::sort(descriptors.begin(), descriptors.end());
    std::string text;
    for (const int descriptor : descriptors) {
        text += (text.empty() ? "" : ",") + std::to_string(descriptor);
    }
    return text;
}

void sleepMilliseconds(long milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace

int main(int argc, char** argv) {
    for (int index = 1; index < argc; ++index) {
        const std::string action = argv[index];
        const char* operand = index + 1 < argc ? argv[index + 1] : "0";
        if (action == "out" || action == "err") {
            writeAll(action == "out" ? 1 : 2, std::string(std::strtoul(operand, nullptr, 10),
                                                          action == "out" ? 'o' : 'e'));
            ++index;
        } else if (action == "text") {
            writeAll(1, std::string(operand) + "\n");
            ++index;
        } else if (action == "sleep") {
            sleepMilliseconds(std::atol(operand));
            ++index;
        } else if (action == "exit") {
            std::_Exit(std::atoi(operand));
        } else if (action == "signal") {
            ::raise(std::atoi(operand));
            ++index;
        } else if (action == "ignore-term") {
            ::signal(SIGTERM, SIG_IGN);
        } else if (action == "descendant") {
            const long milliseconds = std::atol(operand);
            const pid_t descendant = ::fork();
            if (descendant == 0) {
                sleepMilliseconds(milliseconds);
                std::_Exit(0);
            }
            writeAll(1, "descendant=" + std::to_string(descendant) + "\n");
            ++index;
        } else if (action == "close-stdout") {
            ::close(1);
        } else if (action == "fds") {
            writeAll(1, "fds=" + openDescriptors() + "\n");
            writeAll(1, std::string("leader=") + (::getpgrp() == ::getpid() ? "yes" : "no") + "\n");
        } else if (action == "stdin") {
            char byte = 0;
            const ssize_t count = ::read(0, &byte, 1);
            writeAll(1, std::string("stdin=") +
                            (count < 0 ? (errno == EBADF ? "EBADF" : std::strerror(errno))
                                       : std::to_string(count)) +
                            "\n");
        } else if (action == "argv") {
            for (int argument = 0; argument < argc; ++argument) {
                writeAll(1, std::string(argv[argument]) + "\n");
            }
        } else {
            writeAll(2, "test_child: unknown action " + action + "\n");
            return 99;
        }
    }
    return 0;
}

// Load driver for scripts/bench: times one kind of work many times, from
// `concurrency` threads at once, and prints one line
//   <mode> concurrency=<C> count=<N> median_ms=<..> p99_ms=<..> per_second=<..>
// (per_second is completed operations over the wall time of the whole run).
//
//   floor   --concurrency C --count N
//       posix_spawn of /bin/echo dorvan-helper-ready, its output read to the
//       end, and waitpid: what a caller does without the helper.
//   ready   --socket PATH --concurrency C --count N
//       readiness requests, each thread over one connection of its own that
//       is opened (and admitted) before the clock starts.
//   output  --socket PATH --concurrency C --count N
//       requests whose one command writes 1,048,576 bytes (the purge tool,
//       which the benchmark replaces by a fake that writes that much).
//   process --count N -- PROGRAM ARGUMENT... [:: PROGRAM ARGUMENT...]...
//       whole program runs, from spawn to reap; each standard output must be
//       "dorvan-helper-ready\n" and each exit status 0. Several programs
//       (separated by "::") take turns, one run each per round, so that a
//       change in the machine's load weighs on all of them alike; one line
//       per program, in order, named process1, process2, ...
//   runner  --count N -- PROGRAM ARGUMENT...
//       the program run through the subprocess runner with the helper's
//       limits; it must exit 0 having written exactly 1,048,576 bytes.
//
// Every mode but runner first drops to the unprivileged user 65534 when it
// starts as root, as the helper's clients are never root. A failed operation
// ends the run with exit status 1.
#include <fcntl.h>
#include <grp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "DorvanDomain/subprocess_runner.h"
#include "helper_client.h"
#include "request_builders.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using dorvan::client::HelperClient;
using dorvan::client::Reply;
using dorvan::platform::Value;
namespace requests = dorvan::client::requests;

constexpr uid_t unprivilegedUser = 65534;
constexpr std::size_t oneMebibyte = 1048576;
const std::string readinessText = "dorvan-helper-ready\n";

struct Options {
    std::string mode;
    std::string socketPath;
    std::size_t concurrency = 1;
    std::size_t count = 100;
    std::vector<std::string> program;
};

std::optional<Options> parse(int argc, char** argv) {
    if (argc < 2) {
        return std::nullopt;
    }
    Options options;
    options.mode = argv[1];
    for (int index = 2; index < argc; ++index) {
        const std::string word = argv[index];
        if (word == "--") {
            options.program.assign(argv + index + 1, argv + argc);
            break;
        }
        if (index + 1 >= argc) {
            return std::nullopt;
        }
        const std::string value = argv[++index];
        if (word == "--socket") {
            options.socketPath = value;
        } else if (word == "--concurrency") {
            options.concurrency = std::stoul(value);
        } else if (word == "--count") {
            options.count = std::stoul(value);
        } else {
            return std::nullopt;
        }
    }
    if (options.concurrency == 0 || options.count < options.concurrency) {
        return std::nullopt;
    }
    return options;
}

bool dropPrivileges() {
    if (::geteuid() != 0) {
        return true;
    }
    return ::setgroups(0, nullptr) == 0 && ::setgid(unprivilegedUser) == 0 &&
           ::setuid(unprivilegedUser) == 0;
}

// One operation, timed by the caller; answers whether it did what it should.
using Operation = std::function<bool()>;
// Makes the operation of one thread; runs before the clock starts, so setup
// (a connection and its admission) is not counted. Nothing on failure.
using OperationFactory = std::function<std::optional<Operation>()>;

std::string readToEnd(int descriptor) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::read(descriptor, buffer, sizeof buffer);
        if (count > 0) {
            text.append(buffer, static_cast<std::size_t>(count));
        } else if (count == 0 || errno != EINTR) {
            return text;
        }
    }
}

struct ProcessRun {
    int waitStatus = -1;
    std::string standardOutput;
};

// posix_spawn with standard output on a pipe, the output read to its end,
// then waitpid.
std::optional<ProcessRun> runProcess(const std::vector<std::string>& program) {
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    std::vector<char*> argv;
    for (const auto& word : program) {
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int error = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    if (error != 0) {
        ::close(output[0]);
        return std::nullopt;
    }
    ProcessRun run;
    run.standardOutput = readToEnd(output[0]);
    ::close(output[0]);
    while (::waitpid(pid, &run.waitStatus, 0) == -1 && errno == EINTR) {
    }
    return run;
}

bool ranCleanlyWithReadiness(const std::optional<ProcessRun>& run) {
    return run && WIFEXITED(run->waitStatus) && WEXITSTATUS(run->waitStatus) == 0 &&
           run->standardOutput == readinessText;
}

// A connection whose first request has been answered, so that the helper has
// admitted it; a connection beyond the helper's ceiling is closed at once,
// and one that is still winding down from an earlier run may hold a place
// for a moment, so the first request is retried for up to five seconds.
std::optional<HelperClient> admittedClient(const std::string& socketPath,
                                           const Value::Array& request) {
    const auto giveUp = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < giveUp) {
        auto client = HelperClient::connect(socketPath);
        if (client && client->execute(request)) {
            return client;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

OperationFactory helperRequests(const std::string& socketPath, Value::Array request,
                                std::function<bool(const Reply&)> isExpected) {
    return [=]() -> std::optional<Operation> {
        auto client = admittedClient(socketPath, request);
        if (!client) {
            return std::nullopt;
        }
        auto shared = std::make_shared<HelperClient>(std::move(*client));
        return Operation([shared, request, isExpected] {
            const auto reply = shared->execute(request);
            return reply && isExpected(*reply);
        });
    };
}

std::optional<Operation> runnerWithOneMebibyte(const std::vector<std::string>& program) {
    const std::string executable = program.front();
    const std::vector<std::string> arguments(program.begin() + 1, program.end());
    return Operation([executable, arguments] {
        const auto result = DorvanSubprocessRunner::run(executable, arguments, oneMebibyte,
                                                        std::chrono::seconds(15));
        return result.status == 0 && result.standardOutput.size() == oneMebibyte;
    });
}

int usage();

double percentile(const std::vector<double>& sorted, double fraction) {
    // Nearest rank: the smallest sample with at least `fraction` of all
    // samples at or below it.
    const auto rank = static_cast<std::size_t>(std::ceil(fraction * sorted.size()));
    return sorted[std::max<std::size_t>(rank, 1) - 1];
}

std::string summary(const std::string& name, std::size_t concurrency, std::vector<double> samples,
                    double seconds) {
    std::sort(samples.begin(), samples.end());
    char line[256];
    std::snprintf(line, sizeof line,
                  "%s concurrency=%zu count=%zu median_ms=%.3f p99_ms=%.3f per_second=%.1f",
                  name.c_str(), concurrency, samples.size(), percentile(samples, 0.5),
                  percentile(samples, 0.99), static_cast<double>(samples.size()) / seconds);
    return line;
}

int measure(const Options& options, const OperationFactory& factory) {
    const std::size_t threads = options.concurrency;
    std::vector<std::vector<double>> samples(threads);
    std::atomic<bool> failed = false;
    std::barrier start(static_cast<std::ptrdiff_t>(threads + 1));
    std::barrier finish(static_cast<std::ptrdiff_t>(threads + 1));
    std::vector<std::thread> workers;
    for (std::size_t thread = 0; thread < threads; ++thread) {
        const std::size_t share =
            options.count / threads + (thread < options.count % threads ? 1 : 0);
        workers.emplace_back([&, thread, share] {
            const std::optional<Operation> operation = factory();
            if (!operation) {
                failed = true;
            }
            samples[thread].reserve(share);
            start.arrive_and_wait();
            for (std::size_t done = 0; operation && done < share && !failed; ++done) {
                const auto began = Clock::now();
                if (!(*operation)()) {
                    failed = true;
                    break;
                }
                samples[thread].push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - began).count());
            }
            finish.arrive_and_wait();
        });
    }
    start.arrive_and_wait();
    const auto began = Clock::now();
    finish.arrive_and_wait();
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    for (auto& worker : workers) {
        worker.join();
    }
    if (failed) {
        std::fprintf(stderr, "helper_load %s: an operation failed\n", options.mode.c_str());
        return 1;
    }
    std::vector<double> all;
    for (const auto& part : samples) {
        all.insert(all.end(), part.begin(), part.end());
    }
    std::printf("%s\n", summary(options.mode, threads, std::move(all), seconds).c_str());
    return 0;
}

// The programs of `process` mode, split at "::".
std::vector<std::vector<std::string>> programsOf(const std::vector<std::string>& words) {
    std::vector<std::vector<std::string>> programs(1);
    for (const auto& word : words) {
        if (word == "::") {
            programs.emplace_back();
        } else {
            programs.back().push_back(word);
        }
    }
    return programs;
}

int measureInTurns(const Options& options) {
    const auto programs = programsOf(options.program);
    std::vector<std::vector<double>> samples(programs.size());
    std::vector<double> busy(programs.size());
    for (std::size_t round = 0; round < options.count; ++round) {
        for (std::size_t index = 0; index < programs.size(); ++index) {
            if (programs[index].empty()) {
                return usage();
            }
            const auto began = Clock::now();
            if (!ranCleanlyWithReadiness(runProcess(programs[index]))) {
                std::fprintf(stderr, "helper_load process: %s failed\n",
                             programs[index].front().c_str());
                return 1;
            }
            const double elapsed =
                std::chrono::duration<double, std::milli>(Clock::now() - began).count();
            samples[index].push_back(elapsed);
            busy[index] += elapsed / 1000;
        }
    }
    for (std::size_t index = 0; index < programs.size(); ++index) {
        std::printf(
            "%s\n",
            summary("process" + std::to_string(index + 1), 1, samples[index], busy[index]).c_str());
    }
    return 0;
}

int usage() {
    std::fprintf(stderr,
                 "usage: helper_load floor|ready|output|process|runner [--socket PATH] "
                 "[--concurrency C] [--count N] [-- PROGRAM ARGUMENT... [:: PROGRAM ...]]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<Options> parsed = parse(argc, argv);
    if (!parsed) {
        return usage();
    }
    const Options& options = *parsed;
    if (options.mode == "runner") {
        if (options.program.empty()) {
            return usage();
        }
        return measure(options, [&] { return runnerWithOneMebibyte(options.program); });
    }
    if (!dropPrivileges()) {
        std::fprintf(stderr, "helper_load: cannot become user %u\n", unprivilegedUser);
        return 1;
    }
    if (options.mode == "floor") {
        const std::vector<std::string> echo{"/bin/echo", "dorvan-helper-ready"};
        return measure(options, [&] {
            return std::optional<Operation>(
                [echo] { return ranCleanlyWithReadiness(runProcess(echo)); });
        });
    }
    if (options.mode == "process" && !options.program.empty()) {
        return measureInTurns(options);
    }
    if (options.socketPath.empty()) {
        return usage();
    }
    if (options.mode == "ready") {
        return measure(options, helperRequests(options.socketPath, {requests::readinessProbe()},
                                               [](const Reply& reply) {
                                                   return reply == Reply{0, readinessText, ""};
                                               }));
    }
    if (options.mode == "output") {
        return measure(options,
                       helperRequests(options.socketPath, {requests::purgeInactiveMemory()},
                                      [](const Reply& reply) {
                                          return reply.status == 0 &&
                                                 reply.standardOutput.size() == oneMebibyte;
                                      }));
    }
    return usage();
}

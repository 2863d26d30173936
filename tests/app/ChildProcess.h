// Runs a program as a child process with a changed environment, collects its standard output and
// error, and lets a test signal it and wait for its exit with a time limit.
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tonegraph::test {

class ChildProcess {
public:
    // Where the child's standard output goes: a pipe this process reads, or a pipe that nobody
    // reads (its read end closed before the child starts, so every write to it fails).
    enum class Output { Collected, BrokenPipe };

    // Starts program with args; environment entries in set replace or add to this process's own,
    // names in unset are removed.
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& set, const std::vector<std::string>& unset = {},
                 Output output = Output::Collected) {
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            const std::string name = text.substr(0, text.find('='));
            bool keep = set.count(name) == 0;
            for (const std::string& removed : unset) {
                keep = keep && name != removed;
            }
            if (keep) {
                environment.push_back(text);
            }
        }
        for (const auto& [name, value] : set) {
            environment.push_back(name + "=" + value);
        }
        std::vector<std::string> arguments = {program};
        arguments.insert(arguments.end(), args.begin(), args.end());

        int outPipe[2];
        int errPipe[2];
        if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2 failed");
        }
        if (output == Output::BrokenPipe) {
            ::close(outPipe[0]);
            outPipe[0] = -1; // poll passes over a negative descriptor
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
        // The child starts as from a shell: a broken pipe ends it unless it says otherwise.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
        const int result = ::posix_spawn(&pid, program.c_str(), &actions, &attributes,
                                         pointers(arguments).data(), pointers(environment).data());
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        ::close(outPipe[1]);
        ::close(errPipe[1]);
        outFd = outPipe[0];
        errFd = errPipe[0];
        if (result != 0) {
            ::close(outFd);
            ::close(errFd);
            throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(result));
        }
        startTime = std::chrono::steady_clock::now();
    }

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    ~ChildProcess() {
        if (!exitStatus) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        ::close(outFd);
        ::close(errFd);
    }

    // Reads output until standard output holds at least bytes bytes or the child ends; false on timeout.
    bool waitForOutput(std::size_t bytes, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (outText.size() < bytes) {
            if (std::chrono::steady_clock::now() >= deadline || !running()) {
                return outText.size() >= bytes;
            }
            pump(std::chrono::milliseconds(10));
        }
        return true;
    }

    // The exit code (128 + signal number for a child killed by a signal), or nothing on timeout.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (running() && std::chrono::steady_clock::now() < deadline) {
            pump(std::chrono::milliseconds(10));
        }
        if (exitStatus) {
            while (pump(std::chrono::milliseconds(0))) {
            }
        }
        return exitStatus;
    }

    bool running() {
        if (exitStatus) {
            return false;
        }
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            exitTime = std::chrono::steady_clock::now();
            exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return false;
        }
        return true;
    }

    void sendSignal(int signal) { ::kill(pid, signal); }

    // Time from the start to the exit (or to now while running).
    std::chrono::duration<double> elapsed() const {
        return (exitStatus ? exitTime : std::chrono::steady_clock::now()) - startTime;
    }

    const std::string& out() const { return outText; }
    const std::string& err() const { return errText; }

private:
    static std::vector<char*> pointers(std::vector<std::string>& texts) {
        std::vector<char*> result;
        for (std::string& text : texts) {
            result.push_back(text.data());
        }
        result.push_back(nullptr);
        return result;
    }

    // Reads whatever is waiting on both pipes, waiting up to timeout for something; true if it read.
    bool pump(std::chrono::milliseconds timeout) {
        pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
        if (::poll(fds, 2, static_cast<int>(timeout.count())) <= 0) {
            return false;
        }
        bool readSomething = false;
        char buffer[4096];
        for (int i = 0; i < 2; ++i) {
            if ((fds[i].revents & (POLLIN | POLLHUP)) != 0) {
                const ssize_t count = ::read(fds[i].fd, buffer, sizeof buffer);
                if (count > 0) {
                    (i == 0 ? outText : errText).append(buffer, static_cast<std::size_t>(count));
                    readSomething = true;
                }
            }
        }
        return readSomething;
    }

    pid_t pid = -1;
    int outFd = -1;
    int errFd = -1;
    std::string outText;
    std::string errText;
    std::optional<int> exitStatus;
    std::chrono::steady_clock::time_point startTime;
    std::chrono::steady_clock::time_point exitTime;
};

} // namespace tonegraph::test

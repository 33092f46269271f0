#pragma once

// Child processes for the tests of the real executable: the proxy itself, its
// standard output and error read through pipes, and the clients (curl, python3) run
// to their end with what they printed. Every wait polls on the test's loop, bounded.

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/loopback.hpp"

namespace proxy::testing {

enum class Output { Pipe, Closed, Full };

struct Launch {
    std::vector<std::string> arguments;
    Output output = Output::Pipe;
    // Set as RLIMIT_NOFILE in the child before exec: {soft, hard}.
    std::optional<rlimit> open_files;
    // The size of standard error's pipe, when not the system's default.
    int error_pipe_size = 0;
};

// The proxy as a child process, its standard output and error read through pipes.
class ProxyProcess {
public:
    // `command`: the program and the words before its arguments; the proxy itself
    // unless given (the Windows program runs as {wine64, the .exe}).
    explicit ProxyProcess(const Launch& launch = {}, std::vector<std::string> command = {})
    {
        int out[2] = {-1, -1};
        int err[2] = {-1, -1};
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return;
        }
        if (launch.error_pipe_size > 0 && ::fcntl(err[1], F_SETPIPE_SZ, launch.error_pipe_size) < 0) {
            ADD_FAILURE() << "F_SETPIPE_SZ: " << std::strerror(errno);
        }
        int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        int full = launch.output == Output::Full ? ::open("/dev/full", O_WRONLY | O_CLOEXEC) : -1;

        std::vector<std::string> words = std::move(command);
        if (words.empty()) {
            words.push_back(PROXY_BINARY);
        }
        words.insert(words.end(), launch.arguments.begin(), launch.arguments.end());
        std::vector<char*> argv;
        for (std::string& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);

        pid_t pid = ::fork();
        if (pid == 0) {
            // Only async-signal-safe calls from here to exec.
            ::dup2(null, STDIN_FILENO);
            if (launch.output == Output::Pipe) {
                ::dup2(out[1], STDOUT_FILENO);
            } else if (launch.output == Output::Full) {
                ::dup2(full, STDOUT_FILENO);
            } else {
                ::close(STDOUT_FILENO);
            }
            ::dup2(err[1], STDERR_FILENO);
            // Descriptors inherited from the test run (ctest's, other pipes) must not
            // count against the child's limit.
            ::close_range(3, ~0U, 0);
            if (launch.open_files && ::setrlimit(RLIMIT_NOFILE, &*launch.open_files) != 0) {
                ::_exit(126);
            }
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        ::close(null);
        if (full >= 0) {
            ::close(full);
        }
        out_fd_ = out[0];
        err_fd_ = err[0];
        ::fcntl(out_fd_, F_SETFL, O_NONBLOCK);
        ::fcntl(err_fd_, F_SETFL, O_NONBLOCK);
        if (pid < 0) {
            ADD_FAILURE() << "fork: " << std::strerror(errno);
            return;
        }
        pid_ = pid;
    }

    ~ProxyProcess()
    {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        ::close(out_fd_);
        ::close(err_fd_);
    }

    ProxyProcess(const ProxyProcess&) = delete;
    ProxyProcess& operator=(const ProxyProcess&) = delete;

    const std::string& out() { return drain(out_fd_, out_); }
    const std::string& err() { return drain(err_fd_, err_); }

    // Polls until the stream holds the needle or the wait ends.
    asio::awaitable<bool> wait_for_out(std::string_view needle, std::chrono::milliseconds wait = std::chrono::seconds(5))
    {
        auto found = [this, needle] { return out().find(needle) != std::string::npos; };
        co_return co_await wait_until(std::move(found), wait);
    }
    asio::awaitable<bool> wait_for_err(std::string_view needle, std::chrono::milliseconds wait = std::chrono::seconds(5))
    {
        auto found = [this, needle] { return err().find(needle) != std::string::npos; };
        co_return co_await wait_until(std::move(found), wait);
    }

    // The exit status, or -signal; nullopt while the process still runs.
    std::optional<int> exit_status()
    {
        int status = 0;
        if (!status_ && pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        }
        return status_;
    }
    asio::awaitable<std::optional<int>> wait_for_exit(std::chrono::milliseconds wait = std::chrono::seconds(5))
    {
        auto exited = [this] { return exit_status().has_value(); };
        co_await wait_until(std::move(exited), wait);
        co_return exit_status();
    }

private:
    static const std::string& drain(int fd, std::string& text)
    {
        char chunk[4096];
        ssize_t n;
        while ((n = ::read(fd, chunk, sizeof chunk)) > 0) {
            text.append(chunk, static_cast<std::size_t>(n));
        }
        return text;
    }

    template <class Done>
    static asio::awaitable<bool> wait_until(Done done, std::chrono::milliseconds wait)
    {
        auto deadline = std::chrono::steady_clock::now() + wait;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                co_return false;
            }
            co_await sleep_for(std::chrono::milliseconds(5));
        }
        co_return true;
    }

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
    std::optional<int> status_;
};


// What a client program printed and how it ended.
struct CommandResult {
    int status = -1;  // the exit status; -1 when it did not end within the wait or could not start
    std::string out;
    std::string err;
};

inline std::string read_whole(std::FILE* file)
{
    std::string text;
    std::rewind(file);
    char chunk[65536];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        text.append(chunk, n);
    }
    return text;
}

// Runs the program (looked up in PATH) with its output in files, so that a large
// output never stalls it; killed when it outlasts the wait.
inline asio::awaitable<CommandResult> run_command(std::vector<std::string> words,
                                                  std::chrono::milliseconds wait = std::chrono::seconds(20))
{
    using namespace std::chrono_literals;
    CommandResult result;
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, ::fileno(out), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, ::fileno(err), STDERR_FILENO);
    pid_t pid = -1;
    int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0) << words[0] << " could not be started: " << std::strerror(spawned);
    if (spawned == 0) {
        int status = 0;
        auto deadline = std::chrono::steady_clock::now() + wait;
        pid_t ended = 0;
        while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
            co_await sleep_for(5ms);
        }
        if (ended == 0) {
            ADD_FAILURE() << words[0] << " did not end within " << wait.count() << " ms";
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        } else if (WIFEXITED(status)) {
            result.status = WEXITSTATUS(status);
        }
    }
    result.out = read_whole(out);
    result.err = read_whole(err);
    std::fclose(out);
    std::fclose(err);
    co_return result;
}

// `size` bytes with a pattern that shows any lost, doubled or moved byte.
inline std::string pattern_body(std::size_t size)
{
    std::string body(size, '\0');
    std::uint32_t state = 2463534242u;
    for (char& c : body) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        c = static_cast<char>(state);
    }
    return body;
}

}  // namespace proxy::testing

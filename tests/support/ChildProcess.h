/*
 * Spawns a program, writes lines to its input under a lock and splits its output into lines on a
 * reader thread, which pushes them to the stream. The stored exit status is what the other methods
 * go by: once waitForExit has reaped the child, sendSignal and the destructor leave the pid alone,
 * because the system may reuse it. That status is not covered by the mutex, so those calls belong
 * on one thread.
 */
#pragma once

// A child process with a pipe to its standard input and one from its standard
// output; its output lines arrive on a stream. It is killed, if still running,
// when the object is destroyed.

#include "platform/runtime/EventStream.h"

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace korvalinth::testing {

class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& argv, bool pipes = true) {
        std::signal(SIGPIPE, SIG_IGN);  // a child that has gone must not end the test
        int in[2] = {-1, -1}, out[2] = {-1, -1};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (pipes) {
            // Close-on-exec keeps the original pipe ends out of the child, which would otherwise
            // hold its own input open and never see it end. The dup2 copies lack the flag and
            // survive as standard input and output.
            if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
            posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
            posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        }
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        // The list must end in a null pointer. Its entries point into argv's strings, which need
        // to last only until the spawn call returns.
        args.push_back(nullptr);
        int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
        // Without pipes the child shares the parent's standard streams, writeLine does nothing and
        // no line ever arrives.
        if (!pipes) return;
        close(in[0]);
        // The parent must drop its copy of the write end, or the reader would never reach end of
        // file.
        close(out[1]);
        stdin_ = in[1];
        reader_ = std::thread([this, fd = out[0]] {
            FILE* file = fdopen(fd, "r");
            std::string line;
            for (int c; (c = std::fgetc(file)) != EOF;) {
                if (c == '\n') {
                    lines_.push(std::move(line));
                    // A moved-from string has an unspecified value, so it is cleared before the
                    // next line is collected.
                    line.clear();
                } else {
                    line += char(c);
                }
            }
            std::fclose(file);
            lines_.finish();
        });
    }

    ~ChildProcess() {
        closeInput();
        // An unreaped child is killed and waited for, so that it leaves no zombie. The join comes
        // after, because the reader stops only when the output pipe closes, and it must be gone
        // before lines_ is destroyed.
        if (!status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (reader_.joinable()) reader_.join();
    }

    void sendSignal(int signalNumber) const {
        if (!status_) kill(pid_, signalNumber);
    }

    // The wait status once the process has ended; nothing if it runs on after `limit`.
    std::optional<int> waitForExit(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!status_) {
            int status = 0;
            // Polls every 10ms without blocking, and checks once even with a limit of 0. The
            // result is the raw wait status, to be taken apart with WIFEXITED and the like, and is
            // stored because a child can be reaped only once.
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = status;
            } else if (std::chrono::steady_clock::now() >= until) {
                break;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        return status_;
    }

    void writeLine(const std::string& line) {
        std::lock_guard lock(mutex_);
        if (stdin_ < 0) return;
        std::string data = line + "\n";
        // One write may take only part of the data, so the loop goes on from where it stopped. The
        // lock is held throughout, which keeps lines from different threads from mixing.
        for (std::size_t done = 0; done < data.size();) {
            auto n = ::write(stdin_, data.data() + done, data.size() - done);
            if (n <= 0) return;
            done += std::size_t(n);
        }
    }

    void closeInput() {
        std::lock_guard lock(mutex_);
        if (stdin_ >= 0) close(stdin_);
        // The -1 makes a second close harmless and turns later writeLine calls into no-ops.
        stdin_ = -1;
    }

    const runtime::EventStream<std::string>& lines() const { return lines_; }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;  // set once reaped
    int stdin_ = -1;
    std::mutex mutex_;
    std::thread reader_;
    runtime::EventStream<std::string> lines_;
};

}  // namespace korvalinth::testing

#pragma once

// A private Xvfb of a given size (its further arguments given), with an
// optional moving pattern over the screen, at most 1920x1080 of it (a 4K
// pattern is drawn too slowly to change the screen 30 times a second). While
// it lives, DISPLAY names it.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace korvalinth::testing {

class PrivateXDisplay {
public:
    PrivateXDisplay(int width, int height, bool movingPattern = true, std::vector<std::string> arguments = {}) {
        if (const char* previous = std::getenv("DISPLAY")) previous_ = previous;
        // Xvfb picks a free display number and writes it to descriptor 3.
        int report[2];
        if (pipe(report) != 0) return;
        std::vector<std::string> command{"Xvfb",      "-displayfd",
                                         "3",         "-screen",
                                         "0",         std::to_string(width) + "x" + std::to_string(height) + "x24",
                                         "-nolisten", "tcp"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        server_ = spawn(command, report[1]);
        close(report[1]);
        std::string number;
        char c;
        while (read(report[0], &c, 1) == 1 && c != '\n') number += c;
        close(report[0]);
        name_ = ":" + number;
        setenv("DISPLAY", name_.c_str(), 1);
        if (movingPattern)
            pattern_ = spawn({"gst-launch-1.0", "-q", "videotestsrc", "pattern=ball", "is-live=true", "!",
                              "video/x-raw,width=" + std::to_string(std::min(width, 1920)) +
                                  ",height=" + std::to_string(std::min(height, 1080)) + ",framerate=30/1",
                              "!", "ximagesink"});
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ~PrivateXDisplay() {
        stop(pattern_);
        if (server_ > 0) kill(server_, SIGCONT);
        stop(server_);
        if (previous_.empty())
            unsetenv("DISPLAY");
        else
            setenv("DISPLAY", previous_.c_str(), 1);
    }
    PrivateXDisplay(const PrivateXDisplay&) = delete;
    PrivateXDisplay& operator=(const PrivateXDisplay&) = delete;

    const std::string& name() const { return name_; }
    // Sends the server a signal (SIGSTOP: it stops answering).
    void signalServer(int signal) { kill(server_, signal); }

private:
    // Starts argv; `reportFd`, when given, becomes the child's descriptor 3.
    static pid_t spawn(std::vector<std::string> argv, int reportFd = -1) {
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (reportFd >= 0) posix_spawn_file_actions_adddup2(&actions, reportFd, 3);
        pid_t pid = -1;
        posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }

    static void stop(pid_t pid) {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }

    std::string previous_;
    std::string name_;
    pid_t server_ = -1;
    pid_t pattern_ = -1;
};

}  // namespace korvalinth::testing

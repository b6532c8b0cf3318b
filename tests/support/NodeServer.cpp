/*
 * Runs a Node.js script as a child process and learns its port from what it prints to a pipe. The
 * constructor and restart both go through spawn, which throws if the start line does not come in
 * time. kill clears pid_ but keeps port_, which lets restart ask for the same port again.
 */
#include "support/NodeServer.h"

#include <poll.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace korvalinth::testing {

NodeServer::NodeServer(const std::string& script, std::vector<std::string> args, std::chrono::milliseconds startLimit)
    : script_(script), args_(std::move(args)), startLimit_(startLimit) {
    spawn({});
}

void NodeServer::spawn(const std::vector<std::string>& extraArgs) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    std::string path = std::string(KORVALINTH_SOURCE_DIR) + "/tests/e2e/servers/" + script_;
    std::vector<std::string> argv{"node", path};
    argv.insert(argv.end(), args_.begin(), args_.end());
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the test
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> raw;
        for (auto& arg : argv) raw.push_back(arg.data());
        raw.push_back(nullptr);
        execvp("node", raw.data());
        // Reached only if execvp failed. _exit skips the exit handlers copied from the test
        // process, and the pipe closing ends the parent's wait early.
        _exit(127);
    }
    // With this copy open, a child that died early would show no end of file, and the loop below
    // would wait out the whole limit.
    close(fds[1]);
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + startLimit_;
    while (line.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd pfd{fds[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[256];
        auto n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        line.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    auto at = line.find("listening ");
    if (at == std::string::npos) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        throw std::runtime_error("test server " + script_ + " did not start: " + line);
    }
    // Skips the 10 characters of the marker, so "listening 8080" gives 8080.
    port_ = std::stoi(line.substr(at + 10));
}

NodeServer::~NodeServer() { kill(); }

void NodeServer::kill() {
    // Makes a second call harmless; ::kill with -1 would signal every process the user may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

void NodeServer::restart() {
    kill();
    spawn({"--port", std::to_string(port_)});
}

std::string NodeServer::url(const std::string& scheme) const {
    return scheme + "://127.0.0.1:" + std::to_string(port_);
}

void NodeServer::pause() {
    ::kill(pid_, SIGSTOP);
}

void NodeServer::resume() {
    ::kill(pid_, SIGCONT);
}

}  // namespace korvalinth::testing

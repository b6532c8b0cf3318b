#pragma once

// Runs one of the Node.js test servers of tests/e2e/servers for a test: starts
// it, waits (bounded) for its "listening <port>" line, and kills it at the end.

#include <chrono>
#include <string>
#include <vector>

namespace korvalinth::testing {

class NodeServer {
public:
    // `script` is a file name under tests/e2e/servers.
    NodeServer(const std::string& script, std::vector<std::string> args = {},
               std::chrono::milliseconds startLimit = std::chrono::seconds(60));
    ~NodeServer();
    NodeServer(const NodeServer&) = delete;
    NodeServer& operator=(const NodeServer&) = delete;

    int port() const noexcept { return port_; }
    std::string url(const std::string& scheme = "http") const;

    // Freezes and thaws the server process (SIGSTOP / SIGCONT).
    void pause();
    void resume();

    // Ends the server at once, as a crash would (SIGKILL), and starts it again
    // on the same port with the same arguments and none of its former state.
    void kill();
    void restart();

private:
    void spawn(const std::vector<std::string>& extraArgs);

    std::string script_;
    std::vector<std::string> args_;
    std::chrono::milliseconds startLimit_;
    int pid_ = -1;
    int port_ = 0;
};

}  // namespace korvalinth::testing

/*
 * Runs a private TURN server for as long as an object lives. The constructor picks ports, has
 * openssl write a key and certificate into a folder of its own, launches the server with those
 * files and returns once both main ports accept TCP connections. Each of these steps needs the one
 * before it, and a failure on the way throws std::runtime_error. The destructor ends the child
 * first and then deletes the folder.
 */
#pragma once

// Debian's coturn, started inside the test namespace on the veth end
// 10.77.0.2: a long-term user, listening on UDP and TCP on one port and on TLS
// (a certificate made for this run) on another. Stopped with the object.

#include "support/ChildProcess.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

namespace korvalinth::testing {

inline constexpr const char* kTurnHost = "10.77.0.2";

// A port on kTurnHost free for both TCP and UDP at the time of asking.
inline int freeTurnPort() {
    // The first bind asks for port 0, so the kernel picks a free TCP port, and getsockname()
    // writes it back into `address`. The UDP bind then tries that same number. If TCP was given
    // 40123 but another socket holds UDP 40123, the attempt fails and the next round gets a new
    // port.
    for (int attempt = 0; attempt < 50; ++attempt) {
        int tcp = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        inet_pton(AF_INET, kTurnHost, &address.sin_addr);
        socklen_t length = sizeof address;
        bool bound = bind(tcp, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     getsockname(tcp, reinterpret_cast<sockaddr*>(&address), &length) == 0;
        int udp = socket(AF_INET, SOCK_DGRAM, 0);
        bound = bound && bind(udp, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        const int port = ntohs(address.sin_port);
        close(tcp);
        close(udp);
        if (bound) return port;
    }
    throw std::runtime_error("no free port for the TURN server");
}

// Tells whether something listens on the port: the connection is closed at once and no data is
// sent, so on the TLS port no handshake is tried.
inline bool acceptsTcp(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(std::uint16_t(port));
    inet_pton(AF_INET, kTurnHost, &address.sin_addr);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

class TurnServer {
public:
    static constexpr const char* username = "diag@korvalinth";
    // The '@', '/', '%' and the space must be percent-encoded when this goes into the user part of
    // a URI.
    static constexpr const char* password = "p@ss:w rd/1%";

    // The process id and the counter keep folders apart between test processes and between servers
    // of one process: process 4242 gets korvalinth-turn-4242-0, then korvalinth-turn-4242-1.
    TurnServer()
        : folder_(std::filesystem::temp_directory_path() / ("korvalinth-turn-" + std::to_string(getpid()) + "-" +
                                                            std::to_string(counter()++))),
          port_(freeTurnPort()),
          tlsPort_(freeTurnPort()) {
        std::filesystem::create_directories(folder_);
        const auto cert = (folder_ / "cert.pem").string(), key = (folder_ / "key.pem").string();
        ChildProcess openssl({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                              "/CN=turn.korvalinth.test", "-keyout", key, "-out", cert},
                             false);
        // The server reads both files at start-up, so openssl must have finished before the
        // launch.
        if (openssl.waitForExit(std::chrono::seconds(30)) != 0) throw std::runtime_error("openssl failed");
        process_.emplace(std::vector<std::string>{
            // Killed with this process even when it ends without stopping the server.
            "setpriv", "--pdeathsig", "KILL", "turnserver", "-n", "--no-cli", "--log-file=stdout", "--simple-log", "--lt-cred-mech",
            "--realm=korvalinth.test", "--user=" + std::string(username) + ":" + password,
            "--listening-ip=" + std::string(kTurnHost), "--relay-ip=" + std::string(kTurnHost),
            "--listening-port=" + std::to_string(port_), "--tls-listening-port=" + std::to_string(tlsPort_),
            "--alt-listening-port=" + std::to_string(freeTurnPort()),
            "--alt-tls-listening-port=" + std::to_string(freeTurnPort()), "--min-port=49152", "--max-port=49500",
            "--cert=" + cert, "--pkey=" + key, "--no-multicast-peers", "--pidfile=" + (folder_ / "pid").string(),
            "--userdb=" + (folder_ / "turndb").string(), "--relay-threads=1"});
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Launching returns before the server listens, so both ports are tried every 50 ms for up
        // to ten seconds.
        while (!(acceptsTcp(port_) && acceptsTcp(tlsPort_))) {
            if (std::chrono::steady_clock::now() >= until) throw std::runtime_error("turnserver did not start");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    ~TurnServer() {
        process_.reset();
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(folder_, ignored);
    }

    int port() const { return port_; }
    int tlsPort() const { return tlsPort_; }
    std::string address(int port) const { return std::string(kTurnHost) + ":" + std::to_string(port); }

private:
    static int& counter() {
        static int value = 0;
        return value;
    }

    std::filesystem::path folder_;
    int port_;
    int tlsPort_;
    std::optional<ChildProcess> process_;
};

}  // namespace korvalinth::testing

#pragma once

// Moves the calling thread into a network namespace of its own (only a loopback
// interface), and back when destroyed. Sockets opened and commands started
// meanwhile on this thread live in it. `ip` runs one ip(8) command there.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

namespace korvalinth::testing {

class PrivateNetworkNamespace {
public:
    PrivateNetworkNamespace() : original_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
        if (original_ < 0 || ::unshare(CLONE_NEWNET) != 0) throw std::system_error(errno, std::generic_category());
    }
    ~PrivateNetworkNamespace() {
        ::setns(original_, CLONE_NEWNET);
        ::close(original_);
    }
    PrivateNetworkNamespace(const PrivateNetworkNamespace&) = delete;
    PrivateNetworkNamespace& operator=(const PrivateNetworkNamespace&) = delete;

private:
    int original_;
};

inline void ip(const std::string& arguments) {
    const auto command = "ip " + arguments;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

}  // namespace korvalinth::testing

#include "core/monitors/NetworkMonitor.h"
#include "platform/netlink/ManualPathMonitor.h"
#include "platform/runtime/Runtime.h"
#include "platform/runtime/Timing.h"
#include "support/RunOnMain.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace korvalinth {
namespace {

using namespace std::chrono_literals;

// Moves the calling thread into a network namespace of its own (only a loopback
// interface), and back when destroyed. Sockets opened and commands started
// meanwhile on this thread live in it.
class PrivateNetworkNamespace {
public:
    PrivateNetworkNamespace() : original_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
        if (original_ < 0 || ::unshare(CLONE_NEWNET) != 0) throw std::system_error(errno, std::generic_category());
    }
    ~PrivateNetworkNamespace() {
        ::setns(original_, CLONE_NEWNET);
        ::close(original_);
    }

private:
    int original_;
};

void ip(const std::string& arguments) {
    const auto command = "ip " + arguments;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

class NetworkMonitorTest : public ::testing::Test {
protected:
    // The next value of `stream`, or nothing when none comes within `limit`.
    std::optional<bool> next(Subscription<bool>& stream, std::chrono::milliseconds limit = 5s) {
        try {
            return testing::runOnMain(runtime_, [&]() -> awaitable<std::optional<bool>> {
                co_return co_await runtime::withTimeout(limit, [&] { return stream.next(); });
            });
        } catch (const runtime::TimeoutError&) {
            return std::nullopt;
        }
    }

    Subscription<bool> subscribe(NetworkMonitor& monitor) {
        return testing::runOnMain(runtime_, [&] { return monitor.onlineStream(); });
    }

    void start(NetworkMonitor& monitor) {
        testing::runOnMain(runtime_, [&] { return monitor.start(); });
    }

    runtime::Runtime runtime_;
};

TEST_F(NetworkMonitorTest, FollowsTheKernelsLinksAddressesAndRoutes) {
    PrivateNetworkNamespace namespace_;
    ip("link set lo up");
    NetworkMonitor monitor(runtime_.pool());
    start(monitor);
    start(monitor);
    auto stream = subscribe(monitor);
    EXPECT_EQ(next(stream), false);

    ip("link add kvn0 type veth peer name kvn1");
    ip("addr add 10.77.0.1/24 dev kvn0");
    ip("link set kvn0 up");
    ip("link set kvn1 up");
    EXPECT_EQ(next(stream, 500ms), std::nullopt) << "up with an address but no default route";
    ip("route add default via 10.77.0.2 dev kvn0");
    EXPECT_EQ(next(stream), true);

    {
        auto second = subscribe(monitor);
        EXPECT_EQ(next(second), true) << "a subscriber while online hears so at once";
        ip("addr add 10.77.0.3/24 dev kvn0");  // still online: nothing is sent

        ip("link set kvn1 down");  // kvn0 loses its carrier
        EXPECT_EQ(next(stream), false);
        EXPECT_EQ(next(second), false);
    }  // the second subscriber stops reading

    ip("link set kvn1 up");
    EXPECT_EQ(next(stream), true);
    ip("route del default");
    EXPECT_EQ(next(stream), false);
    ip("route add default via 10.77.0.2 dev kvn0");
    EXPECT_EQ(next(stream), true);
    ip("link set kvn0 down");
    EXPECT_EQ(next(stream), false);
    EXPECT_EQ(next(stream, 500ms), std::nullopt);
}

TEST_F(NetworkMonitorTest, DeliversEveryChangeInOrderAndOnlyChanges) {
    auto path = std::make_unique<platform::ManualPathMonitor>();
    auto* paths = path.get();
    NetworkMonitor monitor(runtime_.pool(), std::move(path));
    auto early = subscribe(monitor);
    start(monitor);
    start(monitor);
    EXPECT_EQ(paths->startCount(), 1);

    std::vector<bool> delivered;
    std::vector<bool> expected{false};
    for (int i = 0; i < 2000; ++i) {
        const bool satisfied = (i / 3) % 2 == 0;  // each state three times in a row
        paths->deliver(satisfied);
        if (satisfied != expected.back()) expected.push_back(satisfied);
    }
    while (delivered.size() < expected.size()) {
        auto value = next(early);
        if (!value) break;
        delivered.push_back(*value);
    }
    EXPECT_EQ(delivered, expected);
    EXPECT_EQ(next(early, 200ms), std::nullopt);
}

}  // namespace
}  // namespace korvalinth

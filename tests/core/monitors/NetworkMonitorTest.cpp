/*
 * Checks that the network monitor turns link, address and route state into a stream of online and
 * offline values. One test changes real interfaces in a private network namespace, the other plays
 * 2000 updates through a manual path source. Both start the monitor twice, and read its stream
 * through fixture helpers that run on the runtime's main side and turn a timeout into an empty
 * result.
 */
#include "core/monitors/NetworkMonitor.h"
#include "platform/netlink/ManualPathMonitor.h"
#include "platform/runtime/Runtime.h"
#include "platform/runtime/Timing.h"
#include "support/PrivateNetworkNamespace.h"
#include "support/RunOnMain.h"

#include <gtest/gtest.h>

namespace korvalinth {
namespace {

using namespace std::chrono_literals;

using testing::ip;
using testing::PrivateNetworkNamespace;

class NetworkMonitorTest : public ::testing::Test {
protected:
    // The next value of `stream`, or nothing when none comes within `limit`.
    std::optional<bool> next(Subscription<bool>& stream, std::chrono::milliseconds limit = 5s) {
        // A stream that has ended gives an empty value as well, so callers cannot tell that from a
        // timeout.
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

    // Held by the fixture, so it outlives the monitors and subscriptions that the test bodies
    // create on it.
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

    // A veth end has carrier only while its peer is up, so the test can cut kvn0's link later by
    // taking kvn1 down.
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
    // Taking the link down also removes its routes, yet one false is all the stream may report.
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
        // Updates 0 to 2 are online, 3 to 5 offline, and so on. 2000 updates make 667 runs, so
        // with the initial false 668 values are expected.
        const bool satisfied = (i / 3) % 2 == 0;  // each state three times in a row
        paths->deliver(satisfied);
        if (satisfied != expected.back()) expected.push_back(satisfied);
    }
    // Nothing was read while the updates came in, so the stream must have queued each change. A
    // missing value ends the loop after one timeout, and the comparison below then fails.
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

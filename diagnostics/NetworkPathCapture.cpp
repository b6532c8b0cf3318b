/*
 * Takes one snapshot of the network path and turns it into a result. capture starts a monitor
 * whose callback pushes the first path into a stream, and waits on that stream for a limited time.
 * A monitor that cannot be created and a time-out both lead to a snapshot with default fields.
 */
#include "diagnostics/NetworkPathCapture.h"

#include "platform/netlink/NetlinkPathMonitor.h"
#include "platform/runtime/EventStream.h"
#include "platform/runtime/Timing.h"

#include <algorithm>
#include <memory>

namespace korvalinth::diagnostics {

using platform::InterfaceKind;

// Without a path the fields keep their defaults.
NetworkPathSnapshot::NetworkPathSnapshot(const std::optional<platform::NetworkPath>& path) {
    if (!path) return;
    status = path->satisfied ? "satisfied" : "unsatisfied";
    auto uses = [&](InterfaceKind kind) {
        return std::any_of(path->used.begin(), path->used.end(), [kind](const auto& i) { return i.kind == kind; });
    };
    // The first match wins: with wifi and ethernet both in use the type is "wifi".
    if (uses(InterfaceKind::wifi)) interfaceType = "wifi";
    else if (uses(InterfaceKind::wiredEthernet)) interfaceType = "ethernet";
    else if (uses(InterfaceKind::cellular)) interfaceType = "cellular";
    else if (uses(InterfaceKind::loopback)) interfaceType = "loopback";
    else interfaceType = "other";
    // Looks at available interfaces, not used ones, so an idle one of kind other also sets the
    // flag.
    hasVpnLikeInterface = std::any_of(path->available.begin(), path->available.end(),
                                      [](const auto& i) { return i.kind == InterfaceKind::other; });
}

// Any status but "satisfied" fails, including that of a snapshot taken without a path.
DiagnosticResult NetworkPathSnapshot::result() const {
    if (status == "satisfied") return {"net.path", DiagnosticStatus::pass, std::nullopt, std::nullopt,
                                       "Network path is available."};
    return {"net.path", DiagnosticStatus::fail, std::nullopt, "no_network_path", "No usable network path."};
}

awaitable<NetworkPathSnapshot> NetworkPathCapture::capture(asio::any_io_executor pool, double timeoutSeconds) {
    std::unique_ptr<platform::NetlinkPathMonitor> monitor;
    try {
        monitor = std::make_unique<platform::NetlinkPathMonitor>(pool);
    } catch (const std::exception&) {
        co_return NetworkPathSnapshot();
    }
    runtime::EventStream<platform::NetworkPath> paths;
    // The callback and the reader below hold copies of paths and rely on these sharing one stream.
    monitor->startWithPaths([paths](const platform::NetworkPath& path) {
        paths.push(path);
        paths.finish();  // only the first report counts
    });
    std::optional<platform::NetworkPath> first;
    try {
        auto read = [paths] { return paths.next(); };
        // A negative time-out is raised to zero.
        const auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(std::max(0.0, timeoutSeconds)));
        first = co_await runtime::withTimeout(limit, read);
    } catch (const runtime::TimeoutError&) {
    }
    // Ends the stream on the time-out path too, where the callback may not have run.
    paths.finish();
    co_return NetworkPathSnapshot(first);
}

}  // namespace korvalinth::diagnostics

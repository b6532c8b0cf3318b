#pragma once

#include "diagnostics/DiagnosticReport.h"
#include "platform/netlink/NetworkPath.h"
#include "platform/runtime/Asio.h"

#include <optional>
#include <string>

namespace korvalinth::diagnostics {

// The network path as the report states it.
struct NetworkPathSnapshot {
    std::string status = "unknown";         // "satisfied", "unsatisfied" or "unknown"
    std::string interfaceType = "unknown";  // "wifi", "ethernet", "cellular", "loopback", "other" or "unknown"
    bool hasVpnLikeInterface = false;       // an available interface is of the catch-all kind

    explicit NetworkPathSnapshot(const std::optional<platform::NetworkPath>& path = std::nullopt);
    bool operator==(const NetworkPathSnapshot&) const = default;

    // "net.path": pass when satisfied, else fail "no_network_path".
    DiagnosticResult result() const;
};

// One reading of the path from a netlink monitor of its own, opened in the
// calling thread's network namespace: the first report, or no path when none
// comes within the time-out (or netlink cannot be opened). The monitor is
// closed as soon as the capture is decided; later reports are ignored.
class NetworkPathCapture {
public:
    static awaitable<NetworkPathSnapshot> capture(asio::any_io_executor pool, double timeoutSeconds);
};

}  // namespace korvalinth::diagnostics

#pragma once

#include "platform/netlink/NetworkPath.h"
#include "platform/netlink/PathMonitor.h"
#include "platform/runtime/Asio.h"

#include <memory>

namespace korvalinth::platform {

// The path monitor on rtnetlink. A path is satisfied when a default route
// leads out of an interface that is up, has carrier, is not loopback and has
// an address beyond link scope. Each change notification re-reads the kernel's
// links, addresses and routes.
class NetlinkPathMonitor final : public PathMonitor {
public:
    // Opens the netlink sockets, in the calling thread's network namespace;
    // throws boost::system::system_error when that fails.
    explicit NetlinkPathMonitor(const asio::any_io_executor& pool);
    ~NetlinkPathMonitor() override;

    void start(UpdateHandler onUpdate) override;
    // Reports the whole path instead of whether it is satisfied, in the same
    // way; a monitor is started once, by one of the two.
    void startWithPaths(std::function<void(const NetworkPath&)> onPath);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace korvalinth::platform

#pragma once

#include <string>
#include <vector>

namespace korvalinth::platform {

// What kind of link an interface is, told from its name, its hardware type
// and its link kind.
enum class InterfaceKind { wifi, cellular, wiredEthernet, loopback, other };

struct PathInterface {
    std::string name;
    InterfaceKind kind = InterfaceKind::other;
    bool operator==(const PathInterface&) const = default;
};

// One reading of the network path: whether it is usable, the interfaces that
// carry a usable default route (`used`), and every interface that is up with
// an address beyond link scope (`available`), both in interface-index order.
struct NetworkPath {
    bool satisfied = false;
    std::vector<PathInterface> used;
    std::vector<PathInterface> available;
    bool operator==(const NetworkPath&) const = default;
};

// `hardwareType` is the link's ARPHRD_* value, `linkKind` its rtnetlink kind
// ("veth", "wireguard", "tun"...; empty for a physical device), `wireless`
// whether the kernel reports wireless extensions or an 802.11 PHY for it.
InterfaceKind classifyInterface(const std::string& name, unsigned hardwareType, const std::string& linkKind,
                                bool wireless);

}  // namespace korvalinth::platform

#include "platform/netlink/NetlinkPathMonitor.h"

#include "platform/runtime/TaskFailures.h"

#include <boost/system/system_error.hpp>

#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <vector>

namespace korvalinth::platform {
namespace {

[[noreturn]] void failWithErrno(int error) {
    throw boost::system::system_error(error, boost::system::system_category());
}

// Returns a bound socket that the caller owns. A non-zero `groups` mask subscribes it to those
// multicast groups at bind; 0 gives a socket for requests only. It is non-blocking because the
// readers call recv until EAGAIN, which would otherwise hold up a pool thread.
int openRouteSocket(std::uint32_t groups) {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) failWithErrno(errno);
    if (groups != 0) {
        const int bufferBytes = 1 << 20;  // fewer overruns in a burst of changes
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = groups;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        const int error = errno;
        ::close(fd);
        failWithErrno(error);
    }
    return fd;
}

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

std::string attributeText(const rtattr* attr) {
    const auto* data = static_cast<const char*>(RTA_DATA(attr));
    return std::string(data, ::strnlen(data, RTA_PAYLOAD(attr)));
}

bool isWireless(const std::string& name) {
    std::error_code ignored;
    const std::filesystem::path device = std::filesystem::path("/sys/class/net") / name;
    return std::filesystem::exists(device / "wireless", ignored) || std::filesystem::exists(device / "phy80211", ignored);
}

struct LinkFacts {
    unsigned flags = 0;
    std::string name;
    InterfaceKind kind = InterfaceKind::other;
};

// What the kernel says about the links, addresses and default routes.
struct Snapshot {
    std::map<int, LinkFacts> links;
    std::set<int> addressed;
    std::vector<int> defaultRouteInterfaces;

    void addLink(const nlmsghdr& header) {
        const auto* link = static_cast<const ifinfomsg*>(NLMSG_DATA(&header));
        LinkFacts facts;
        facts.flags = link->ifi_flags;
        std::string linkKind;
        int length = IFLA_PAYLOAD(&header);
        for (auto* attr = IFLA_RTA(link); RTA_OK(attr, length); attr = RTA_NEXT(attr, length)) {
            if (attr->rta_type == IFLA_IFNAME) {
                facts.name = attributeText(attr);
            } else if (attr->rta_type == IFLA_LINKINFO) {
                int infoLength = static_cast<int>(RTA_PAYLOAD(attr));
                for (auto* info = static_cast<rtattr*>(RTA_DATA(attr)); RTA_OK(info, infoLength);
                     info = RTA_NEXT(info, infoLength)) {
                    if (info->rta_type == IFLA_INFO_KIND) linkKind = attributeText(info);
                }
            }
        }
        // Classified only after the loop, since name and kind may come in either order. The sysfs
        // lookup stands last in the && chain, so it runs only for Ethernet-type links without a
        // kind.
        facts.kind = classifyInterface(facts.name, link->ifi_type, linkKind,
                                       link->ifi_type == ARPHRD_ETHER && linkKind.empty() && isWireless(facts.name));
        links[link->ifi_index] = std::move(facts);
    }

    void addAddress(const nlmsghdr& header) {
        const auto* address = static_cast<const ifaddrmsg*>(NLMSG_DATA(&header));
        // ifa_flags has only 8 bits; where the kernel sends IFA_FLAGS, its 32-bit value replaces
        // this one.
        std::uint32_t flags = address->ifa_flags;
        int length = IFA_PAYLOAD(&header);
        for (auto* attr = IFA_RTA(address); RTA_OK(attr, length); attr = RTA_NEXT(attr, length)) {
            if (attr->rta_type == IFA_FLAGS && RTA_PAYLOAD(attr) >= sizeof(std::uint32_t)) {
                std::memcpy(&flags, RTA_DATA(attr), sizeof flags);
            }
        }
        if (address->ifa_scope == RT_SCOPE_LINK || address->ifa_scope == RT_SCOPE_HOST) return;
        // An address whose duplicate detection is still running or has failed does not make its
        // interface usable.
        if ((flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED)) != 0) return;
        addressed.insert(static_cast<int>(address->ifa_index));
    }

    void addRoute(const nlmsghdr& header) {
        const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(&header));
        if (route->rtm_family != AF_INET && route->rtm_family != AF_INET6) return;
        // A prefix length of 0 marks a default route. Blackhole and unreachable routes are not
        // RTN_UNICAST and drop out here. Tables other than local all count, so a default route in
        // a policy-routing table is taken too.
        if (route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST || route->rtm_table == RT_TABLE_LOCAL) return;
        const unsigned unusable = RTNH_F_DEAD | RTNH_F_LINKDOWN;
        int length = RTM_PAYLOAD(&header);
        for (auto* attr = RTM_RTA(route); RTA_OK(attr, length); attr = RTA_NEXT(attr, length)) {
            if (attr->rta_type == RTA_OIF && RTA_PAYLOAD(attr) >= sizeof(int)) {
                int index = 0;
                std::memcpy(&index, RTA_DATA(attr), sizeof index);
                if ((route->rtm_flags & unusable) == 0) defaultRouteInterfaces.push_back(index);
            } else if (attr->rta_type == RTA_MULTIPATH) {
                auto remaining = static_cast<int>(RTA_PAYLOAD(attr));
                auto* hop = static_cast<const rtnexthop*>(RTA_DATA(attr));
                // A hop length below the header size could keep the loop in place, and one above
                // `remaining` would run past the payload. `remaining` is signed because aligning
                // the last hop can take it below zero: 18 left minus a length of 18, aligned to
                // 20, gives -2 and ends the loop.
                while (remaining >= static_cast<int>(sizeof(rtnexthop)) && hop->rtnh_len >= sizeof(rtnexthop) &&
                       hop->rtnh_len <= remaining) {
                    if ((hop->rtnh_flags & unusable) == 0) defaultRouteInterfaces.push_back(hop->rtnh_ifindex);
                    remaining -= RTNH_ALIGN(hop->rtnh_len);
                    hop = RTNH_NEXT(hop);
                }
            }
        }
    }

    // Collects the usable route interfaces in a set, then fills both lists in one walk over
    // `links`, whose keys give the index order. Default routes on 2, 3 and 2, say from IPv4 and
    // IPv6, yield 2 and 3 once each. A used interface is also available, since `available` asks
    // only for up and addressed, not for carrier or a route.
    NetworkPath path() const {
        NetworkPath path;
        std::set<int> used;
        for (int index : defaultRouteInterfaces) {
            auto link = links.find(index);
            // The dumps are taken one after another, so a route can name a link that appeared
            // after the links were read.
            if (link == links.end()) continue;
            const unsigned flags = link->second.flags;
            if ((flags & IFF_UP) && (flags & IFF_RUNNING) && !(flags & IFF_LOOPBACK) && addressed.count(index)) {
                used.insert(index);
            }
        }
        for (const auto& [index, link] : links) {
            const PathInterface item{link.name, link.kind};
            if (used.count(index)) path.used.push_back(item);
            if ((link.flags & IFF_UP) && addressed.count(index)) path.available.push_back(item);
        }
        path.satisfied = !path.used.empty();
        return path;
    }
};

}  // namespace

struct NetlinkPathMonitor::Impl {
    explicit Impl(const asio::any_io_executor& pool)
        : strand(asio::make_strand(pool)),
          changes(strand, openRouteSocket(RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR |
                                          RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE)),
          queries(strand, openRouteSocket(0)),
          buffer(64 * 1024) {}

    asio::strand<asio::any_io_executor> strand;
    asio::posix::stream_descriptor changes;  // subscribed before the first read, so no change is missed
    asio::posix::stream_descriptor queries;
    std::vector<char> buffer;
    std::uint32_t sequence = 0;
    std::function<void(const NetworkPath&)> onUpdate;

    // The order in the loop matters: old notifications are discarded before the next read, never
    // after it. A change that arrives during a read thus stays queued on `changes`, makes the next
    // wait return at once and causes another read.
    awaitable<void> run() {
        try {
            for (;;) {
                const NetworkPath path = co_await readPath();
                if (onUpdate) onUpdate(path);
                co_await changes.async_wait(asio::posix::stream_descriptor::wait_read, use_awaitable);
                discardChanges();
            }
        } catch (const boost::system::system_error&) {
            // Closed by the destructor, or netlink failed: no further reports.
        }
    }

    // An interrupted dump throws away the whole snapshot and starts again from the links, so no
    // report is built from a table that changed while it was being listed.
    awaitable<NetworkPath> readPath() {
        for (;;) {
            Snapshot snapshot;
            if (!co_await dump(RTM_GETLINK, sizeof(ifinfomsg), snapshot, &Snapshot::addLink)) continue;
            if (!co_await dump(RTM_GETADDR, sizeof(ifaddrmsg), snapshot, &Snapshot::addAddress)) continue;
            if (!co_await dump(RTM_GETROUTE, sizeof(rtmsg), snapshot, &Snapshot::addRoute)) continue;
            co_return snapshot.path();
        }
    }

    // Reads one full dump into `snapshot`; false when the kernel says the
    // tables changed during it.
    awaitable<bool> dump(std::uint16_t type, std::size_t bodySize, Snapshot& snapshot,
                         void (Snapshot::*add)(const nlmsghdr&)) {
        struct {
            nlmsghdr header;
            char body[sizeof(rtmsg) > sizeof(ifinfomsg) ? sizeof(rtmsg) : sizeof(ifinfomsg)];
        } request{};
        // A fresh number per request tells this dump's replies from leftovers of an earlier one,
        // which the loop below skips.
        const std::uint32_t seq = ++sequence;
        // Only the body that this request type needs is sent: 16 header bytes plus 12 for rtmsg
        // make 28. The zeroed body means AF_UNSPEC, so one dump covers IPv4 and IPv6.
        request.header.nlmsg_len = NLMSG_LENGTH(bodySize);
        request.header.nlmsg_type = type;
        request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        request.header.nlmsg_seq = seq;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(queries.native_handle(), &request, request.header.nlmsg_len, 0,
                     reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
            failWithErrno(errno);
        }
        bool interrupted = false;
        for (;;) {
            co_await queries.async_wait(asio::posix::stream_descriptor::wait_read, use_awaitable);
            for (;;) {
                const ssize_t received = ::recv(queries.native_handle(), buffer.data(), buffer.size(), MSG_TRUNC);
                if (received < 0) {
                    if (errno == EINTR) continue;
                    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                    failWithErrno(errno);
                }
                // MSG_TRUNC makes recv return the datagram's real size, so a message larger than
                // the buffer fails here instead of passing as a shortened list.
                if (static_cast<std::size_t>(received) > buffer.size()) failWithErrno(EMSGSIZE);
                auto length = static_cast<unsigned>(received);
                for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(header, length);
                     header = NLMSG_NEXT(header, length)) {
                    if (header->nlmsg_seq != seq) continue;
                    // Remembered instead of returned at once, so that the rest of the dump is read
                    // off the socket first.
                    if (header->nlmsg_flags & NLM_F_DUMP_INTR) interrupted = true;
                    if (header->nlmsg_type == NLMSG_DONE) co_return !interrupted;
                    if (header->nlmsg_type == NLMSG_ERROR) {
                        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
                        failWithErrno(-error->error);
                    }
                    (snapshot.*add)(*header);
                }
            }
        }
    }

    // The notifications only say that something changed; an overrun (ENOBUFS)
    // says the same.
    void discardChanges() {
        // An overrun does not end the loop, because queued messages may still follow it; only an
        // empty queue does.
        for (;;) {
            const ssize_t received = ::recv(changes.native_handle(), buffer.data(), buffer.size(), 0);
            if (received >= 0 || errno == EINTR || errno == ENOBUFS) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            failWithErrno(errno);
        }
    }

    // Closing cancels a pending wait, which then throws inside run() and ends the coroutine.
    // Clearing the handler first keeps a read that is still under way from reporting.
    void close() {
        onUpdate = nullptr;
        boost::system::error_code ignored;
        changes.close(ignored);
        queries.close(ignored);
    }
};

NetlinkPathMonitor::NetlinkPathMonitor(const asio::any_io_executor& pool) : impl_(std::make_shared<Impl>(pool)) {}

NetlinkPathMonitor::~NetlinkPathMonitor() {
    // The lambda's own pointer keeps Impl alive until the close has run.
    asio::post(impl_->strand, [impl = impl_] { impl->close(); });
}

InterfaceKind classifyInterface(const std::string& name, unsigned hardwareType, const std::string& linkKind,
                                bool wireless) {
    if (hardwareType == ARPHRD_LOOPBACK) return InterfaceKind::loopback;
    // Tested before the hardware type, since a modem can present itself as Ethernet: `wwan0` with
    // ARPHRD_ETHER would otherwise end as wiredEthernet.
    if (startsWith(name, "ww") || startsWith(name, "rmnet") || linkKind == "rmnet" ||
        hardwareType == ARPHRD_RAWIP)
        return InterfaceKind::cellular;
    if (hardwareType != ARPHRD_ETHER) return InterfaceKind::other;  // tun, WireGuard, PPP, GRE, IPsec...
    // Ethernet framing can still be a tunnel: a TAP device or a VPN's own link.
    if (linkKind == "tun" || linkKind == "wireguard" || linkKind == "macsec" || linkKind == "gretap" ||
        linkKind == "vxlan" || linkKind == "geneve" || startsWith(name, "tap") || startsWith(name, "tun"))
        return InterfaceKind::other;
    // The name counts only without a link kind: a veth called `wl0` stays wiredEthernet, while a
    // kindless `wlan0` is wifi even if sysfs showed nothing.
    if (wireless || (linkKind.empty() && startsWith(name, "wl"))) return InterfaceKind::wifi;
    return InterfaceKind::wiredEthernet;
}

void NetlinkPathMonitor::start(UpdateHandler onUpdate) {
    startWithPaths([onUpdate = std::move(onUpdate)](const NetworkPath& path) { onUpdate(path.satisfied); });
}

void NetlinkPathMonitor::startWithPaths(std::function<void(const NetworkPath&)> onPath) {
    asio::co_spawn(
        impl_->strand,
        [impl = impl_, onUpdate = std::move(onPath)]() mutable -> awaitable<void> {
            impl->onUpdate = std::move(onUpdate);
            co_await impl->run();
        },
        runtime::loggedDetached("network path monitor"));
}

}  // namespace korvalinth::platform

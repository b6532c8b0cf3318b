#include "platform/x11/BoundedXConnection.h"

#include <X11/X.h>
#include <X11/Xauth.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

namespace korvalinth::x11 {
namespace {

using Clock = std::chrono::steady_clock;

struct ParsedDisplay {
    std::string host;  // empty: this machine, over a local socket
    int number = 0;
    int screen = 0;
};

bool parseDisplay(const std::string& name, ParsedDisplay& parsed) {
    char* host = nullptr;
    int number = 0, screen = 0;
    if (!xcb_parse_display(name.empty() ? nullptr : name.c_str(), &host, &number, &screen)) return false;
    parsed.host = host ? host : "";
    std::free(host);
    if (parsed.host == "unix") parsed.host.clear();
    parsed.number = number;
    parsed.screen = screen;
    return true;
}

int newSocket(int family, int type) { return ::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); }

// A connection that is not made at once counts as failed for a local socket:
// its listener's queue is full.
int connectLocal(int number) {
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
    for (bool abstract : {true, false}) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::size_t offset = abstract ? 1 : 0;
        if (path.size() + offset >= sizeof(address.sun_path)) return -1;
        std::memcpy(address.sun_path + offset, path.data(), path.size());
        const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
        const int fd = newSocket(AF_UNIX, SOCK_STREAM);
        if (fd < 0) return -1;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) return fd;
        ::close(fd);
    }
    return -1;
}

bool connectedBy(int fd, Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd entry{fd, POLLOUT, 0};
    if (left <= 0 || ::poll(&entry, 1, int(left)) != 1) return false;
    int error = 0;
    socklen_t size = sizeof error;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

int connectTcp(const std::string& host, int number, Clock::time_point deadline) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(6000 + number).c_str(), &hints, &found) != 0) return -1;
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
    for (auto* address = found; address; address = address->ai_next) {
        const int fd = newSocket(address->ai_family, address->ai_socktype);
        if (fd < 0) continue;
        if (::connect(fd, address->ai_addr, address->ai_addrlen) == 0 ||
            (errno == EINPROGRESS && connectedBy(fd, deadline)))
            return fd;
        ::close(fd);
    }
    return -1;
}

bool loopback(const sockaddr_storage& peer) {
    if (peer.ss_family == AF_INET)
        return ntohl(reinterpret_cast<const sockaddr_in&>(peer).sin_addr.s_addr) >> 24 == 127;
    if (peer.ss_family == AF_INET6) {
        const auto& address = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
        return IN6_IS_ADDR_LOOPBACK(&address);
    }
    return false;
}

struct AuthDeleter {
    void operator()(Xauth* auth) const { XauDisposeAuth(auth); }
};

// The MIT-MAGIC-COOKIE-1 entry of the Xauthority file for the display
// reached through `fd`, looked up as Xlib does: a local or loopback peer
// under this machine's name, another by its address.
std::unique_ptr<Xauth, AuthDeleter> cookieFor(int fd, int number) {
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    unsigned short family = FamilyLocal;
    std::string address;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 && peer.ss_family != AF_UNIX &&
        !loopback(peer)) {
        if (peer.ss_family == AF_INET) {
            family = FamilyInternet;
            const auto& in = reinterpret_cast<const sockaddr_in&>(peer).sin_addr;
            address.assign(reinterpret_cast<const char*>(&in), sizeof in);
        } else {
            family = FamilyInternet6;
            const auto& in = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
            address.assign(reinterpret_cast<const char*>(&in), sizeof in);
        }
    } else {
        char host[256] = {};
        if (::gethostname(host, sizeof host - 1) != 0) return nullptr;
        address = host;
    }
    const std::string display = std::to_string(number);
    char name[] = "MIT-MAGIC-COOKIE-1";
    char* names[] = {name};
    int lengths[] = {int(sizeof name - 1)};
    return std::unique_ptr<Xauth, AuthDeleter>(
        XauGetBestAuthByAddr(family, static_cast<unsigned short>(address.size()), address.data(),
                             static_cast<unsigned short>(display.size()), display.data(), 1, names, lengths));
}

}  // namespace

BoundedXConnection::BoundedXConnection(const std::string& displayName, std::chrono::milliseconds limit)
    : deadline_(Clock::now() + limit) {
    const auto deadline = deadline_;
    ParsedDisplay display;
    if (!parseDisplay(displayName, display)) return;
    socket_ = display.host.empty() ? connectLocal(display.number) : connectTcp(display.host, display.number, deadline);
    if (socket_ < 0) return;
    guard_ = std::thread([this] { guard(); });

    auto cookie = cookieFor(socket_, display.number);
    xcb_auth_info_t auth{};
    if (cookie) auth = {cookie->name_length, cookie->name, cookie->data_length, cookie->data};
    // The connection gets its own descriptor of the socket: the guard shuts
    // the socket down through ours, which stays open until the guard is gone.
    const int descriptor = ::fcntl(socket_, F_DUPFD_CLOEXEC, 0);
    if (descriptor < 0) return;
    xcb_connection_t* connection = xcb_connect_to_fd(descriptor, cookie ? &auth : nullptr);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return;
    }
    connection_ = connection;
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < display.screen && screens.rem > 1; ++i) xcb_screen_next(&screens);
    if (screens.rem > 0) root_ = screens.data->root;
}

BoundedXConnection::~BoundedXConnection() {
    if (guard_.joinable()) {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        released_.notify_one();
        guard_.join();
    }
    if (connection_) xcb_disconnect(connection_);
    if (socket_ >= 0) ::close(socket_);
}

bool BoundedXConnection::timedOut() const {
    std::lock_guard lock(mutex_);
    return timedOut_;
}

void BoundedXConnection::renewLimit(std::chrono::milliseconds limit) {
    {
        std::lock_guard lock(mutex_);
        deadline_ = Clock::now() + limit;
        limited_ = true;
    }
    released_.notify_one();
}

void BoundedXConnection::suspendLimit() {
    std::lock_guard lock(mutex_);
    limited_ = false;
}

void BoundedXConnection::cutOff() {
    {
        std::lock_guard lock(mutex_);
        cutOff_ = true;
    }
    released_.notify_one();
}

void BoundedXConnection::guard() {
    std::unique_lock lock(mutex_);
    while (!closing_ && !cutOff_ && (!limited_ || Clock::now() < deadline_)) {
        if (limited_)
            released_.wait_until(lock, deadline_);
        else
            released_.wait(lock);
    }
    if (closing_) return;
    timedOut_ = true;
    // Reading only: a read awaited or to come ends at once, and a request
    // xcb still writes goes out instead of raising SIGPIPE.
    ::shutdown(socket_, SHUT_RD);
}

}  // namespace korvalinth::x11

#pragma once

// An X display of the test's own, ":<number>", listening on the abstract
// socket that Xlib and xcb try first (inside the test's network namespace).
// What it does with a client depends on its mode when the client connects:
//  - silent: accepts the connection and never answers its set-up;
//  - refusing: sets the client up with one 1x1 screen, answers QueryExtension
//    (nothing present), GetProperty (no value) and GetInputFocus, takes
//    CreateGC and FreeGC, and refuses every other request with BadMatch;
//  - relay: passes the bytes to and from the real display named by $DISPLAY.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace korvalinth::testing {

class FakeXDisplay {
public:
    enum class Mode { silent, refusing, relay };

    explicit FakeXDisplay(int number, Mode mode) : number_(number), mode_(mode) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        auto address = abstractAddress(number);
        if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address.first), address.second) != 0 ||
            ::listen(listener_, 16) != 0)
            throw std::runtime_error("the fake display cannot listen");
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~FakeXDisplay() {
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        for (auto& client : clients_) client.join();
        for (int fd : held_) ::close(fd);
        ::close(listener_);
    }
    FakeXDisplay(const FakeXDisplay&) = delete;
    FakeXDisplay& operator=(const FakeXDisplay&) = delete;

    std::string name() const { return ":" + std::to_string(number_); }
    void setMode(Mode mode) { mode_ = mode; }

private:
    static std::pair<sockaddr_un, socklen_t> abstractAddress(int number) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
        std::memcpy(address.sun_path + 1, path.data(), path.size());
        return {address, socklen_t(offsetof(sockaddr_un, sun_path) + 1 + path.size())};
    }

    bool readable(int fd) {
        while (!stop_) {
            pollfd entry{fd, POLLIN, 0};
            if (::poll(&entry, 1, 50) > 0) return true;
        }
        return false;
    }
    bool readExactly(int fd, void* data, std::size_t size) {
        auto* bytes = static_cast<std::uint8_t*>(data);
        while (size > 0) {
            if (!readable(fd)) return false;
            const auto got = ::read(fd, bytes, size);
            if (got <= 0) return false;
            bytes += got;
            size -= std::size_t(got);
        }
        return true;
    }
    static void writeAll(int fd, const std::vector<std::uint8_t>& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const auto put = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (put <= 0) return;
            done += std::size_t(put);
        }
    }

    void acceptLoop() {
        for (;;) {
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0 || stop_) {
                if (client >= 0) ::close(client);
                return;
            }
            switch (mode_.load()) {
                case Mode::silent:
                    held_.push_back(client);
                    break;
                case Mode::refusing:
                    clients_.emplace_back([this, client] {
                        refuse(client);
                        ::close(client);
                    });
                    break;
                case Mode::relay:
                    clients_.emplace_back([this, client] {
                        relay(client);
                        ::close(client);
                    });
                    break;
            }
        }
    }

    // Little-endian, as this machine's clients send.
    static void put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
        out.push_back(std::uint8_t(value));
        out.push_back(std::uint8_t(value >> 8));
    }
    static void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
        put16(out, std::uint16_t(value));
        put16(out, std::uint16_t(value >> 16));
    }

    static std::vector<std::uint8_t> setupReply() {
        std::vector<std::uint8_t> extra;
        put32(extra, 1);            // release
        put32(extra, 0x00200000);   // resource id base
        put32(extra, 0x001fffff);   // resource id mask
        put32(extra, 0);            // motion buffer
        put16(extra, 4);            // vendor length
        put16(extra, 0xffff);       // maximum request length
        extra.insert(extra.end(), {1, 1, 0, 0, 32, 32, 8, 255, 0, 0, 0, 0});  // screens, formats, orders...
        extra.insert(extra.end(), {'f', 'a', 'k', 'e'});
        extra.insert(extra.end(), {24, 32, 32, 0, 0, 0, 0, 0});               // the pixmap format
        put32(extra, 0x100);                                                  // root window
        put32(extra, 0x20);                                                   // default colormap
        put32(extra, 0xffffff);
        put32(extra, 0);
        put32(extra, 0);                                                      // event masks
        put16(extra, 1), put16(extra, 1), put16(extra, 1), put16(extra, 1);   // 1x1 px, 1x1 mm
        put16(extra, 1), put16(extra, 1);                                     // installed colormaps
        put32(extra, 0x21);                                                   // root visual
        extra.insert(extra.end(), {0, 0, 24, 1});                             // backing, save-unders, depth, depths
        extra.insert(extra.end(), {24, 0, 1, 0, 0, 0, 0, 0});                 // depth 24 with one visual
        put32(extra, 0x21);
        extra.insert(extra.end(), {4, 8});                                    // TrueColor, 8 bits per RGB
        put16(extra, 256);
        put32(extra, 0xff0000), put32(extra, 0xff00), put32(extra, 0xff), put32(extra, 0);
        std::vector<std::uint8_t> reply{1, 0};
        put16(reply, 11);
        put16(reply, 0);
        put16(reply, std::uint16_t(extra.size() / 4));
        reply.insert(reply.end(), extra.begin(), extra.end());
        return reply;
    }

    void refuse(int fd) {
        std::uint8_t setup[12];
        if (!readExactly(fd, setup, sizeof setup)) return;
        const auto authBytes = ((setup[6] | setup[7] << 8) + 3) / 4 * 4 + ((setup[8] | setup[9] << 8) + 3) / 4 * 4;
        std::vector<std::uint8_t> skipped(std::size_t(authBytes) + 1);
        if (authBytes > 0 && !readExactly(fd, skipped.data(), std::size_t(authBytes))) return;
        writeAll(fd, setupReply());
        for (std::uint16_t sequence = 1;; ++sequence) {
            std::uint8_t header[4];
            if (!readExactly(fd, header, sizeof header)) return;
            std::uint32_t words = header[2] | header[3] << 8;
            std::size_t rest = words * 4 - 4;
            if (words == 0) {
                std::uint8_t length[4];
                if (!readExactly(fd, length, 4)) return;
                words = length[0] | length[1] << 8 | length[2] << 16 | std::uint32_t(length[3]) << 24;
                rest = words * 4 - 8;
            }
            std::vector<std::uint8_t> body(rest);
            if (rest > 0 && !readExactly(fd, body.data(), rest)) return;
            const std::uint8_t opcode = header[0];
            std::vector<std::uint8_t> answer(32, 0);
            answer[2] = std::uint8_t(sequence), answer[3] = std::uint8_t(sequence >> 8);
            if (opcode == 55 || opcode == 60) continue;  // CreateGC and FreeGC (Xlib's default GC): done
            if (opcode == 98 || opcode == 20 || opcode == 43) {
                answer[0] = 1;  // a reply with nothing in it
            } else {
                answer[1] = 8;  // BadMatch, as a root that cannot be read gives
                answer[10] = opcode;
            }
            writeAll(fd, answer);
        }
    }

    void relay(int client) {
        const char* display = std::getenv("DISPLAY");
        const int number = display && display[0] == ':' ? std::atoi(display + 1) : 0;
        const int real = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        auto address = abstractAddress(number);
        if (::connect(real, reinterpret_cast<const sockaddr*>(&address.first), address.second) != 0) {
            sockaddr_un path{};
            path.sun_family = AF_UNIX;
            std::snprintf(path.sun_path, sizeof path.sun_path, "/tmp/.X11-unix/X%d", number);
            if (::connect(real, reinterpret_cast<const sockaddr*>(&path), sizeof path) != 0) {
                ::close(real);
                return;
            }
        }
        std::uint8_t buffer[65536];
        while (!stop_) {
            pollfd ends[2] = {{client, POLLIN, 0}, {real, POLLIN, 0}};
            if (::poll(ends, 2, 50) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (!(ends[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const auto got = ::read(ends[i].fd, buffer, sizeof buffer);
                if (got <= 0) {
                    ::close(real);
                    return;
                }
                writeAll(ends[1 - i].fd, std::vector<std::uint8_t>(buffer, buffer + got));
            }
        }
        ::close(real);
    }

    int number_;
    std::atomic<Mode> mode_;
    std::atomic<bool> stop_{false};
    int listener_ = -1;
    std::thread acceptor_;
    std::list<std::thread> clients_;  // touched by the acceptor only, joined after it
    std::vector<int> held_;           // the silent mode's clients, kept open
};

}  // namespace korvalinth::testing

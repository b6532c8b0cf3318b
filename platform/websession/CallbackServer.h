#pragma once

#include <QObject>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

class QLocalServer;
class QLocalSocket;

namespace korvalinth::websession {

// The per-user socket over which a callback URL, or a later launch's request
// to show the window, reaches the running host: "korvalinth-signin.sock" in
// the user's runtime folder ($XDG_RUNTIME_DIR).
std::string callbackSocketPath();

// The host's end of the browser callback. The desktop starts a second
// korvalinth process for a "korvalinth:" URL; that process forwards the URL
// here (`forwardCallback`) and exits. Only the user's own processes can
// connect. A URL is handed to the current receiver, if any, which answers
// whether it took it; with no receiver it is dropped. A launch of korvalinth
// while this host runs asks it to show its window instead of starting a second
// host (`askHostToShowWindow`). Main thread.
class CallbackServer : public QObject {
    Q_OBJECT

public:
    using Receiver = std::function<bool(const std::string& url)>;

    explicit CallbackServer(std::string socketPath = callbackSocketPath(), QObject* parent = nullptr);
    ~CallbackServer() override;

    // Starts listening; false (with `errorText`) when the socket cannot be
    // made or another running host already holds it.
    bool listen();
    bool isListening() const;
    const std::string& errorText() const noexcept { return error_; }
    const std::string& socketPath() const noexcept { return path_; }

    // Installs the one receiver, replacing any other; returns its id.
    std::uint64_t setReceiver(Receiver receiver);
    // Removes the receiver when `id` is still the installed one.
    void clearReceiver(std::uint64_t id);

Q_SIGNALS:
    void showWindowRequested();

private:
    void accept();
    void readFrom(QLocalSocket* socket);

    std::string path_;
    std::string error_;
    QLocalServer* server_;
    Receiver receiver_;
    std::uint64_t receiverId_ = 0;
};

// What became of a forwarded callback URL.
enum class ForwardResult { accepted, dropped, noHost };

// The second process's side: hands `url` to the running host over `socketPath`
// and waits at most `limit` for its answer. Blocking; no event loop needed.
ForwardResult forwardCallback(const std::string& url, const std::string& socketPath = callbackSocketPath(),
                              std::chrono::milliseconds limit = std::chrono::seconds(5));

// A new launch's side: asks the running host, if any, to show its window.
// `accepted` when one did; `noHost` when none runs.
ForwardResult askHostToShowWindow(const std::string& socketPath = callbackSocketPath(),
                                  std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace korvalinth::websession

#include "platform/websession/CallbackServer.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QTimer>

#include <sys/socket.h>
#include <unistd.h>

namespace korvalinth::websession {
namespace {

constexpr qsizetype kMaxUrlBytes = 16 * 1024;
constexpr int kConnectionLimitMs = 5000;
constexpr const char* kAccepted = "accepted\n";
constexpr const char* kDropped = "dropped\n";
// Not a URL, so no callback can be taken for it.
constexpr const char* kShowWindow = "show-window";

// The connecting process runs as this user (the folder's permissions already
// keep others out; this holds even where they do not).
bool peerIsThisUser(const QLocalSocket& socket) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (getsockopt(static_cast<int>(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        return false;
    return credentials.uid == getuid();
}

}  // namespace

std::string callbackSocketPath() {
    // Qt checks the runtime folder's owner and mode, and falls back to a
    // private folder of its own when $XDG_RUNTIME_DIR is unset.
    auto folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    return (folder + QStringLiteral("/korvalinth-signin.sock")).toStdString();
}

CallbackServer::CallbackServer(std::string socketPath, QObject* parent)
    : QObject(parent), path_(std::move(socketPath)), server_(new QLocalServer(this)) {
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server_, &QLocalServer::newConnection, this, &CallbackServer::accept);
}

CallbackServer::~CallbackServer() {
    if (server_->isListening()) server_->close();
}

bool CallbackServer::listen() {
    if (server_->isListening()) return true;
    const auto name = QString::fromStdString(path_);
    // Listening replaces whatever socket file is there, so look for a live
    // host first.
    QLocalSocket probe;
    probe.connectToServer(name);
    if (probe.waitForConnected(500)) {
        error_ = "another running host holds " + path_;
        return false;
    }
    QLocalServer::removeServer(name);
    if (server_->listen(name)) return true;
    error_ = server_->errorString().toStdString();
    return false;
}

bool CallbackServer::isListening() const { return server_->isListening(); }

std::uint64_t CallbackServer::setReceiver(Receiver receiver) {
    receiver_ = std::move(receiver);
    return ++receiverId_;
}

void CallbackServer::clearReceiver(std::uint64_t id) {
    if (id == receiverId_) receiver_ = nullptr;
}

void CallbackServer::accept() {
    while (auto* socket = server_->nextPendingConnection()) {
        if (!peerIsThisUser(*socket)) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readFrom(socket); });
        QTimer::singleShot(kConnectionLimitMs, socket, [socket] { socket->abort(); });
    }
}

void CallbackServer::readFrom(QLocalSocket* socket) {
    if (!socket->canReadLine()) {
        if (socket->bytesAvailable() > kMaxUrlBytes) socket->abort();
        return;
    }
    auto line = socket->readLine(kMaxUrlBytes + 1);
    if (!line.endsWith('\n')) {
        socket->abort();
        return;
    }
    line.chop(1);
    const bool showWindow = line == kShowWindow;
    if (showWindow) Q_EMIT showWindowRequested();
    const bool taken = showWindow || (receiver_ && receiver_(line.toStdString()));
    socket->write(taken ? kAccepted : kDropped);
    socket->disconnectFromServer();
}

namespace {

ForwardResult sendLine(const std::string& line, const std::string& socketPath, std::chrono::milliseconds limit) {
    const int ms = static_cast<int>(limit.count());
    QLocalSocket socket;
    socket.connectToServer(QString::fromStdString(socketPath));
    if (!socket.waitForConnected(ms)) return ForwardResult::noHost;
    socket.write(QByteArray::fromStdString(line) + '\n');
    if (!socket.waitForBytesWritten(ms)) return ForwardResult::noHost;
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(ms)) return ForwardResult::noHost;
    }
    return socket.readLine() == kAccepted ? ForwardResult::accepted : ForwardResult::dropped;
}

}  // namespace

ForwardResult forwardCallback(const std::string& url, const std::string& socketPath,
                              std::chrono::milliseconds limit) {
    if (url.find_first_of("\r\n") != std::string::npos) return ForwardResult::dropped;
    return sendLine(url, socketPath, limit);
}

ForwardResult askHostToShowWindow(const std::string& socketPath, std::chrono::milliseconds limit) {
    return sendLine(kShowWindow, socketPath, limit);
}

}  // namespace korvalinth::websession

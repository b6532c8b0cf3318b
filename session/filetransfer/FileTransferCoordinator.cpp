/*
 * Connects the file channel, the transfer state and the UI. Entry points wrap their work in a
 * lambda for `queue` and return, so transfer state is touched in the queued work and not in the
 * caller. Incoming text is decoded and dispatched by its type, and handlers change the state and
 * then publish a full snapshot to the main thread. The sink and the hash cancellations are also
 * used outside that flow and have locks of their own, while incoming bytes are counted by an
 * atomic that bounds the backlog.
 */
#include "session/filetransfer/FileTransferCoordinator.h"

#include "session/filetransfer/FileTransferShared.h"

#include "core/json/JsonRecord.h"

#include "platform/runtime/MainExecutor.h"
#include "platform/runtime/Serial.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <system_error>

namespace korvalinth::session {

using namespace transfer_detail;

namespace {

// Used for log lines: the names send and receive give ["send", "receive"], and an empty list gives
// [].
std::string listText(const std::vector<std::string>& names) {
    std::string text = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += ", ";
        text += "\"" + names[i] + "\"";
    }
    return text + "]";
}

}  // namespace

// True for any id once `stopping` is set, which the destructor does; before that, only for ids
// added and not yet removed.
bool FileTransferCoordinator::HashCancellation::isCancelled(const std::string& id) {
    std::lock_guard lock(hashCancelLock);
    return stopping || cancelledHashIds.contains(id);
}

void FileTransferCoordinator::HashCancellation::add(const std::string& id) {
    std::lock_guard lock(hashCancelLock);
    cancelledHashIds.insert(id);
}

void FileTransferCoordinator::HashCancellation::remove(const std::string& id) {
    std::lock_guard lock(hashCancelLock);
    cancelledHashIds.erase(id);
}

std::shared_ptr<FileTransferCoordinator> FileTransferCoordinator::create(asio::any_io_executor pool,
                                                                         FileTransferState& uiState,
                                                                         DownloadsFolder downloads) {
    // The object must be owned by a shared_ptr, because endTransfers calls shared_from_this.
    // make_shared needs a reachable constructor, and the Passkey argument restricts who can call
    // it.
    return std::make_shared<FileTransferCoordinator>(Passkey{}, std::move(pool), uiState, std::move(downloads));
}

FileTransferCoordinator::FileTransferCoordinator(Passkey, asio::any_io_executor pool, FileTransferState& uiState,
                                                 DownloadsFolder downloads)
    : uiState_(&uiState), downloads_(std::move(downloads)), ioQueue_(asio::make_strand(pool)) {}

FileTransferCoordinator::~FileTransferCoordinator() { hashCancellation_->stopping = true; }

// Hands out shared ownership, so the caller can send after the lock is released and the sink stays
// alive even if it is replaced or cleared meanwhile.
std::shared_ptr<const webrtc::DataChannelSink> FileTransferCoordinator::currentSink() {
    std::lock_guard lock(senderLock_);
    return sink_;
}

// ---- entry points ----

void FileTransferCoordinator::reset() {
    {
        // The sink goes at once, ahead of the queued reset, so work already waiting in the queue
        // finds no sink and sends nothing to the old channel.
        std::lock_guard lock(senderLock_);
        sink_.reset();
    }
    queue([](FileTransferCoordinator& self) { self.resetState(); });
}

awaitable<void> FileTransferCoordinator::endTransfers() {
    {
        std::lock_guard lock(senderLock_);
        sink_.reset();
    }
    // `self` keeps the coordinator alive until the reset has run.
    auto end = [self = shared_from_this()]() -> awaitable<void> {
        self->resetState();
        co_return;
    };
    // Unlike `reset`, this resumes the caller after the state has been cleared, so whoever awaits
    // it can rely on the files being closed.
    co_await runtime::runOn(ioQueue_, std::move(end));
}

void FileTransferCoordinator::removeStalePartFiles(std::chrono::system_clock::time_point startedAt) {
    queue([startedAt](FileTransferCoordinator& self) {
        const auto downloads = self.downloads_();
        if (!downloads) return;
        const auto removed = TransferFiles::removeStalePartFiles(*downloads / incomingFolderName, startedAt);
        if (!removed.empty()) {
            self.logger_.info("removed part files of an earlier run: " + std::to_string(removed.size()), rtc);
        }
    });
}

void FileTransferCoordinator::setTransferEnabled(bool enabled) {
    // Changes the flag alone. A peer that already had a hello keeps the capabilities named there
    // until the next sendHello.
    queue([enabled](FileTransferCoordinator& self) { self.gateLocalEnabled_ = enabled; });
}

void FileTransferCoordinator::attachSink(webrtc::DataChannelSink sink) {
    {
        std::lock_guard lock(senderLock_);
        // The sink must be in place before sendHello is called, since the queued hello looks it up
        // when it runs and is dropped if there is none.
        sink_ = std::make_shared<const webrtc::DataChannelSink>(std::move(sink));
    }
    sendHello();
}

void FileTransferCoordinator::sendHello() {
    queue([](FileTransferCoordinator& self) {
        // The flag is read when the queued work runs, not when sendHello is called. With transfers
        // disabled the hello still goes out, with an empty list.
        const std::vector<std::string> capabilities =
            self.gateLocalEnabled_ ? std::vector<std::string>{"send", "receive"} : std::vector<std::string>{};
        self.sendControl({
            {"type", "file:hello"},
            {"id", "session"},
            {"endpointRole", "host"},
            {"capabilities", json::write(capabilities)},
            {"maxFileSize", localMaxFileSize},
            {"maxMessageSize", localMaxMessageSize},
        });
        self.logger_.info("file:hello sent (host) caps=" + listText(capabilities), rtc);
    });
}

void FileTransferCoordinator::handleChannelMessage(std::string bytes, bool isBinary) {
    const auto size = bytes.size();
    // fetch_add returns the old total, so adding `size` gives the new one. Reserving before
    // checking keeps simultaneous callers from passing on the same free space. If the limit were
    // 100 with 90 queued, a 20-byte message would reach 110, be dropped and bring the count back
    // to 90.
    if (queuedIncomingBytes_.fetch_add(size) + size > incomingQueueLimit) {
        queuedIncomingBytes_.fetch_sub(size);
        // A burst of dropped messages queues one overflow notice. The flag is cleared before the
        // handling, so a drop during it can queue another.
        if (!incomingOverflowQueued_.exchange(true)) {
            queue([](FileTransferCoordinator& self) {
                self.incomingOverflowQueued_ = false;
                self.handleIncomingOverflow();
            });
        }
        return;
    }
    queue([bytes = std::move(bytes), isBinary](FileTransferCoordinator& self) {
        if (isBinary) {
            self.handleChunk(bytes);
        } else {
            self.dispatchText(bytes);
        }
        // Given back after the handling, so a message counts toward the limit while it is being
        // processed. The captured bytes are const, so this is the size that was reserved.
        self.queuedIncomingBytes_.fetch_sub(bytes.size());
    });
}

void FileTransferCoordinator::sendFile(fs::path location) {
    queue([location = std::move(location)](FileTransferCoordinator& self) { self.startSend(location); });
}

void FileTransferCoordinator::acceptPendingOffer() {
    queue([](FileTransferCoordinator& self) { self.acceptPending(); });
}

void FileTransferCoordinator::rejectPendingOffer() {
    queue([](FileTransferCoordinator& self) { self.rejectPending("user_rejected"); });
}

void FileTransferCoordinator::cancelActiveTransfer() {
    queue([](FileTransferCoordinator& self) { self.cancelActive(); });
}

// ---- protocol core ----

void FileTransferCoordinator::dispatchText(const std::string& bytes) {
    if (!coding::isValidUtf8(bytes)) return;
    auto message = coding::decodeControl(bytes);
    if (!message) return;
    using Handler = void (FileTransferCoordinator::*)(const Message&);
    // "file:progress" is read by nobody.
    static const std::map<std::string_view, Handler> handlers{
        {"file:hello", &FileTransferCoordinator::handlePeerHello},
        {"file:offer", &FileTransferCoordinator::handleOffer},
        {"file:accept", &FileTransferCoordinator::handleAccept},
        {"file:complete", &FileTransferCoordinator::handleComplete},
        {"file:reject", &FileTransferCoordinator::handleReject},
        {"file:cancel", &FileTransferCoordinator::handleCancel},
        {"file:error", &FileTransferCoordinator::handleError},
    };
    // decodeControl has already made sure that "type" is present and a string, so neither access
    // can fail. A known type without a handler is ignored.
    if (auto found = handlers.find(std::string_view(message->at("type").get_string())); found != handlers.end()) {
        (this->*found->second)(*message);
    }
}

bool FileTransferCoordinator::sendOnChannel(const std::string& bytes, bool isBinary) {
    auto sink = currentSink();
    // No sink counts as success: the session is over, and false is kept for a channel that refused
    // the bytes.
    return !sink || sink->send(bytes, isBinary);
}

bool FileTransferCoordinator::sendControl(Message fields) {
    std::string type = "?";
    // Read before `fields` is moved into the encoder, as the warning below still needs it.
    if (const auto* found = fields.if_contains("type"); found && found->is_string()) type = found->get_string();
    auto text = coding::encodeControl(std::move(fields));
    if (!text) {
        logger_.warning("file control encode failed: " + type, rtc);
        // The message is dropped with a warning. False would tell the caller that the channel
        // refused it, which did not happen.
        return true;
    }
    return sendOnChannel(*text, false);
}

void FileTransferCoordinator::sendTypedMessage(const std::string& id, const std::string& value, const char* type,
                                               const char* key) {
    sendControl({{"type", type}, {"id", id}, {key, value}});
}

void FileTransferCoordinator::publishUI() {
    ++uiSeq_;
    // A complete copy goes to the main thread, which therefore never reads these fields while
    // queued work changes them. Each snapshot carries a higher number than the one before.
    FileTransferState::Snapshot snapshot{uiSeq_, uiPendingOffer_, uiReceiveProgress_, uiSendProgress_, uiStatusText_};
    runtime::postToMainThread([state = uiState_, snapshot = std::move(snapshot)] {
        if (state) state->apply(snapshot);
    });
}

// Leaves the status text alone and publishes nothing; callers set the text they want and then call
// publishUI.
void FileTransferCoordinator::clearTransferUI() {
    uiPendingOffer_.reset();
    uiReceiveProgress_.reset();
    uiSendProgress_.reset();
}

void FileTransferCoordinator::abortReceive() {
    if (!active_) return;
    // Closed before the removal, because some platforms refuse to delete an open file. A failed
    // removal is ignored, and the receive ends either way.
    active_->handle.close();
    std::error_code ignored;
    fs::remove(active_->partURL, ignored);
    active_.reset();
}

void FileTransferCoordinator::abortSend() {
    if (!sending_) return;
    // Hashing is told to stop through the shared set of ids, and this must come before sending_ is
    // cleared, as the id is read from it.
    if (sending_->hashing) hashCancellation_->add(sending_->id);
    sending_->readHandle.close();
    sending_.reset();
}

// Ends both directions without telling the peer, then forgets what its hello announced. The local
// permission flag is kept, so it still holds for the next session. Publishing comes last so that
// the UI gets one snapshot of the cleared state.
void FileTransferCoordinator::resetState() {
    abortReceive();
    abortSend();
    pendingReceive_.reset();
    peerLines_.reset();
    peerHelloReceived_ = false;
    peerCapabilities_.clear();
    peerMaxMessageSize_ = 0;
    peerMaxFileSize_ = 0;
    clearTransferUI();
    uiStatusText_.reset();
    publishUI();
}

void FileTransferCoordinator::handlePeerHello(const Message& message) {
    peerHelloReceived_ = true;
    // A repeated hello replaces the earlier one instead of adding to it. If the capabilities are
    // missing or not a list of strings, the set stays empty; a size limit that cannot be read
    // becomes 0.
    peerCapabilities_.clear();
    if (auto capabilities = json::read<std::vector<std::string>>(
            message.contains("capabilities") ? message.at("capabilities") : bj::value())) {
        peerCapabilities_.insert(capabilities->begin(), capabilities->end());
    }
    peerMaxMessageSize_ = readTruncatedInteger(message, "maxMessageSize").value_or(0);
    peerMaxFileSize_ = readTruncatedInteger(message, "maxFileSize").value_or(0);
    logger_.info("file:hello received caps=" +
                     runtime::logText(listText({peerCapabilities_.begin(), peerCapabilities_.end()})) +
                     " maxMsg=" + std::to_string(peerMaxMessageSize_),
                 rtc);
}

// Ends at most one transfer, trying the pending offer, then the receive, then the send, and
// reports which it was. A pending offer has only its own UI entry cleared, so a running transfer's
// progress stays visible. The caller sets the status text and publishes.
FileTransferCoordinator::Ended FileTransferCoordinator::endTransferWithId(const Message& message) {
    const auto id = readText(message, "id");
    if (pendingReceive_ && pendingReceive_->id == id) {
        pendingReceive_.reset();
        uiPendingOffer_.reset();
        return Ended::pendingOffer;
    }
    if (active_ && active_->id == id) {
        abortReceive();
        clearTransferUI();
        return Ended::receive;
    }
    if (sending_ && sending_->id == id) {
        abortSend();
        clearTransferUI();
        return Ended::send;
    }
    return Ended::nothing;
}

void FileTransferCoordinator::handleCancel(const Message& message) {
    switch (endTransferWithId(message)) {
        // An id that matches nothing, such as that of a transfer already finished, leaves the UI
        // untouched and publishes nothing.
        case Ended::nothing:
            return;
        case Ended::pendingOffer:
            logger_.info("file:cancel (pending offer), clearing", rtc);
            uiStatusText_ = "Incoming file cancelled by sender";
            break;
        case Ended::receive:
            logger_.info("file:cancel (receive), aborting", rtc);
            uiStatusText_ = "Transfer cancelled by peer";
            break;
        case Ended::send:
            logger_.info("file:cancel (send), aborting", rtc);
            uiStatusText_ = "Transfer cancelled by peer";
            break;
    }
    publishUI();
}

void FileTransferCoordinator::handleError(const Message& message) {
    switch (endTransferWithId(message)) {
        case Ended::nothing:
            return;
        case Ended::pendingOffer:
            logger_.warning("file:error (pending offer), clearing", rtc);
            break;
        case Ended::receive:
            logger_.warning("file:error (receive), aborting", rtc);
            break;
        case Ended::send:
            logger_.warning("file:error (send), aborting", rtc);
            break;
    }
    // Shared by the three cases: the user sees the same text, and the log line tells which
    // transfer it was.
    uiStatusText_ = "Transfer failed";
    publishUI();
}

}  // namespace korvalinth::session

/*
 * Sends one local file to the controller, from the first checks to the final answer. The file is
 * hashed on the hash queue, and the result returns to the I/O queue, where the offer is sent. An
 * accept sets the chunk size and starts the pump, which sends one chunk per queued step and pauses
 * while the channel is too full. The phase is read from sending_: hashing is true before the
 * offer, and chunkSize stays 0 until the accept. The send remains in place after the last chunk
 * until the controller answers or it is ended otherwise.
 */
#include "session/filetransfer/FileTransferCoordinator.h"

#include "session/filetransfer/FileTransferShared.h"

#include "platform/runtime/MainExecutor.h"

#include <QUuid>

#include <system_error>

namespace korvalinth::session {

using namespace transfer_detail;

namespace {

// Lower case without braces, so the id is plain ASCII and compares predictably when two offers
// collide.
std::string newTransferId() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower().toStdString(); }

}  // namespace

// ---- sending ----

void FileTransferCoordinator::startSend(const fs::path& location) {
    // An offer still waiting for the user also blocks a send, as both directions share one slot.
    if (active_ || sending_ || pendingReceive_) {
        logger_.warning("file send ignored: busy", rtc);
        return;
    }
    if (!gateLocalEnabled_) {
        logger_.warning("file send ignored: gate not allowed (disabled)", rtc);
        uiStatusText_ = "File transfer is turned off";
        publishUI();
        return;
    }
    // Without the controller's hello its capabilities and message limit are unknown, so no send
    // can start.
    if (!peerHelloReceived_ || !peerCapabilities_.contains("receive") ||
        peerMaxMessageSize_ < minPeerMaxMessageSize) {
        logger_.warning("file send ignored: peer not ready to receive", rtc);
        return;
    }
    std::error_code error;
    const auto fileSize = fs::file_size(location, error);
    // A failed size query becomes -1 and is caught by the range test below. Capping at INT64_MAX
    // keeps a huge size from turning negative in the cast.
    const std::int64_t size = error ? -1 : static_cast<std::int64_t>(std::min<std::uintmax_t>(fileSize, INT64_MAX));
    if (size < 1 || size > localMaxFileSize) {
        logger_.warning("file send ignored: size " + std::to_string(size) + " out of range", rtc);
        return;
    }
    // A peer limit below 1 is treated as no limit.
    if (peerMaxFileSize_ >= 1 && peerMaxFileSize_ < size) {
        logger_.warning("file send ignored: exceeds peer maxFileSize " + std::to_string(peerMaxFileSize_), rtc);
        return;
    }
    // This handle is kept for the chunks. hashFile opens its own, so hashing does not move this
    // one's read position.
    auto handle = TransferFiles::openForReading(location);
    if (!handle) {
        logger_.warning("file send: open failed", rtc);
        return;
    }
    // Filling sending_ now reserves the slot while hashing runs, so other sends and incoming
    // offers see the coordinator as busy.
    sending_.emplace();
    sending_->id = newTransferId();
    sending_->url = location;
    sending_->name = coding::toValidUtf8(location.filename().string());
    sending_->size = size;
    sending_->readHandle = std::move(handle);
    const auto id = sending_->id;
    const auto& name = sending_->name;
    uiSendProgress_ = Progress{0, size};
    uiStatusText_ = "Preparing " + name + ellipsis;
    publishUI();
    logger_.info("file send preparing (hashing) id=" + id + " size=" + std::to_string(size) + " name=" + name, rtc);
    // The task gets copies and a weak pointer, never sending_ itself, because it runs on another
    // thread. The result is posted back to the I/O queue, and is discarded if the coordinator has
    // gone by then.
    hashQueue_.submit([location, id, size, cancellation = hashCancellation_, io = ioQueue_,
                       weak = weak_from_this()] {
        auto checksum = hashFile(location, id, *cancellation);
        asio::post(io, [weak, id, size, checksum = std::move(checksum)]() mutable {
            if (auto self = weak.lock()) self->finishHashing(id, size, std::move(checksum));
        });
    });
}

// Returns nullopt for a read failure and for a cancellation alike. finishHashing tells them apart
// by whether the send with this id still exists.
std::optional<std::string> FileTransferCoordinator::hashFile(const fs::path& location, const std::string& id,
                                                             HashCancellation& cancellation) {
    auto handle = TransferFiles::openForReading(location);
    if (!handle) return std::nullopt;
    Sha256 hasher;
    for (;;) {
        // Checked before each block, so a cancelled hash stops after at most one more block of
        // 262144 bytes.
        if (cancellation.isCancelled(id)) return std::nullopt;
        auto block = handle.readUpTo(hashBlock);
        if (!block) return std::nullopt;
        // An empty block is the end of the file; a read error is nullopt.
        if (block->empty()) break;
        hasher.update(*block);
    }
    return Sha256::hexDigest(hasher.finish());
}

void FileTransferCoordinator::finishHashing(const std::string& id, std::int64_t size,
                                            std::optional<std::string> checksum) {
    // Removed before the early return, so ids of cancelled sends do not pile up in the set.
    hashCancellation_->remove(id);
    // The send may have been cancelled, or replaced by a newer one, while the hash was running; a
    // late result must not touch it.
    if (!sending_ || sending_->id != id || !sending_->hashing) return;
    const auto name = sending_->name;
    if (!checksum) {
        sending_->readHandle.close();
        sending_.reset();
        logger_.warning("file send: hash failed id=" + id, rtc);
        clearTransferUI();
        uiStatusText_ = "Could not read file";
        publishUI();
        return;
    }
    // Cleared before the offer goes out: from here on a cancel must be told to the controller, and
    // an incoming offer counts as glare.
    sending_->hashing = false;
    if (!sendControl({{"type", "file:offer"}, {"id", id}, {"name", name}, {"size", size}, {"sha256", *checksum}})) {
        failRefusedSend("offer");
        return;
    }
    logger_.info("file:offer sent id=" + id + " size=" + std::to_string(size) + " name=" + name, rtc);
    uiStatusText_ = "Offering " + name + ellipsis;
    publishUI();
}

void FileTransferCoordinator::handleAccept(const Message& message) {
    if (!sending_ || sending_->hashing) return;
    // A message without an id compares unequal as well and is ignored.
    if (readText(message, "id") != sending_->id) return;
    const auto chunkSize = readTruncatedInteger(message, "chunkSize");
    // Zero has to be refused here because a chunkSize of 0 marks a send that is not yet accepted.
    if (!chunkSize || *chunkSize < 1 || *chunkSize > static_cast<std::int64_t>(coding::maxChunkPayloadBytes) ||
        peerMaxMessageSize_ < minPeerMaxMessageSize) {
        failSend("protocol_error");
        return;
    }
    sending_->chunkSize = *chunkSize;
    logger_.info("file:accept received, sending chunks chunkSize=" + std::to_string(*chunkSize), rtc);
    uiStatusText_ = "Sending " + sending_->name + ellipsis;
    publishUI();
    pumpChunks(sending_->id);
}

// Needs a current send. The id is read for the message before abortSend, and callers must leave
// sending_ alone afterwards.
void FileTransferCoordinator::failSend(const char* code) {
    sendTypedMessage(sending_->id, code, "file:error", "code");
    abortSend();
    clearTransferUI();
    uiStatusText_ = "Transfer failed";
    publishUI();
}

// A channel that refuses one message will not take the next: the send ends
// as a failed write would, instead of waiting for an answer that cannot come.
void FileTransferCoordinator::failRefusedSend(const std::string& what) {
    logger_.warning("file send failed: the channel refused the " + what + " id=" + sending_->id, rtc);
    failSend("io_error");
}

void FileTransferCoordinator::pumpChunks(std::string id) {
    // A pump item of an earlier send that ended must not act on a newer one.
    if (!sending_ || sending_->id != id || sending_->chunkSize == 0) return;
    auto sink = currentSink();
    // Two separate limits apply: bytes buffered for sending wait 20 ms, bytes sent but
    // unacknowledged wait 1 ms. Either way the pump gives up the queue and starts again from the
    // top.
    if (sink && sink->bufferedAmount() > backpressureHighBytes) {
        resumePumpAfter(backpressurePause, std::move(id));
        return;
    }
    // The sink may come without this callback, so it is tested before it is called.
    if (sink && sink->unacknowledgedBytes && sink->unacknowledgedBytes() > unacknowledgedHighBytes) {
        resumePumpAfter(unacknowledgedPause, std::move(id));
        return;
    }
    // Everything is sent. The send is not finished here: handleComplete does that when the
    // controller confirms.
    if (sending_->offset >= sending_->size) return;
    // The last chunk is shorter. For 150000 bytes in chunks of 65536 the sizes are 65536, 65536
    // and 18928.
    const auto want = std::min(sending_->size - sending_->offset, sending_->chunkSize);
    auto bytes = sending_->readHandle.readUpTo(static_cast<std::size_t>(want));
    // Reading nothing before the announced size is reached means the file has become shorter, so
    // the promised bytes cannot be delivered.
    if (!bytes || bytes->empty()) {
        failSend("io_error");
        return;
    }
    auto frame = coding::encodeChunk(sending_->id, sending_->seq, sending_->offset, *bytes);
    if (!frame) {
        failSend("protocol_error");
        return;
    }
    if (!sendOnChannel(*frame, true)) {
        failRefusedSend("chunk seq=" + std::to_string(sending_->seq));
        return;
    }
    // Advances by what was really read, so a short read only makes a smaller chunk and the next
    // offset still fits.
    sending_->offset += static_cast<std::int64_t>(bytes->size());
    sending_->seq += 1;
    if (sending_->offset == sending_->size || sending_->offset - sending_->lastProgressAt >= progressInterval) {
        sending_->lastProgressAt = sending_->offset;
        uiSendProgress_ = Progress{sending_->offset, sending_->size};
        publishUI();
    }
    // Queued instead of looped, so cancels and incoming messages get their turn between chunks.
    // After the last chunk this runs once more and stops at the offset test.
    queue([id](FileTransferCoordinator& self) { self.pumpChunks(id); });
}

void FileTransferCoordinator::resumePumpAfter(std::chrono::milliseconds pause, std::string id) {
    auto timer = std::make_shared<asio::steady_timer>(ioQueue_, pause);
    // The handler holds the timer, which would otherwise be destroyed on return and cancel the
    // wait. It runs on ioQueue_, the timer's executor, and the weak pointer lets the coordinator
    // go during the pause.
    timer->async_wait([timer, id = std::move(id), weak = weak_from_this()](const boost::system::error_code& error) {
        if (error) return;
        if (auto self = weak.lock()) self->pumpChunks(id);
    });
}

void FileTransferCoordinator::handleComplete(const Message& message) {
    if (!sending_ || readText(message, "id") != sending_->id) return;
    // The name is copied because the status text needs it after sending_ is gone.
    const auto id = sending_->id;
    const auto name = sending_->name;
    sending_->readHandle.close();
    sending_.reset();
    logger_.info("file send complete id=" + id, rtc);
    uiSendProgress_.reset();
    uiStatusText_ = "Sent " + name;
    publishUI();
}

void FileTransferCoordinator::handleReject(const Message& message) {
    if (!sending_ || readText(message, "id") != sending_->id) return;
    // A missing reason is shown as "?", while a busy controller gives "File declined (busy)".
    const auto reason = readText(message, "reason").value_or("?");
    logger_.warning("file send rejected reason=" + runtime::logText(reason), rtc);
    abortSend();
    clearTransferUI();
    uiStatusText_ = "File declined (" + reason + ")";
    publishUI();
}

}  // namespace korvalinth::session

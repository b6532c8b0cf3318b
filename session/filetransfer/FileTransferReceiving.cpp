/*
 * Takes an incoming file from offer to saved download, and also ends transfers for the user in
 * either direction. An offer that passes the checks waits in pendingReceive_, and acceptance turns
 * it into active_ with an open part file. Chunks are then written and hashed strictly in order
 * until the announced size is reached, when the digest is compared and the part file moved to a
 * free name. At most one of pendingReceive_, active_ and sending_ is meant to be set, so the paths
 * here clear the old state before new state is set up.
 */
#include "session/filetransfer/FileTransferCoordinator.h"

#include "session/filetransfer/FileTransferShared.h"

#include "platform/runtime/MainExecutor.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <system_error>

namespace korvalinth::session {

using namespace transfer_detail;

namespace {

// Both letter cases pass here, which is why the digest is later compared with equalIgnoringCase.
bool isHexChecksum(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// The casts matter: std::tolower is undefined for negative values other than EOF, which a plain
// char may hold.
bool equalIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Orders two ids by their code points after canonical composition, so that
// canonically equivalent ids compare equal. UTF-8 byte order is code point order.
int compareIds(std::string_view a, std::string_view b) {
    // Looked up once, on first use. If ICU cannot supply it the pointer stays null and ids are
    // compared as raw bytes.
    static const icu::Normalizer2* const nfc = [] {
        UErrorCode status = U_ZERO_ERROR;
        const auto* instance = icu::Normalizer2::getNFCInstance(status);
        return U_SUCCESS(status) ? instance : nullptr;
    }();
    auto normalized = [](std::string_view text) {
        UErrorCode status = U_ZERO_ERROR;
        if (nfc == nullptr) return std::string(text);
        icu::UnicodeString composed =
            nfc->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size())), status);
        std::string out;
        composed.toUTF8String(out);
        // A failed normalization falls back to the original text, so a comparison always yields an
        // order.
        return U_SUCCESS(status) ? out : std::string(text);
    };
    return normalized(a).compare(normalized(b));
}

}  // namespace

// ---- receiving ----

void FileTransferCoordinator::handleOffer(const Message& message) {
    const auto id = readText(message, "id");
    const auto size = readTruncatedInteger(message, "size");
    const auto sha256 = readText(message, "sha256");
    const auto name = readText(message, "name");
    // A malformed offer gets no reply, only a log line that peerLines_ may hold back.
    if (!id || !size || !sha256 || !name) {
        if (auto line = peerLines_.admit("offer malformed", "file:offer malformed")) logger_.warning(*line, rtc);
        return;
    }
    // Checked before the glare handling below, so an offer refused here leaves a local send
    // untouched.
    if (!gateLocalEnabled_) {
        sendTypedMessage(*id, "disabled", "file:reject", "reason");
        if (auto line = peerLines_.admit("offer gated", "file:offer rejected by gate id=" + runtime::logText(*id) +
                                                            " reason=disabled"))
            logger_.info(*line, rtc);
        return;
    }
    // Glare: both sides have offered a file and neither is accepted yet. A chunkSize of 0 means no
    // accept has arrived, and hashing being false means the local offer has gone out. A send that
    // is still hashing was never announced, so the incoming offer falls through to the busy reply
    // instead.
    if (sending_ && sending_->chunkSize == 0 && !sending_->hashing) {
        const auto localId = sending_->id;
        // The lower id wins. With local "a1" and incoming "b2" the order is negative and the
        // incoming offer is rejected; with the ids swapped the local offer is cancelled. Equal ids
        // give no winner, so both offers are dropped.
        const int order = compareIds(localId, *id);
        if (order == 0) {
            sendTypedMessage(*id, "protocol_error", "file:error", "code");
            abortSend();
            clearTransferUI();
            uiStatusText_.reset();
            publishUI();
            logger_.warning("glare collision id=" + runtime::logText(*id) + ", both discarded", rtc);
            return;
        }
        if (order < 0) {
            sendTypedMessage(*id, "superseded", "file:reject", "reason");
            logger_.info("glare resolved: local wins, incoming " + runtime::logText(*id) + " superseded", rtc);
            return;
        }
        // The local offer is withdrawn and its state cleared first; the incoming offer then has to
        // pass the checks below like any other.
        sendControl({{"type", "file:cancel"}, {"id", localId}, {"reason", "superseded"}});
        abortSend();
        clearTransferUI();
        uiStatusText_.reset();
        publishUI();
        logger_.info("glare resolved: incoming " + runtime::logText(*id) + " wins, cancelled local " + localId, rtc);
    }
    if (active_ || sending_ || pendingReceive_) {
        sendTypedMessage(*id, "busy", "file:reject", "reason");
        return;
    }
    // An empty file is refused too, with the same reason as one above 536870912 bytes. Later code
    // relies on size being at least 1.
    if (*size < 1 || *size > localMaxFileSize) {
        sendTypedMessage(*id, "too_large", "file:reject", "reason");
        return;
    }
    if (!isHexChecksum(*sha256)) {
        sendTypedMessage(*id, "protocol_error", "file:error", "code");
        return;
    }
    // Nothing touches the disk until the user accepts. The sanitized name is for the file system,
    // the raw one only for text shown to the user.
    pendingReceive_ = PendingReceive{*id, coding::sanitizeFileName(*name), *name, *size, *sha256};
    logger_.info("file:offer pending user confirmation id=" + runtime::logText(*id) + " size=" + std::to_string(*size) +
                     " name=" + runtime::logText(pendingReceive_->safeName),
                 rtc);
    uiPendingOffer_ = PendingOffer{*id, coding::displayName(*name), *size};
    uiStatusText_.reset();
    publishUI();
}

// Gives nullopt when there is no downloads folder or the subfolder cannot be created. A folder
// that already exists is not an error.
std::optional<fs::path> FileTransferCoordinator::downloadFolder() {
    auto downloads = downloads_();
    if (!downloads) return std::nullopt;
    auto folder = *downloads / incomingFolderName;
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) {
        logger_.warning("create receive dir failed: " + error.message(), rtc);
        return std::nullopt;
    }
    return folder;
}

void FileTransferCoordinator::acceptPending() {
    if (!pendingReceive_) return;
    // The offer is taken out before anything can fail, so the error returns below leave nothing
    // waiting and a later offer is not answered with busy.
    auto offer = std::move(*pendingReceive_);
    pendingReceive_.reset();
    const auto folder = downloadFolder();
    if (!folder) {
        sendTypedMessage(offer.id, "io_error", "file:error", "code");
        uiPendingOffer_.reset();
        uiStatusText_ = "Could not prepare download folder";
        publishUI();
        return;
    }
    // The part file sits in the folder where the finished file will go, and finishReceive uses its
    // parent path as the target.
    auto partURL = *folder / TransferFiles::partFileName(offer.safeName, offer.id);
    auto handle = TransferFiles::createPartFile(partURL);
    if (!handle) {
        sendTypedMessage(offer.id, "io_error", "file:error", "code");
        uiPendingOffer_.reset();
        uiStatusText_ = "Could not open file for writing";
        publishUI();
        return;
    }
    // The counters start at zero, so the first chunk must carry seq 0 and offset 0. The handle
    // must be in place before file:accept goes out, since chunks may follow it.
    active_.emplace();
    active_->id = offer.id;
    active_->safeName = offer.safeName;
    active_->size = offer.size;
    active_->expectedSha256 = offer.expectedSha256;
    active_->partURL = std::move(partURL);
    active_->handle = std::move(handle);
    logger_.info("file:offer accepted by user id=" + runtime::logText(offer.id) +
                     " name=" + runtime::logText(offer.safeName),
                 rtc);
    // The chunk size is announced here, but handleChunk does not hold the sender to it; it only
    // bounds a chunk by the bytes still missing.
    sendControl({{"type", "file:accept"}, {"id", offer.id}, {"chunkSize", localPreferredChunkSize}});
    uiPendingOffer_.reset();
    uiReceiveProgress_ = Progress{0, offer.size};
    uiStatusText_ = "Receiving " + coding::displayName(offer.rawName) + ellipsis;
    publishUI();
}

void FileTransferCoordinator::rejectPending(const std::string& reason) {
    if (!pendingReceive_) return;
    const auto id = pendingReceive_->id;
    pendingReceive_.reset();
    sendTypedMessage(id, reason, "file:reject", "reason");
    logger_.info("file:offer rejected by user id=" + runtime::logText(id) + " reason=" + reason, rtc);
    uiPendingOffer_.reset();
    uiStatusText_ = "Incoming file declined";
    publishUI();
}

// Covers a waiting offer, a receive and a send, in that order. A waiting offer is declined through
// rejectPending, which sets its own status text, so it returns before the shared cleanup at the
// end.
void FileTransferCoordinator::cancelActive() {
    if (pendingReceive_) {
        rejectPending("user_rejected");
        return;
    }
    if (active_) {
        const auto id = active_->id;
        sendControl({{"type", "file:cancel"}, {"id", id}, {"reason", "user_cancelled"}});
        abortReceive();
        logger_.info("active receive cancelled by user id=" + runtime::logText(id), rtc);
    } else if (sending_) {
        const auto id = sending_->id;
        const bool hashing = sending_->hashing;
        // While hashing runs the offer has not been sent, so the controller knows no such id and
        // there is nothing to cancel on its side.
        if (!hashing) sendControl({{"type", "file:cancel"}, {"id", id}, {"reason", "user_cancelled"}});
        abortSend();
        logger_.info("active send cancelled by user id=" + id + " hashing=" + (hashing ? "true" : "false"), rtc);
    } else {
        return;
    }
    clearTransferUI();
    uiStatusText_ = "Transfer cancelled";
    publishUI();
}

// Needs a running receive, since it reads active_ without a check. The message goes out before
// abortReceive because it needs the id. Callers must return straight afterwards and not use
// active_ again.
void FileTransferCoordinator::failReceive(const char* code, const char* status) {
    sendTypedMessage(active_->id, code, "file:error", "code");
    abortReceive();
    clearTransferUI();
    uiStatusText_ = status;
    publishUI();
}

void FileTransferCoordinator::failReceiveWrite(const std::string& error) {
    logger_.warning("file chunk write failed: " + error, rtc);
    failReceive("io_error", "Transfer failed");
}

// The overflow item is queued, so the receive may already have ended when it runs; then there is
// nothing to fail.
void FileTransferCoordinator::handleIncomingOverflow() {
    if (active_) failReceiveWrite("the disk is too slow: more than 16 MiB of messages wait to be handled");
}

void FileTransferCoordinator::handleChunk(std::string_view frame) {
    // Chunks can still arrive after a receive was cancelled or failed; they are dropped without an
    // answer.
    if (!active_) return;
    auto decoded = coding::decodeChunk(frame);
    if (!decoded) {
        failReceive("protocol_error", "Transfer failed");
        return;
    }
    const auto& [header, payload] = *decoded;
    const auto length = static_cast<std::int64_t>(payload.size());
    // Chunks must arrive without gaps, repeats or overrun. The offset is known to equal received
    // when the length is tested, so the subtraction cannot go negative, and no sum can overflow.
    // Example: for size 100000, after a first chunk of 65536 bytes the next must have seq 1,
    // offset 65536 and at most 34464 bytes.
    if (header.id != active_->id || header.seq != active_->nextSeq || header.offset != active_->received ||
        length > active_->size - header.offset) {
        failReceive("protocol_error", "Transfer failed");
        return;
    }
    if (auto error = active_->handle.writeAll(payload)) {
        failReceiveWrite(*error);
        return;
    }
    // Hashing each payload as it arrives saves reading the file again at the end. It follows the
    // write, so the hash and counters cover only bytes that were written.
    active_->hasher.update(payload);
    active_->received = header.offset + length;
    active_->nextSeq = header.seq + 1;
    const bool done = active_->received == active_->size;
    // Progress goes out once at least 1048576 bytes have come in since the last report, which is
    // every 16th chunk at 65536 bytes, and always for the final chunk.
    if (done || active_->received - active_->lastProgressAt >= progressInterval) {
        sendControl({{"type", "file:progress"},
                     {"id", active_->id},
                     {"receivedBytes", active_->received},
                     {"totalBytes", active_->size}});
        active_->lastProgressAt = active_->received;
        uiReceiveProgress_ = Progress{active_->received, active_->size};
        publishUI();
    }
    if (done) finishReceive();
}

void FileTransferCoordinator::finishReceive() {
    if (!active_) return;
    // The file is closed before it is checked and moved, so nothing more can be written through
    // this handle.
    active_->handle.close();
    const auto digest = Sha256::hexDigest(active_->hasher.finish());
    const auto id = active_->id;
    if (!equalIgnoringCase(digest, active_->expectedSha256)) {
        logger_.warning("file sha256 mismatch id=" + runtime::logText(id), rtc);
        failReceive("checksum_mismatch", "Transfer failed (checksum mismatch)");
        return;
    }
    auto moved = TransferFiles::moveToFreeName(active_->partURL, active_->partURL.parent_path(), active_->safeName);
    if (!moved.savedName) {
        // The bytes are verified: they are kept, for the user to rename.
        const auto keptName = TransferFiles::keepVerifiedPartFile(active_->partURL);
        logger_.warning("file rename failed: " + moved.error + "; the received data is kept as " + runtime::logText(keptName), rtc);
        sendTypedMessage(id, "io_error", "file:error", "code");
        // Dropped directly instead of through failReceive, whose abortReceive is for receives
        // whose data is to be discarded.
        active_.reset();
        clearTransferUI();
        uiStatusText_ = "Transfer failed (received data kept as " + keptName + ")";
        publishUI();
        return;
    }
    const auto& savedName = *moved.savedName;
    logger_.info("file received id=" + runtime::logText(id) + " -> " + runtime::logText(savedName), rtc);
    // Sent only after the checksum matched and the file has its final name, so the controller
    // never sees completion for a file that is not in place. The saved name may differ from the
    // offered one. The message reads active_, so the reset has to come after it.
    sendControl({{"type", "file:complete"},
                 {"id", id},
                 {"receivedBytes", active_->received},
                 {"sha256", digest},
                 {"savedAs", savedName}});
    active_.reset();
    uiReceiveProgress_.reset();
    uiStatusText_ = "Received " + savedName;
    publishUI();
}

}  // namespace korvalinth::session

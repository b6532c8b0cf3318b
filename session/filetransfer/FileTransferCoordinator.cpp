#include "session/filetransfer/FileTransferCoordinator.h"

#include "session/filetransfer/FileMessageCoding.h"

#include "core/json/JsonRecord.h"

#include "platform/runtime/MainExecutor.h"
#include "platform/runtime/Serial.h"

#include <QUuid>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <system_error>

namespace korvalinth::session {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace coding = FileMessageCoding;

namespace {

constexpr auto rtc = AppLogger::Category::rtc;
constexpr const char* ellipsis = "\xE2\x80\xA6";
constexpr const char* incomingFolderName = "Korvalinth Incoming";

std::optional<std::string> readText(const bj::object& message, std::string_view key) {
    const auto* found = message.if_contains(key);
    if (found == nullptr || !found->is_string()) return std::nullopt;
    return std::string(found->get_string());
}

// Any JSON number with its fractional part cut off; values beyond the signed
// 64-bit range saturate, so range checks refuse them without overflow.
std::optional<std::int64_t> readTruncatedInteger(const bj::object& message, std::string_view key) {
    const auto* found = message.if_contains(key);
    if (found == nullptr) return std::nullopt;
    if (found->is_int64()) return found->get_int64();
    if (found->is_uint64()) {
        return static_cast<std::int64_t>(
            std::min<std::uint64_t>(found->get_uint64(), std::numeric_limits<std::int64_t>::max()));
    }
    if (!found->is_double()) return std::nullopt;
    const double value = std::trunc(found->get_double());
    constexpr double bound = 9223372036854775808.0;  // 2^63
    if (std::isnan(value)) return std::nullopt;
    if (value >= bound) return std::numeric_limits<std::int64_t>::max();
    if (value < -bound) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

bool isHexChecksum(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Orders two ids by their code points after canonical composition, so that
// canonically equivalent ids compare equal. UTF-8 byte order is code point order.
int compareIds(std::string_view a, std::string_view b) {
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
        return U_SUCCESS(status) ? out : std::string(text);
    };
    return normalized(a).compare(normalized(b));
}

std::string listText(const std::vector<std::string>& names) {
    std::string text = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += ", ";
        text += "\"" + names[i] + "\"";
    }
    return text + "]";
}

std::string newTransferId() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower().toStdString(); }

}  // namespace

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
    return std::make_shared<FileTransferCoordinator>(Passkey{}, std::move(pool), uiState, std::move(downloads));
}

FileTransferCoordinator::FileTransferCoordinator(Passkey, asio::any_io_executor pool, FileTransferState& uiState,
                                                 DownloadsFolder downloads)
    : uiState_(&uiState), downloads_(std::move(downloads)), ioQueue_(asio::make_strand(pool)) {}

FileTransferCoordinator::~FileTransferCoordinator() { hashCancellation_->stopping = true; }

template <class F>
void FileTransferCoordinator::queue(F work) {
    asio::post(ioQueue_, [weak = weak_from_this(), work = std::move(work)]() mutable {
        if (auto self = weak.lock()) work(*self);
    });
}

std::shared_ptr<const webrtc::DataChannelSink> FileTransferCoordinator::currentSink() {
    std::lock_guard lock(senderLock_);
    return sink_;
}

// ---- entry points ----

void FileTransferCoordinator::reset() {
    {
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
    auto end = [self = shared_from_this()]() -> awaitable<void> {
        self->resetState();
        co_return;
    };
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
    queue([enabled](FileTransferCoordinator& self) { self.gateLocalEnabled_ = enabled; });
}

void FileTransferCoordinator::attachSink(webrtc::DataChannelSink sink) {
    {
        std::lock_guard lock(senderLock_);
        sink_ = std::make_shared<const webrtc::DataChannelSink>(std::move(sink));
    }
    sendHello();
}

void FileTransferCoordinator::sendHello() {
    queue([](FileTransferCoordinator& self) {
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
    if (queuedIncomingBytes_.fetch_add(size) + size > incomingQueueLimit) {
        queuedIncomingBytes_.fetch_sub(size);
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
    if (auto found = handlers.find(std::string_view(message->at("type").get_string())); found != handlers.end()) {
        (this->*found->second)(*message);
    }
}

bool FileTransferCoordinator::sendOnChannel(const std::string& bytes, bool isBinary) {
    auto sink = currentSink();
    return !sink || sink->send(bytes, isBinary);
}

bool FileTransferCoordinator::sendControl(Message fields) {
    std::string type = "?";
    if (const auto* found = fields.if_contains("type"); found && found->is_string()) type = found->get_string();
    auto text = coding::encodeControl(std::move(fields));
    if (!text) {
        logger_.warning("file control encode failed: " + type, rtc);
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
    FileTransferState::Snapshot snapshot{uiSeq_, uiPendingOffer_, uiReceiveProgress_, uiSendProgress_, uiStatusText_};
    runtime::postToMainThread([state = uiState_, snapshot = std::move(snapshot)] {
        if (state) state->apply(snapshot);
    });
}

void FileTransferCoordinator::clearTransferUI() {
    uiPendingOffer_.reset();
    uiReceiveProgress_.reset();
    uiSendProgress_.reset();
}

void FileTransferCoordinator::abortReceive() {
    if (!active_) return;
    active_->handle.close();
    std::error_code ignored;
    fs::remove(active_->partURL, ignored);
    active_.reset();
}

void FileTransferCoordinator::abortSend() {
    if (!sending_) return;
    if (sending_->hashing) hashCancellation_->add(sending_->id);
    sending_->readHandle.close();
    sending_.reset();
}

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
    uiStatusText_ = "Transfer failed";
    publishUI();
}

// ---- receiving ----

void FileTransferCoordinator::handleOffer(const Message& message) {
    const auto id = readText(message, "id");
    const auto size = readTruncatedInteger(message, "size");
    const auto sha256 = readText(message, "sha256");
    const auto name = readText(message, "name");
    if (!id || !size || !sha256 || !name) {
        if (auto line = peerLines_.admit("offer malformed", "file:offer malformed")) logger_.warning(*line, rtc);
        return;
    }
    if (!gateLocalEnabled_) {
        sendTypedMessage(*id, "disabled", "file:reject", "reason");
        if (auto line = peerLines_.admit("offer gated", "file:offer rejected by gate id=" + runtime::logText(*id) +
                                                            " reason=disabled"))
            logger_.info(*line, rtc);
        return;
    }
    if (sending_ && sending_->chunkSize == 0 && !sending_->hashing) {
        const auto localId = sending_->id;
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
    if (*size < 1 || *size > localMaxFileSize) {
        sendTypedMessage(*id, "too_large", "file:reject", "reason");
        return;
    }
    if (!isHexChecksum(*sha256)) {
        sendTypedMessage(*id, "protocol_error", "file:error", "code");
        return;
    }
    pendingReceive_ = PendingReceive{*id, coding::sanitizeFileName(*name), *name, *size, *sha256};
    logger_.info("file:offer pending user confirmation id=" + runtime::logText(*id) + " size=" + std::to_string(*size) +
                     " name=" + runtime::logText(pendingReceive_->safeName),
                 rtc);
    uiPendingOffer_ = PendingOffer{*id, coding::displayName(*name), *size};
    uiStatusText_.reset();
    publishUI();
}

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
    auto partURL = *folder / TransferFiles::partFileName(offer.safeName, offer.id);
    auto handle = TransferFiles::createPartFile(partURL);
    if (!handle) {
        sendTypedMessage(offer.id, "io_error", "file:error", "code");
        uiPendingOffer_.reset();
        uiStatusText_ = "Could not open file for writing";
        publishUI();
        return;
    }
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

void FileTransferCoordinator::handleIncomingOverflow() {
    if (active_) failReceiveWrite("the disk is too slow: more than 16 MiB of messages wait to be handled");
}

void FileTransferCoordinator::handleChunk(std::string_view frame) {
    if (!active_) return;
    auto decoded = coding::decodeChunk(frame);
    if (!decoded) {
        failReceive("protocol_error", "Transfer failed");
        return;
    }
    const auto& [header, payload] = *decoded;
    const auto length = static_cast<std::int64_t>(payload.size());
    if (header.id != active_->id || header.seq != active_->nextSeq || header.offset != active_->received ||
        length > active_->size - header.offset) {
        failReceive("protocol_error", "Transfer failed");
        return;
    }
    if (auto error = active_->handle.writeAll(payload)) {
        failReceiveWrite(*error);
        return;
    }
    active_->hasher.update(payload);
    active_->received = header.offset + length;
    active_->nextSeq = header.seq + 1;
    const bool done = active_->received == active_->size;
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
        active_.reset();
        clearTransferUI();
        uiStatusText_ = "Transfer failed (received data kept as " + keptName + ")";
        publishUI();
        return;
    }
    const auto& savedName = *moved.savedName;
    logger_.info("file received id=" + runtime::logText(id) + " -> " + runtime::logText(savedName), rtc);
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

// ---- sending ----

void FileTransferCoordinator::startSend(const fs::path& location) {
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
    if (!peerHelloReceived_ || !peerCapabilities_.contains("receive") ||
        peerMaxMessageSize_ < minPeerMaxMessageSize) {
        logger_.warning("file send ignored: peer not ready to receive", rtc);
        return;
    }
    std::error_code error;
    const auto fileSize = fs::file_size(location, error);
    const std::int64_t size = error ? -1 : static_cast<std::int64_t>(std::min<std::uintmax_t>(fileSize, INT64_MAX));
    if (size < 1 || size > localMaxFileSize) {
        logger_.warning("file send ignored: size " + std::to_string(size) + " out of range", rtc);
        return;
    }
    if (peerMaxFileSize_ >= 1 && peerMaxFileSize_ < size) {
        logger_.warning("file send ignored: exceeds peer maxFileSize " + std::to_string(peerMaxFileSize_), rtc);
        return;
    }
    auto handle = TransferFiles::openForReading(location);
    if (!handle) {
        logger_.warning("file send: open failed", rtc);
        return;
    }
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
    hashQueue_.submit([location, id, size, cancellation = hashCancellation_, io = ioQueue_,
                       weak = weak_from_this()] {
        auto checksum = hashFile(location, id, *cancellation);
        asio::post(io, [weak, id, size, checksum = std::move(checksum)]() mutable {
            if (auto self = weak.lock()) self->finishHashing(id, size, std::move(checksum));
        });
    });
}

std::optional<std::string> FileTransferCoordinator::hashFile(const fs::path& location, const std::string& id,
                                                             HashCancellation& cancellation) {
    auto handle = TransferFiles::openForReading(location);
    if (!handle) return std::nullopt;
    Sha256 hasher;
    for (;;) {
        if (cancellation.isCancelled(id)) return std::nullopt;
        auto block = handle.readUpTo(hashBlock);
        if (!block) return std::nullopt;
        if (block->empty()) break;
        hasher.update(*block);
    }
    return Sha256::hexDigest(hasher.finish());
}

void FileTransferCoordinator::finishHashing(const std::string& id, std::int64_t size,
                                            std::optional<std::string> checksum) {
    hashCancellation_->remove(id);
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
    if (readText(message, "id") != sending_->id) return;
    const auto chunkSize = readTruncatedInteger(message, "chunkSize");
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
    if (sink && sink->bufferedAmount() > backpressureHighBytes) {
        resumePumpAfter(backpressurePause, std::move(id));
        return;
    }
    if (sink && sink->unacknowledgedBytes && sink->unacknowledgedBytes() > unacknowledgedHighBytes) {
        resumePumpAfter(unacknowledgedPause, std::move(id));
        return;
    }
    if (sending_->offset >= sending_->size) return;
    const auto want = std::min(sending_->size - sending_->offset, sending_->chunkSize);
    auto bytes = sending_->readHandle.readUpTo(static_cast<std::size_t>(want));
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
    sending_->offset += static_cast<std::int64_t>(bytes->size());
    sending_->seq += 1;
    if (sending_->offset == sending_->size || sending_->offset - sending_->lastProgressAt >= progressInterval) {
        sending_->lastProgressAt = sending_->offset;
        uiSendProgress_ = Progress{sending_->offset, sending_->size};
        publishUI();
    }
    queue([id](FileTransferCoordinator& self) { self.pumpChunks(id); });
}

void FileTransferCoordinator::resumePumpAfter(std::chrono::milliseconds pause, std::string id) {
    auto timer = std::make_shared<asio::steady_timer>(ioQueue_, pause);
    timer->async_wait([timer, id = std::move(id), weak = weak_from_this()](const boost::system::error_code& error) {
        if (error) return;
        if (auto self = weak.lock()) self->pumpChunks(id);
    });
}

void FileTransferCoordinator::handleComplete(const Message& message) {
    if (!sending_ || readText(message, "id") != sending_->id) return;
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
    const auto reason = readText(message, "reason").value_or("?");
    logger_.warning("file send rejected reason=" + runtime::logText(reason), rtc);
    abortSend();
    clearTransferUI();
    uiStatusText_ = "File declined (" + reason + ")";
    publishUI();
}

}  // namespace korvalinth::session

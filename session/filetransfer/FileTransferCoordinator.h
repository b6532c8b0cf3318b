#pragma once

#include "core/logging/AppLogger.h"
#include "core/state/FileTransferState.h"
#include "platform/runtime/Asio.h"
#include "platform/runtime/LogText.h"
#include "platform/runtime/WorkerThread.h"
#include "platform/webrtc/DataChannelSink.h"
#include "session/SessionEndpoints.h"
#include "session/filetransfer/Sha256.h"
#include "session/filetransfer/TransferFiles.h"

#include <QPointer>

#include <boost/json/object.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace korvalinth::session {

// The host's endpoint of the file protocol on the "file" data channel: one
// file at a time, either way, each checked by SHA-256; incoming files only
// after the user accepts them. Every entry point returns at once and queues its
// work on the I/O queue, where all transfer state lives; outgoing files are
// hashed on a queue of their own.
class FileTransferCoordinator final : public FileEndpoint, public std::enable_shared_from_this<FileTransferCoordinator> {
    struct Passkey {};

public:
    static constexpr std::int64_t localMaxMessageSize = 262144;
    static constexpr std::int64_t localPreferredChunkSize = 65536;
    static constexpr std::int64_t localMaxFileSize = 536870912;
    static constexpr std::int64_t progressInterval = 1048576;
    static constexpr std::uint64_t backpressureHighBytes = 4194304;
    static constexpr std::size_t hashBlock = 262144;
    static constexpr std::int64_t minPeerMaxMessageSize = 69632;
    static constexpr std::chrono::milliseconds backpressurePause{20};
    // webrtcbin's SCTP association stops taking data once about 600 KB of it
    // wait for the peer's acknowledgement, and a sender it turns away stalls
    // for up to 100 ms, so sending also pauses while more than this is
    // unacknowledged. The peer acknowledges every few packets: the pump looks
    // again soon.
    static constexpr std::uint64_t unacknowledgedHighBytes = 458752;
    static constexpr std::chrono::milliseconds unacknowledgedPause{1};
    // Bytes of messages received but not yet handled (chunks waiting for the
    // disk, and the text messages queued behind them); beyond this messages
    // are dropped and a running receive fails.
    static constexpr std::uint64_t incomingQueueLimit = 16 * 1048576;

    using DownloadsFolder = std::function<std::optional<std::filesystem::path>()>;

    // Created on the main thread, where `uiState` lives.
    static std::shared_ptr<FileTransferCoordinator> create(
        asio::any_io_executor pool, FileTransferState& uiState,
        DownloadsFolder downloads = TransferFiles::xdgDownloadsFolder);
    FileTransferCoordinator(Passkey, asio::any_io_executor pool, FileTransferState& uiState,
                            DownloadsFolder downloads);
    ~FileTransferCoordinator();
    FileTransferCoordinator(const FileTransferCoordinator&) = delete;
    FileTransferCoordinator& operator=(const FileTransferCoordinator&) = delete;

    // Detaches the sink at once, then (queued) ends everything and forgets the
    // controller's hello. Nothing reaches the controller.
    void reset() override;
    void setTransferEnabled(bool enabled) override;
    // Stores the open "file" channel's send handle, then sends the hello.
    void attachSink(webrtc::DataChannelSink sink) override;
    void sendHello();
    void handleChannelMessage(std::string bytes, bool isBinary) override;

    // Ends whatever is waiting or running, as reset does (a part file is
    // deleted, nothing reaches the controller), and resumes once it has ended.
    awaitable<void> endTransfers();
    // Queued: deletes the part files that an earlier run of the host left in
    // the download folder (see TransferFiles::removeStalePartFiles).
    void removeStalePartFiles(std::chrono::system_clock::time_point startedAt);

    void sendFile(std::filesystem::path location);
    void acceptPendingOffer();
    void rejectPendingOffer();
    void cancelActiveTransfer();

    // Message bytes handed in by the channel and not yet handled.
    std::uint64_t queuedIncomingBytes() const noexcept { return queuedIncomingBytes_.load(); }

private:
    struct PendingReceive {
        std::string id;
        std::string safeName;
        std::string rawName;
        std::int64_t size = 0;
        std::string expectedSha256;
    };
    struct ActiveReceive {
        std::string id;
        std::string safeName;
        std::int64_t size = 0;
        std::string expectedSha256;
        std::filesystem::path partURL;
        TransferFiles::FileHandle handle;
        Sha256 hasher;
        std::int64_t received = 0;
        std::int64_t nextSeq = 0;
        std::int64_t lastProgressAt = 0;
    };
    struct ActiveSend {
        std::string id;
        std::filesystem::path url;
        std::string name;  // the last path component, as UTF-8
        std::int64_t size = 0;
        TransferFiles::FileHandle readHandle;
        std::int64_t chunkSize = 0;
        std::int64_t offset = 0;
        std::int64_t seq = 0;
        std::int64_t lastProgressAt = 0;
        bool hashing = true;
    };
    // Ids of outgoing transfers whose hashing must stop; shared with the hash
    // queue, which never holds the coordinator itself.
    struct HashCancellation {
        std::mutex hashCancelLock;
        std::set<std::string> cancelledHashIds;
        std::atomic<bool> stopping = false;
        bool isCancelled(const std::string& id);
        void add(const std::string& id);
        void remove(const std::string& id);
    };
    using Message = boost::json::object;
    using PendingOffer = FileTransferState::PendingOffer;
    using Progress = FileTransferState::Progress;

    // Runs `work` on the coordinator's queue while the coordinator exists.
    template <class F>
    void queue(F work) {
        asio::post(ioQueue_, [weak = weak_from_this(), work = std::move(work)]() mutable {
            if (auto self = weak.lock()) work(*self);
        });
    }
    std::shared_ptr<const webrtc::DataChannelSink> currentSink();

    void dispatchText(const std::string& bytes);
    // False only when an attached sink refused the message; without a sink it
    // is dropped.
    bool sendOnChannel(const std::string& bytes, bool isBinary);
    bool sendControl(Message fields);
    void sendTypedMessage(const std::string& id, const std::string& value, const char* type, const char* key);
    void publishUI();
    void clearTransferUI();
    void abortReceive();
    void abortSend();
    void resetState();

    // Ends the waiting offer, the receive or the send whose id the message
    // carries (looked for in that order), and clears it from the screen copy.
    enum class Ended { nothing, pendingOffer, receive, send };
    Ended endTransferWithId(const Message& message);
    void handlePeerHello(const Message& message);
    void handleCancel(const Message& message);
    void handleError(const Message& message);

    void handleOffer(const Message& message);
    void handleChunk(std::string_view frame);
    void handleIncomingOverflow();
    void failReceive(const char* code, const char* status);
    void failReceiveWrite(const std::string& error);
    void rejectPending(const std::string& reason);
    void acceptPending();
    void cancelActive();
    std::optional<std::filesystem::path> downloadFolder();
    void finishReceive();

    void startSend(const std::filesystem::path& location);
    static std::optional<std::string> hashFile(const std::filesystem::path& location, const std::string& id,
                                               HashCancellation& cancellation);
    void finishHashing(const std::string& id, std::int64_t size, std::optional<std::string> checksum);
    void handleAccept(const Message& message);
    void handleComplete(const Message& message);
    void handleReject(const Message& message);
    void pumpChunks(std::string id);
    void resumePumpAfter(std::chrono::milliseconds pause, std::string id);
    void failSend(const char* code);
    void failRefusedSend(const std::string& what);

    const AppLogger& logger_ = AppLogger::shared();
    QPointer<FileTransferState> uiState_;  // written only on the main thread
    DownloadsFolder downloads_;

    std::mutex senderLock_;
    std::shared_ptr<const webrtc::DataChannelSink> sink_;

    asio::strand<asio::any_io_executor> ioQueue_;
    std::atomic<std::uint64_t> queuedIncomingBytes_ = 0;
    std::atomic<bool> incomingOverflowQueued_ = false;  // one overflow item at a time
    std::shared_ptr<HashCancellation> hashCancellation_ = std::make_shared<HashCancellation>();

    // Everything below is touched only on ioQueue_.
    std::optional<PendingOffer> uiPendingOffer_;
    std::optional<Progress> uiReceiveProgress_;
    std::optional<Progress> uiSendProgress_;
    std::optional<std::string> uiStatusText_;
    std::int64_t uiSeq_ = 0;

    bool peerHelloReceived_ = false;
    std::set<std::string> peerCapabilities_;
    runtime::LogRateLimit peerLines_;  // for this session's controller
    std::int64_t peerMaxMessageSize_ = 0;
    std::int64_t peerMaxFileSize_ = 0;
    bool gateLocalEnabled_ = true;

    std::optional<ActiveReceive> active_;
    std::optional<ActiveSend> sending_;
    std::optional<PendingReceive> pendingReceive_;

    // Last, so that it is joined first on destruction.
    runtime::WorkerThread hashQueue_{"ft.hash"};
};

}  // namespace korvalinth::session

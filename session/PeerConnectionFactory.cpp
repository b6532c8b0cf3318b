/*
 * Builds peer connections through one backend and wraps ICE servers in the configuration they
 * take. The process-wide instance is made on first use, with the WebRTC layer's log lines led into
 * the application log under the rtc category; a caller can also construct a factory over another
 * backend.
 */
#include "session/PeerConnectionFactory.h"

#include "core/logging/AppLogger.h"
#include "platform/webrtc/GstPeerConnection.h"

namespace korvalinth {
namespace {

void logToAppLogger(webrtc::LogLevel level, const std::string& message) {
    auto& logger = AppLogger::shared();
    constexpr auto rtc = AppLogger::Category::rtc;
    switch (level) {
    case webrtc::LogLevel::debug: logger.debug(message, rtc); break;
    case webrtc::LogLevel::info: logger.info(message, rtc); break;
    case webrtc::LogLevel::warning: logger.warning(message, rtc); break;
    case webrtc::LogLevel::error: logger.error(message, rtc); break;
    }
}

}  // namespace

PeerConnectionFactory& PeerConnectionFactory::shared() {
    // The backend's strands run on a pool of their own, which lives as long as
    // the process, like the factory.
    static auto* factory = [] {
        // Set before the backend exists, so whatever it logs while being made is kept too. Neither
        // pool nor factory is deleted, so no destructor runs at exit while the pool's thread still
        // works.
        webrtc::setLogSink(logToAppLogger);
        auto* pool = new asio::thread_pool(1);
        return new PeerConnectionFactory(std::make_shared<webrtc::GstBackend>(pool->get_executor()));
    }();
    return *factory;
}

PeerConnectionFactory::PeerConnectionFactory(std::shared_ptr<webrtc::PeerConnectionBackend> backend)
    : backend_(std::move(backend)) {}

webrtc::RtcConfiguration PeerConnectionFactory::makeConfiguration(const std::vector<webrtc::IceServer>& iceServers) {
    return webrtc::RtcConfiguration{iceServers};
}

std::shared_ptr<webrtc::PeerConnection> PeerConnectionFactory::makePeerConnection(
    const webrtc::RtcConfiguration& configuration) {
    return backend_->create(configuration);
}

}  // namespace korvalinth

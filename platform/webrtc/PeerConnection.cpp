/*
 * Implements the reference counting of VideoFrame, where each copy owns one reference to the same
 * sample, and a process-wide log sink that falls back to stderr for warnings and errors.
 */
#include "platform/webrtc/PeerConnection.h"

#include <gst/gst.h>

#include <iostream>
#include <mutex>

namespace korvalinth::webrtc {

VideoFrame::VideoFrame(GstSample* sample) : sample_(gst_sample_ref(sample)) {}
VideoFrame::VideoFrame(const VideoFrame& other) : sample_(gst_sample_ref(other.sample_)) {}
VideoFrame::~VideoFrame() { gst_sample_unref(sample_); }

namespace {
std::mutex sinkMutex;
LogSink& sinkSlot() {
    static LogSink sink;
    return sink;
}
}  // namespace

void setLogSink(LogSink sink) {
    std::lock_guard lock(sinkMutex);
    sinkSlot() = std::move(sink);
}

void log(LogLevel level, const std::string& message) {
    // The sink is copied under the lock and called outside it, so it may itself log or call
    // setLogSink without deadlock.
    LogSink sink;
    {
        std::lock_guard lock(sinkMutex);
        sink = sinkSlot();
    }
    if (sink) sink(level, message);
    else if (level >= LogLevel::warning) std::cerr << "webrtc: " << message << '\n';
}

}  // namespace korvalinth::webrtc

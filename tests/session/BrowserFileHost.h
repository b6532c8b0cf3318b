#pragma once

// The host's side of the file-transfer tests against the browser controller
// (tests/e2e/file-controller.mjs): a coordinator with download and outgoing
// folders of its own, served on a PeerSession's "file" channel.

#include "FileTransferTestSupport.h"
#include "platform/runtime/Runtime.h"
#include "session/PeerSession.h"
#include "session/filetransfer/FileTransferCoordinator.h"

#include <memory>

namespace korvalinth::testing {

struct BrowserFileHost {
    runtime::Runtime runtime;
    FileTransferState state;
    TempFolder downloads;
    TempFolder outbox;
    std::shared_ptr<session::FileTransferCoordinator> coordinator =
        session::FileTransferCoordinator::create(runtime.pool(), state, [this] { return downloads.path(); });

    fs::path incoming() const { return downloads.path() / "Korvalinth Incoming"; }

    // Wired as the session coordinator wires the file endpoint; every other
    // channel is left alone.
    PeerSession::Callbacks fileChannelCallbacks() const {
        PeerSession::Callbacks callbacks;
        callbacks.onChannelOpened = [coordinator = coordinator](const std::string& label,
                                                                webrtc::DataChannelSink sink) {
            if (label == "file") coordinator->attachSink(std::move(sink));
        };
        callbacks.onChannelData = [coordinator = coordinator](const std::string& label, const std::string& bytes,
                                                              bool isBinary) {
            if (label == "file") coordinator->handleChannelMessage(bytes, isBinary);
        };
        return callbacks;
    }
};

}  // namespace korvalinth::testing

/*
 * Hooks into an agent's pair selection and raises the kernel buffers of the selected socket in
 * both directions. The sizes are read back for the log because the kernel may grant a different
 * size than the one requested.
 */
#include "platform/webrtc/IceSocketBuffers.h"

#include "platform/webrtc/PeerConnection.h"

#include <agent.h>

#include <sys/socket.h>

#include <string>

namespace korvalinth::webrtc {
namespace {

int bufferSize(int fd, int option) {
    int size = 0;
    socklen_t length = sizeof size;
    return getsockopt(fd, SOL_SOCKET, option, &size, &length) == 0 ? size : 0;
}

void onSelectedPair(NiceAgent* agent, guint stream, guint component, NiceCandidate*, NiceCandidate*, gpointer) {
    GSocket* socket = nice_agent_get_selected_socket(agent, stream, component);
    if (!socket) return;  // a relayed pair: its socket is the relay's TCP or UDP link
    const int fd = g_socket_get_fd(socket);
    for (int option : {SO_RCVBUF, SO_SNDBUF}) {
        // A buffer that is already larger is left alone, since setting the size would shrink it. A
        // failed query reads as 0, so the larger size is still requested.
        if (bufferSize(fd, option) >= kIceSocketBufferBytes) continue;
        setsockopt(fd, SOL_SOCKET, option, &kIceSocketBufferBytes, sizeof kIceSocketBufferBytes);
    }
    log(LogLevel::info, "ice socket buffers: receive " + std::to_string(bufferSize(fd, SO_RCVBUF)) + " bytes, send " +
                            std::to_string(bufferSize(fd, SO_SNDBUF)) + " bytes");
    g_object_unref(socket);
}

}  // namespace

void enlargeSelectedSocketBuffers(NiceAgent* agent) {
    g_signal_connect(agent, "new-selected-pair-full", G_CALLBACK(&onSelectedPair), nullptr);
}

}  // namespace korvalinth::webrtc

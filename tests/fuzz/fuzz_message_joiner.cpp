// One ordered data channel's stream as the WebRTC layer sees it: SCTP packets
// observed on the wire, and the pieces (text or binary) that the SCTP stack
// hands on, which may disagree with the wire in any way; text pieces pass
// through the record of sent texts as webrtcbin cuts them at a NUL. Whatever
// comes, the joiner may neither invent, lose, reorder nor hold back bytes.
//
// The input is a list of steps, each led by one byte:
//   0: a packet on the wire: 2 bytes of length, then the packet
//   1: a binary piece: 2 bytes of length, then the piece
//   2: time passes: 1 byte of seconds, then the stalled messages are released
//   3: a text piece: 2 bytes of length, then the text as it left the SCTP stack
#include "FuzzInput.h"

#include "platform/webrtc/MessageJoiner.h"
#include "platform/webrtc/PeerConnection.h"
#include "platform/webrtc/ReceivedTexts.h"
#include "platform/webrtc/SctpMessageLengths.h"

#include <chrono>
#include <cstdlib>

using namespace korvalinth::webrtc;

namespace {

constexpr std::uint16_t kStream = 1;
std::chrono::steady_clock::time_point now;

struct Reader {
    std::string_view rest;
    std::string_view take(std::size_t n) {
        auto out = rest.substr(0, n);
        rest.remove_prefix(out.size());
        return out;
    }
    std::size_t length() {
        auto bytes = take(2);
        return bytes.size() < 2 ? 0 : (static_cast<unsigned char>(bytes[0]) << 8) | static_cast<unsigned char>(bytes[1]);
    }
};

struct Stream {
    std::string delivered, handedOn;
    std::size_t binaryIn = 0, binaryOut = 0;

    void piece(std::string bytes, bool isBinary) { delivered += bytes, binaryIn += isBinary ? bytes.size() : 0; }
    void handOn(const std::vector<ReceivedMessage>& messages) {
        for (const auto& m : messages) handedOn += m.bytes, binaryOut += m.isBinary ? m.bytes.size() : 0;
        if (delivered.compare(0, handedOn.size(), handedOn) != 0) std::abort();  // invented or reordered
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setLogSink([](LogLevel, const std::string& line) {
        for (unsigned char c : line)
            if (c < 0x20) std::abort();  // a line the peer could forge
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    now = {};
    SctpMessageLengths lengths([] { return now; });
    ReceivedTexts texts;
    // Larger than any input: no message is too long, so every byte must come out.
    MessageJoiner joiner(kStream, true, 1 << 24);
    Stream stream;
    Reader in{korvalinth::fuzz::text(data, size)};
    while (!in.rest.empty()) {
        auto step = static_cast<unsigned char>(in.take(1)[0]) % 4;
        if (step == 0) {
            auto packet = in.take(in.length());
            lengths.observePacket(reinterpret_cast<const std::uint8_t*>(packet.data()), packet.size());
        } else if (step == 1 || step == 3) {
            std::string bytes(in.take(in.length()));
            if (step == 3) {
                texts.record(kStream, bytes);
                bytes = texts.take(kStream, bytes.c_str());
            }
            stream.piece(bytes, step == 1);
            stream.handOn(joiner.add(lengths, {std::move(bytes), step == 1}));
        } else {
            auto seconds = in.take(1);
            now += std::chrono::seconds(seconds.empty() ? 0 : static_cast<unsigned char>(seconds[0]));
            stream.handOn(joiner.releaseStalled(lengths));
        }
    }
    // Long after: the wire's record has expired (any packet, here a bare
    // header, lets it), and whatever was held comes out.
    now += SctpMessageLengths::lifetime + MessageJoiner::stallLimit + std::chrono::seconds(2);
    const std::uint8_t header[12] = {};
    lengths.observePacket(header, sizeof header);
    stream.handOn(joiner.releaseStalled(lengths));
    if (stream.handedOn != stream.delivered || stream.binaryOut != stream.binaryIn) std::abort();
    return 0;
}

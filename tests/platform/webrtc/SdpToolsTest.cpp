#include "platform/webrtc/SdpTools.h"

#include <gtest/gtest.h>

namespace korvalinth::webrtc::sdp {
namespace {

std::string offerWithVideo(const std::string& videoLines) {
    return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
           "m=video 9 UDP/TLS/RTP/SAVPF 96 97 98 102 108\r\na=mid:0\r\na=ice-ufrag:abcd\r\n" +
           videoLines + "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:1\r\na=max-message-size:262144\r\n";
}

struct CodecCase {
    const char* name;
    std::string videoLines;
    std::optional<VideoCodec> codec;
    int payloadType;
};

class ChooseVideoCodec : public ::testing::TestWithParam<CodecCase> {};

TEST_P(ChooseVideoCodec, PicksTheBestOfferedCodec) {
    auto choice = chooseVideoCodec(offerWithVideo(GetParam().videoLines));
    ASSERT_EQ(choice.has_value(), GetParam().codec.has_value());
    if (!choice) return;
    EXPECT_EQ(choice->codec, *GetParam().codec);
    EXPECT_EQ(choice->payloadType, GetParam().payloadType);
}

INSTANTIATE_TEST_SUITE_P(
    Offers, ChooseVideoCodec,
    ::testing::Values(
        CodecCase{"H264ConstrainedBaselineBeatsVp8",
                  "a=rtpmap:96 VP8/90000\r\na=rtpmap:102 H264/90000\r\n"
                  "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f\r\n"
                  "a=rtpmap:108 H264/90000\r\n"
                  "a=fmtp:108 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n",
                  VideoCodec::h264, 108},
        CodecCase{"H264HighProfileOnlyFallsBackToVp8",
                  "a=rtpmap:96 VP8/90000\r\na=rtpmap:108 H264/90000\r\n"
                  "a=fmtp:108 packetization-mode=1;profile-level-id=640c1f\r\n",
                  VideoCodec::vp8, 96},
        CodecCase{"UnconstrainedBaselineIsNotTaken",
                  "a=rtpmap:97 VP9/90000\r\na=rtpmap:108 H264/90000\r\n"
                  "a=fmtp:108 packetization-mode=1;profile-level-id=42001f\r\n",
                  VideoCodec::vp9, 97},
        CodecCase{"Vp8BeatsVp9", "a=rtpmap:98 VP9/90000\r\na=rtpmap:96 VP8/90000\r\n", VideoCodec::vp8, 96},
        CodecCase{"NothingUsable", "a=rtpmap:45 AV1/90000\r\n", std::nullopt, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SdpTools, OnlyTheVideoMLineCounts) {
    auto offer = "v=0\r\nm=audio 9 RTP 111\r\na=rtpmap:111 VP8/90000\r\nm=video 9 RTP 96\r\na=rtpmap:96 VP9/90000\r\n";
    auto choice = chooseVideoCodec(offer);
    ASSERT_TRUE(choice);
    EXPECT_EQ(choice->codec, VideoCodec::vp9);
    EXPECT_FALSE(chooseVideoCodec("v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"));
}

TEST(SdpTools, FindsThePlayoutDelayExtensionOfTheVideoLine) {
    struct Case {
        const char* extmaps;
        std::optional<int> id;
    } cases[] = {
        {"a=extmap:4 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
         "a=extmap:5 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n",
         5},
        {"a=extmap:12/sendrecv http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n", 12},
        {"a=extmap:5 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay-extra\r\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto choice = chooseVideoCodec(offerWithVideo(std::string("a=rtpmap:96 VP8/90000\r\n") + c.extmaps));
        ASSERT_TRUE(choice);
        EXPECT_EQ(choice->playoutDelayExtension, c.id) << c.extmaps;
    }
    // One on another m-line does not count.
    auto audioOnly = "v=0\r\nm=audio 9 RTP 111\r\na=extmap:5 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n"
                     "m=video 9 RTP 96\r\na=rtpmap:96 VP8/90000\r\n";
    EXPECT_EQ(chooseVideoCodec(audioOnly)->playoutDelayExtension, std::nullopt);
}

TEST(SdpTools, ReadsMediaIdsAndUfrag) {
    auto offer = offerWithVideo("a=rtpmap:96 VP8/90000\r\n") + "m=audio 9 RTP 0\r\n";
    EXPECT_EQ(mediaIds(offer), (std::vector<std::string>{"0", "1", ""}));
    EXPECT_EQ(iceUfrag(offer), "abcd");
    EXPECT_EQ(iceUfrag("v=0\r\n"), std::nullopt);
}

TEST(SdpTools, MaxMessageSizeGoesOnTheApplicationLineOnly) {
    auto answer = "v=0\r\nm=video 9 RTP 96\r\na=mid:0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
                  "a=mid:1\r\na=max-message-size:65536\r\na=sctp-port:5000\r\n";
    EXPECT_EQ(withMaxMessageSize(answer, 262144),
              "v=0\r\nm=video 9 RTP 96\r\na=mid:0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
              "a=mid:1\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n");
    auto withoutApplication = std::string("v=0\r\nm=video 9 RTP 96\r\n");
    EXPECT_EQ(withMaxMessageSize(withoutApplication, 262144), withoutApplication);
}

struct UrlCase {
    std::string url;
    std::optional<std::string> username, credential;
    std::optional<std::string> expected;
};

TEST(SdpTools, IceServerUrlsInWebrtcbinForm) {
    const UrlCase cases[] = {
        {"stun:stun.example.test:3478", std::nullopt, std::nullopt, "stun://stun.example.test:3478"},
        {"stun:stun.example.test:3478?transport=udp", "u", "p", "stun://stun.example.test:3478"},
        {"turn:turn.example.test:3478?transport=tcp", "user", "p@ss:w/rd", "turn://user:p%40ss%3Aw%2Frd@turn.example.test:3478?transport=tcp"},
        {"turns:turn.example.test:5349", "1700000000:alice", "c+r=", "turns://1700000000%3Aalice:c%2Br%3D@turn.example.test:5349"},
        {"turn:turn.example.test", std::nullopt, std::nullopt, "turn://turn.example.test"},
        {"http://example.test", std::nullopt, std::nullopt, std::nullopt},
        {"turn:", "u", "p", std::nullopt},
        {"nonsense", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(webrtcbinUrl(c.url, c.username, c.credential), c.expected) << c.url;
}

TEST(SdpTools, RedactedUrlHidesCredentials) {
    EXPECT_EQ(redactedUrl("turn://user:secret@turn.example.test:3478"), "turn://***@turn.example.test:3478");
    EXPECT_EQ(redactedUrl("stun://stun.example.test:3478"), "stun://stun.example.test:3478");
}

}  // namespace
}  // namespace korvalinth::webrtc::sdp

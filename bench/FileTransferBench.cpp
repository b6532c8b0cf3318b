// Throughput of a whole 256 MiB file transfer (hash, offer, chunks, write,
// verify, move) between two coordinators, both ways: joined by an in-memory
// channel, and over a real WebRTC data channel on loopback (the host's
// PeerSession on webrtcbin answering a second webrtcbin that carries the
// controller's coordinator). Also the speed of SHA-256 in the hashing block
// size and of chunk coding. The loopback case needs the test namespace: run
// it with tools/in-test-env.
#include "BenchmarkRun.h"
#include "session/filetransfer/FileMessageCoding.h"
#include "session/filetransfer/FileTransferCoordinator.h"
#include "session/filetransfer/Sha256.h"

#include "platform/capture/FakeDisplayCapturer.h"
#include "platform/runtime/Runtime.h"
#include "session/PeerConnectionFactory.h"
#include "session/PeerSession.h"
#include "support/BrowserHost.h"
#include "support/InMemoryFileChannel.h"
#include "support/RunOnMain.h"
#include "support/WebRtcBinOfferer.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

using namespace korvalinth;
namespace fs = std::filesystem;

namespace {

// 268,435,456 bytes, an exact multiple of the 65536 bytes that makeFile() writes at a time, so the
// file has this very size.
constexpr std::size_t fileSize = 256 * 1048576;

// One end of the in-memory transfer. The callbacks set up by the benchmark keep pointers to it, so
// it must stay where it is while the coordinators run. `state` comes first so that it is destroyed
// after this struct's hold on the coordinator that works with it.
struct Endpoint {
    FileTransferState state;
    fs::path downloads;
    std::shared_ptr<session::FileTransferCoordinator> coordinator;
    testing::ChannelDirection out;
};

// The text messages of `types` that `e` has sent.
std::size_t count(const Endpoint& e, std::initializer_list<std::string_view> types) {
    // Decodes the recorded messages anew on each call and covers the whole run, not one iteration.
    // Callers therefore take a count beforehand and wait for it to grow.
    std::size_t n = 0;
    for (const auto& m : e.out.messages()) {
        if (m.isBinary) continue;
        auto decoded = session::FileMessageCoding::decodeControl(m.bytes);
        if (decoded && std::find(types.begin(), types.end(), decoded->at("type").as_string()) != types.end()) ++n;
    }
    return n;
}
std::size_t count(const Endpoint& e, std::string_view type) { return count(e, {type}); }

// The last error code that `e` has sent, "" when none.
std::string lastErrorCode(const Endpoint& e) {
    // Each match overwrites the one before, so the newest code wins. A file:error without a code
    // leaves the earlier one in place.
    std::string code;
    for (const auto& m : e.out.messages()) {
        auto decoded = session::FileMessageCoding::decodeControl(m.bytes);
        if (!m.isBinary && decoded && decoded->at("type").as_string() == "file:error" && decoded->contains("code"))
            code = decoded->at("code").as_string();
    }
    return code;
}

// What ends the run, in place of a throughput, when the receiver answered a
// transfer with file:error of `code`.
std::string failure(const std::string& code) {
    return code == "checksum_mismatch" ? "the checksums differ" : "the transfer failed: " + code;
}

// This process's CPU time (one core = 100) and its peak resident memory since
// `start`.
class ProcessLoad {
public:
    // Sets the baselines that report() subtracts, so it has to run first. Whatever happens between
    // the two calls counts, including pauses in the benchmark's own timer.
    void start() {
        std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from the current size
        cpuAtStart_ = cpuSeconds();
        wallAtStart_ = std::chrono::steady_clock::now();
    }
    // The CPU figure sums all threads and can pass 100: 12 s of CPU time within 8 s of wall time
    // gives 150.
    void report(benchmark::State& state) const {
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallAtStart_).count();
        state.counters["host_cpu_percent"] = 100 * (cpuSeconds() - cpuAtStart_) / wall;
        state.counters["host_peak_rss_MiB"] = double(peakResidentKiB()) / 1024;
    }

private:
    static double cpuSeconds() {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
        return seconds(usage.ru_utime) + seconds(usage.ru_stime);
    }
    // Reads the peak from a line such as "VmHWM:   123456 kB": substr(6) cuts the label, and
    // stoull skips the blanks and stops before the unit. Gives 0 when there is no such line.
    static std::uint64_t peakResidentKiB() {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
        return 0;
    }
    double cpuAtStart_ = 0;
    std::chrono::steady_clock::time_point wallAtStart_;
};

// Writes the payload in 4096 rounds of 8192 random words, so only one 64 KiB block is in memory at
// a time. The fixed seed gives the same bytes, and so the same checksum, on every run.
fs::path makeFile(const fs::path& folder) {
    const auto path = folder / "payload.bin";
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 random(7);
    std::vector<std::uint64_t> block(65536 / 8);
    for (std::size_t written = 0; written < fileSize; written += 65536) {
        for (auto& word : block) word = random();
        out.write(reinterpret_cast<const char*>(block.data()), 65536);
    }
    return path;
}

// A folder of the benchmark's own holding the file to send; removed at the end.
struct BenchFolder {
    explicit BenchFolder(const char* name) : root(fs::temp_directory_path() / name) {
        fs::create_directories(root);
        source = makeFile(root);
    }
    // The overload with an error code is used because a failed removal must not throw out of a
    // destructor.
    ~BenchFolder() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    fs::path root;
    fs::path source;
};

void BM_TransferOverInMemoryChannel(benchmark::State& state) {
    const bool hostSends = state.range(0) == 0;
    const BenchFolder folder("korvalinth-ft-bench");
    const auto& root = folder.root;
    const auto& source = folder.source;
    runtime::Runtime rt(4);
    Endpoint host, controller;
    host.downloads = root / "host";
    controller.downloads = root / "controller";
    for (auto* e : {&host, &controller}) {
        e->coordinator = session::FileTransferCoordinator::create(rt.pool(), e->state, [e] { return e->downloads; });
        e->out.setRecordsBinary(false);
    }
    for (auto [from, to] : {std::pair{&host, &controller}, std::pair{&controller, &host}}) {
        from->out.setReceiver([to](std::string bytes, bool isBinary) {
            to->coordinator->handleChannelMessage(std::move(bytes), isBinary);
        },
                              [to] { return to->coordinator->queuedIncomingBytes(); });
    }
    host.coordinator->attachSink(host.out.sink());
    controller.coordinator->attachSink(controller.out.sink());
    Endpoint& sender = hostSends ? host : controller;
    Endpoint& receiver = hostSends ? controller : host;
    receiver.out.waitUntil([&] { return count(receiver, "file:hello") == 1; });

    for (auto _ : state) {
        const auto offers = count(sender, "file:offer");
        const auto ends = count(receiver, {"file:complete", "file:error"});
        const auto errors = count(receiver, "file:error");
        sender.coordinator->sendFile(source);
        sender.out.waitUntil([&] { return count(sender, "file:offer") > offers; }, std::chrono::seconds(60));
        receiver.coordinator->acceptPendingOffer();
        if (!receiver.out.waitUntil([&] { return count(receiver, {"file:complete", "file:error"}) > ends; },
                                    std::chrono::seconds(120))) {
            state.SkipWithError("the transfer did not complete");
            break;
        }
        if (count(receiver, "file:error") > errors) {
            state.SkipWithError(failure(lastErrorCode(receiver)).c_str());
            break;
        }
        state.PauseTiming();
        fs::remove_all(receiver.downloads);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fileSize));
    state.SetLabel(hostSends ? "host to controller, 256 MiB" : "controller to host, 256 MiB");
    rt.stop();
}
BENCHMARK(BM_TransferOverInMemoryChannel)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(bench::iterations(3));

// The text messages one end has handed to its coordinator, by type.
class Inbox {
public:
    // Decodes before taking the lock, so a thread that is polling a count is not held up by the
    // parsing. Text that is not a control message is ignored.
    void take(const std::string& bytes) {
        auto decoded = session::FileMessageCoding::decodeControl(bytes);
        if (!decoded) return;
        std::lock_guard lock(mutex_);
        std::string type(decoded->at("type").as_string());
        ++counts_[type];
        if (type == "file:error" && decoded->contains("code")) lastErrorCode_ = decoded->at("code").as_string();
    }
    // Asking for a type not yet seen adds it with a count of 0, which is why this cannot be const.
    int count(const std::string& type) {
        std::lock_guard lock(mutex_);
        return counts_[type];
    }
    std::string lastErrorCode() {
        std::lock_guard lock(mutex_);
        return lastErrorCode_;
    }

private:
    std::mutex mutex_;
    std::map<std::string, int> counts_;
    std::string lastErrorCode_;
};

// Pumps the main thread's events until `condition` holds, without keeping a
// core busy.
template <class Condition>
bool waitPumping(Condition condition, std::chrono::seconds limit) {
    // The condition is tested before the deadline, so one that already holds succeeds even with a
    // limit of zero. Work queued to the main thread runs only while events are processed here. The
    // 2 ms sleep means an end is noticed slightly late, which is negligible for a transfer of this
    // size.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void BM_TransferOverLoopbackWebRtc(benchmark::State& state) {
    using namespace std::chrono_literals;
    const bool hostSends = state.range(0) == 0;
    const BenchFolder folder("korvalinth-ft-webrtc-bench");
    const auto& root = folder.root;
    const auto& source = folder.source;
    runtime::Runtime rt(4);
    FileTransferState hostState, controllerState;
    auto host = session::FileTransferCoordinator::create(rt.pool(), hostState, [&] { return root / "host"; });
    auto controller =
        session::FileTransferCoordinator::create(rt.pool(), controllerState, [&] { return root / "controller"; });
    Inbox hostInbox, controllerInbox;

    auto connection = PeerConnectionFactory::shared().makePeerConnection(PeerConnectionFactory::makeConfiguration({}));
    if (!connection) {
        state.SkipWithError("no peer connection");
        return;
    }
    // Counted once handed on, so that what the benchmark does next queues behind it.
    auto events = testing::offererEvents(connection, asio::make_strand(rt.pool()), [&](std::string bytes, bool isBinary) {
        if (isBinary) return controller->handleChannelMessage(std::move(bytes), true);
        // Not moved, unlike the binary case, because take() still reads the text on the next line.
        controller->handleChannelMessage(bytes, false);
        controllerInbox.take(bytes);
    });
    testing::WebRtcBinOfferer peer("file", std::move(events));
    PeerSession::Callbacks callbacks;
    callbacks.onLocalCandidate = [&peer](webrtc::IceCandidate candidate) -> awaitable<void> {
        peer.addCandidate(candidate);
        co_return;
    };
    callbacks.onChannelOpened = [&](const std::string& label, webrtc::DataChannelSink sink) {
        // The sink is handed over only for the "file" label; other channels of the session play no
        // part here.
        if (label == "file") host->attachSink(std::move(sink));
    };
    callbacks.onChannelData = [&](const std::string& label, const std::string& bytes, bool isBinary) {
        if (label != "file") return;
        host->handleChannelMessage(bytes, isBinary);
        if (!isBinary) hostInbox.take(bytes);
    };
    auto capture = std::make_unique<ScreenCapture>(
        connection->videoSource(), std::make_shared<capture::FakeDisplayCapturer>(capture::DisplayArea{0, 0, 1920, 1080}));
    // Made before the negotiation, so that the callbacks are in place by the time candidates
    // appear and the channel opens.
    auto session = PeerSession::make(connection, std::move(capture), callbacks, rt.pool());
    testing::runOnMain(rt, [&]() -> awaitable<void> { co_await testing::negotiate(*connection, peer); });
    if (!peer.waitOpen(15s)) {
        state.SkipWithError("the data channel did not open");
        return;
    }
    controller->attachSink(peer.sink());
    waitPumping([&] { return hostInbox.count("file:hello") == 1 && controllerInbox.count("file:hello") == 1; }, 10s);

    auto& sender = hostSends ? host : controller;
    auto& receiver = hostSends ? controller : host;
    Inbox& receiverInbox = hostSends ? controllerInbox : hostInbox;  // gets the sender's offer
    Inbox& senderInbox = hostSends ? hostInbox : controllerInbox;    // gets the receiver's completion
    double streamSeconds = 0;
    ProcessLoad load;
    load.start();
    for (auto _ : state) {
        // An inbox counts what its end has received, while count() above looks at what an end has
        // sent. The offer is therefore looked for at the receiver and the completion at the
        // sender.
        const auto offers = receiverInbox.count("file:offer");
        const auto completes = senderInbox.count("file:complete");
        const auto errors = senderInbox.count("file:error");
        sender->sendFile(source);
        if (!waitPumping([&] { return receiverInbox.count("file:offer") > offers; }, 60s)) {
            state.SkipWithError("no offer");
            break;
        }
        // The second clock starts once the offer has arrived, so stream_MBps leaves out the
        // hashing before it, while the benchmark's own time and bytes per second include it.
        const auto accepted = std::chrono::steady_clock::now();
        receiver->acceptPendingOffer();
        const auto ended = [&] {
            return senderInbox.count("file:complete") > completes || senderInbox.count("file:error") > errors;
        };
        if (!waitPumping(ended, 180s)) {
            state.SkipWithError("the transfer did not complete");
            break;
        }
        if (senderInbox.count("file:error") > errors) {
            state.SkipWithError(failure(senderInbox.lastErrorCode()).c_str());
            break;
        }
        streamSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - accepted).count();
        state.PauseTiming();
        fs::remove_all(root / (hostSends ? "controller" : "host"));
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fileSize));
    // Megabytes here are 10^6 bytes: two transfers in 4 s of streaming give 536.87 / 4, about 134
    // MB/s. The check avoids a division by zero when no transfer was completed.
    if (streamSeconds > 0)
        state.counters["stream_MBps"] = double(state.iterations()) * double(fileSize) / 1e6 / streamSeconds;
    load.report(state);  // both ends: they share this process
    state.SetLabel(hostSends ? "host to controller, 256 MiB, webrtcbin both ends"
                             : "controller to host, 256 MiB, webrtcbin both ends");
    // The coordinators let go of the channel first, then the session closes, and the runtime stops
    // last because the closing coroutine still needs it.
    host->reset();
    controller->reset();
    testing::runOnMain(rt, [&]() -> awaitable<void> { co_await session->close(); });
    rt.stop();
}
// The host's PeerSession and coordinator against headless Chromium as the
// controller (tests/e2e/file-controller.mjs, WebCrypto SHA-256), with the
// display streaming as in a session. The page times one upload and one
// download of 256 MiB, each from the acceptance to the completion, and checks
// both checksums; the host's CPU and peak memory cover the whole run.
void BM_TransferWithChromium(benchmark::State& state) {
    const BenchFolder folder("korvalinth-ft-chromium-bench");
    const auto& root = folder.root;
    const auto& source = folder.source;
    runtime::Runtime rt(4);
    FileTransferState hostState;
    auto host = session::FileTransferCoordinator::create(rt.pool(), hostState, [&] { return root / "host"; });
    // Stands in for the user who would accept the page's upload. The signal tells of any change of
    // the offer, also of its going away, so the offer is checked first.
    QObject::connect(&hostState, &FileTransferState::pendingOfferChanged, [&] {
        if (hostState.pendingOffer()) host->acceptPendingOffer();
    });
    PeerSession::Callbacks callbacks;
    callbacks.onChannelOpened = [&](const std::string& label, webrtc::DataChannelSink sink) {
        if (label == "file") host->attachSink(std::move(sink));
    };
    callbacks.onChannelData = [&](const std::string& label, const std::string& bytes, bool isBinary) {
        if (label == "file") host->handleChannelMessage(bytes, isBinary);
    };
    boost::json::object result;
    ProcessLoad load;
    load.start();
    for (auto _ : state) {
        testing::ChildProcess browser({"node", KORVALINTH_SOURCE_DIR "/tests/e2e/file-controller.mjs",
                                       boost::json::serialize(boost::json::object{{"benchSize", fileSize}})});
        // Declared outside the coroutine because serveBrowser() fills it in and it is closed
        // afterwards. It stays null if the browser gives up before there is a session.
        std::shared_ptr<PeerSession> session;
        testing::runOnMain(
            rt,
            [&]() -> awaitable<void> {
                co_await testing::serveBrowser(
                    browser, rt.pool(), callbacks, session,
                    [&](const std::string& type, const boost::json::object& message) {
                        // The page sets the pace: it asks for the download with "send-request" and
                        // delivers its timings in a "bench" message, which is kept for after the
                        // loop.
                        if (type == "send-request") host->sendFile(source);
                        if (type == "bench") result = message;
                    },
                    testing::VideoSize{1280, 720, 15});
                host->reset();
                if (session) co_await session->close();
            },
            std::chrono::seconds(190));
    }
    // The result is still empty if no "bench" message came, so a missing time counts as a failure,
    // and the page's own error text is preferred when there is one.
    if (result.contains("error") || !result.contains("downloadMs")) {
        state.SkipWithError(result.contains("error") ? std::string(result.at("error").as_string()).c_str()
                                                     : "the browser reported nothing");
        return;
    }
    const bool uploadOk = result.at("uploadOk").as_bool(), downloadOk = result.at("downloadOk").as_bool();
    if (!uploadOk || !downloadOk) {
        state.SkipWithError(!uploadOk && !downloadOk ? "the checksums differ both ways"
                            : !uploadOk              ? "the checksums differ on the upload"
                                                     : "the checksums differ on the download");
        return;
    }
    // Bytes per millisecond divided by 1000 are megabytes per second: 268,435,456 bytes in 2000 ms
    // give about 134.
    auto megabytesPerSecond = [&](const char* key) { return double(fileSize) / 1e3 / result.at(key).to_number<double>(); };
    state.counters["upload_MBps"] = megabytesPerSecond("uploadMs");      // controller to host
    state.counters["download_MBps"] = megabytesPerSecond("downloadMs");  // host to controller
    load.report(state);  // the host alone: the browser runs in processes of its own
    state.SetLabel("256 MiB each way, headless Chromium");
    rt.stop();
}
BENCHMARK(BM_TransferWithChromium)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

BENCHMARK(BM_TransferOverLoopbackWebRtc)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(bench::iterations(2));

// One iteration makes a single digest over 64 blocks, so the cost of starting and finishing the
// hash is spread over many updates.
void BM_Sha256(benchmark::State& state) {
    const std::string block(session::FileTransferCoordinator::hashBlock, 'x');
    for (auto _ : state) {
        session::Sha256 hasher;
        for (int i = 0; i < 64; ++i) hasher.update(block);
        benchmark::DoNotOptimize(hasher.finish());
    }
    state.SetBytesProcessed(state.iterations() * 64 * static_cast<std::int64_t>(block.size()));
}
BENCHMARK(BM_Sha256)->Unit(benchmark::kMillisecond);

void BM_EncodeDecodeChunk(benchmark::State& state) {
    const std::string payload(65536, 'p');
    std::int64_t seq = 0;
    for (auto _ : state) {
        // The third argument is the chunk's offset in the file: chunk 3 starts at byte 196608.
        // Encoding and decoding are timed together, yet the payload is counted once, so the speed
        // is that of the round trip.
        auto frame = session::FileMessageCoding::encodeChunk("0b6f3c9e-4a51-4c1e-9a0e-5d2f8c7b1a23", seq, seq * 65536, payload);
        benchmark::DoNotOptimize(session::FileMessageCoding::decodeChunk(*frame));
        ++seq;
    }
    state.SetBytesProcessed(state.iterations() * 65536);
}
BENCHMARK(BM_EncodeDecodeChunk);

}  // namespace

// Throughput of a whole file transfer between two coordinators joined by an
// in-memory channel (hash, offer, chunks, write, verify, move), both ways, and
// the speed of SHA-256 in the hashing block size.
#include "session/filetransfer/FileMessageCoding.h"
#include "session/filetransfer/FileTransferCoordinator.h"
#include "session/filetransfer/Sha256.h"

#include "platform/runtime/Runtime.h"
#include "support/InMemoryFileChannel.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>

using namespace korvalinth;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t fileSize = 256 * 1048576;

struct Endpoint {
    FileTransferState state;
    fs::path downloads;
    std::shared_ptr<session::FileTransferCoordinator> coordinator;
    testing::ChannelDirection out;
};

std::size_t count(const Endpoint& e, std::string_view type) {
    std::size_t n = 0;
    for (const auto& m : e.out.messages()) {
        auto decoded = session::FileMessageCoding::decodeControl(m.bytes);
        if (!m.isBinary && decoded && decoded->at("type").as_string() == type) ++n;
    }
    return n;
}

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

void BM_TransferOverInMemoryChannel(benchmark::State& state) {
    const bool hostSends = state.range(0) == 0;
    const auto root = fs::temp_directory_path() / "korvalinth-ft-bench";
    fs::create_directories(root);
    const auto source = makeFile(root);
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
        const auto completes = count(receiver, "file:complete");
        sender.coordinator->sendFile(source);
        sender.out.waitUntil([&] { return count(sender, "file:offer") > offers; }, std::chrono::seconds(60));
        receiver.coordinator->acceptPendingOffer();
        if (!receiver.out.waitUntil([&] { return count(receiver, "file:complete") > completes; },
                                    std::chrono::seconds(120))) {
            state.SkipWithError("the transfer did not complete");
            break;
        }
        state.PauseTiming();
        fs::remove_all(receiver.downloads);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fileSize));
    state.SetLabel(hostSends ? "host to controller, 256 MiB" : "controller to host, 256 MiB");
    rt.stop();
    fs::remove_all(root);
}
BENCHMARK(BM_TransferOverInMemoryChannel)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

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
        auto frame = session::FileMessageCoding::encodeChunk("0b6f3c9e-4a51-4c1e-9a0e-5d2f8c7b1a23", seq, seq * 65536, payload);
        benchmark::DoNotOptimize(session::FileMessageCoding::decodeChunk(*frame));
        ++seq;
    }
    state.SetBytesProcessed(state.iterations() * 65536);
}
BENCHMARK(BM_EncodeDecodeChunk);

}  // namespace

BENCHMARK_MAIN();

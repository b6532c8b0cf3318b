/*
 * Walks one host through a series of remote sessions and checks each step on the host's side. The
 * steps share that host and its incoming folder, and later ones build on the session that earlier
 * ones left open or ended, so their order can't be changed freely. A step gives the page a
 * command, then pumps the main thread until the room state, the recorded X events or the file
 * bytes show the effect. An ASSERT ends the walk, as what follows would have nothing to stand on,
 * while an EXPECT notes the failure and goes on.
 */
#include "support/ControllerRoad.h"

#include "core/logging/LogStore.h"
#include "support/RunOnMain.h"
#include "support/ScreenPainter.h"
#include "support/WholeRoadController.h"
#include "support/XEventRecorder.h"

#include <QDateTime>
#include <QTemporaryDir>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <random>

namespace korvalinth::testing {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = XInputEvent::Kind;

// A file that can't be opened reads as an empty string, so comparing it with a written file of
// some length fails instead of throwing.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The same seed gives the same bytes in every run, and the road uses another seed for each file,
// so one file can't pass for another. The stream is a temporary, closed before the path is
// returned.
fs::path writeRandomFile(const fs::path& path, std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = char(random());
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// For button events detail is the X button number: 3 is the right button, 5 a wheel step down.
bool eventAt(const std::vector<XInputEvent>& events, Kind kind, unsigned detail, int x, int y) {
    return std::any_of(events.begin(), events.end(), [&](const auto& e) {
        return e.kind == kind && e.detail == detail && e.x == x && e.y == y;
    });
}

// Looks at the newest motion alone, so a pointer that passed through (x, y) and moved on doesn't
// count. Without any motion the answer is false.
bool lastMotionAt(const std::vector<XInputEvent>& events, int x, int y) {
    auto last = std::find_if(events.rbegin(), events.rend(), [](const auto& e) { return e.kind == Kind::motion; });
    return last != events.rend() && last->x == x && last->y == y;
}

// Link requests that reached the host's session coordinator since `since`, as it logged them.
std::size_t linkRequestsSince(const QDateTime& since) {
    // The log store is shared by the process and may hold entries of earlier sessions, hence the
    // filter by time. Calling rfind with position 0 tests for a prefix.
    const auto& entries = LogStore::shared().entries();
    return std::count_if(entries.begin(), entries.end(), [&](const auto& e) {
        return e.timestamp >= since && e.category == AppLogger::Category::rtc &&
               e.message.rfind("ready-to-link from=", 0) == 0;
    });
}

std::string text(const std::optional<WholeRoadController::Event>& event) {
    return event ? json::serialize(*event) : "no answer";
}

// The event's `key`, null when it has none.
json::value field(const WholeRoadController::Event& event, const char* key) {
    const auto* value = event.if_contains(key);
    return value ? *value : json::value();
}

// No event, no "ok", an "ok" that is not a bool and a false one all give false, so the assertions
// can use it without risking an exception.
bool ok(const std::optional<WholeRoadController::Event>& event) {
    const auto* value = event ? event->if_contains("ok") : nullptr;
    return value && value->is_bool() && value->get_bool();
}

}  // namespace

// A failed ASSERT returns from this function alone, so a caller that goes on afterwards has to
// check for a fatal failure itself.
void walkControllerRoad(runtime::Runtime& runtime, const RoadHost& host, const std::string& pageUrl,
                        const std::string& deviceId, const std::string& accessCode) {
    // The files the controller sends and saves; a folder of this run's own, as
    // other runs of the road may share the temporary folder.
    QTemporaryDir scratchFolder;
    ASSERT_TRUE(scratchFolder.isValid());
    const fs::path scratch = scratchFolder.path().toStdString();
    // Created before the first command, so that the input of the steps below is recorded.
    XEventRecorder recorder;
    ScreenPainter painter;
    // Reads X events while the main thread keeps serving the host.
    auto waitForX = [&](const std::function<bool()>& done) {
        // Each turn gives the recorder up to 20 ms and then returns to the event loop, for 10 s at
        // most.
        return pumpUntil([&] { return recorder.waitUntil(done, 20ms); }, 10s);
    };
    auto options = [&](const std::string& code) {
        return json::object{{"url", pageUrl}, {"deviceId", deviceId}, {"accessCode", code}};
    };
    // Links again from a page that is already running; a new WholeRoadController links by its
    // options instead.
    const json::object link{{"cmd", "link"}, {"deviceId", deviceId}, {"accessCode", accessCode}};
    WholeRoadController controller(runtime, options("WRONG1"));

    // A wrong Access Code: refused by the server, the host hears nothing.
    const auto startedAt = QDateTime::currentDateTime();
    auto refused = controller.waitFor("done", 60s);
    ASSERT_TRUE(refused) << "the driver did not start";
    EXPECT_EQ(field(*refused, "refused"), "INVALID_ACCESS_CODE") << text(refused);
    // The predicate never holds, so this pumps for the full 300 ms. A request that did reach the
    // host gets time to be logged before the count is expected to be zero.
    pumpUntil([] { return false; }, 300ms);
    EXPECT_EQ(linkRequestsSince(startedAt), 0u);
    EXPECT_FALSE(host.room.peerSessionIp());

    // The right one links; both hellos come, the picture decodes at the capture rate.
    auto linked = controller.command(link, 60s);
    ASSERT_TRUE(ok(linked)) << text(linked);
    // Counted from before both attempts: one request in total means the refused one still hasn't
    // shown up.
    EXPECT_EQ(linkRequestsSince(startedAt), 1u);
    // Both ends name the same room, so the host is in the session that the page reports.
    EXPECT_EQ(host.room.currentRoomId(), std::optional(std::string(linked->at("roomId").as_string())));
    EXPECT_EQ(host.room.peerSessionIp(), "127.0.0.1");
    EXPECT_TRUE(host.room.sessionStartTime());
    auto video = controller.waitFor("video", 1s);
    ASSERT_TRUE(video);
    EXPECT_GE(video->at("fps").to_number<double>(), 25.0) << text(video);
    EXPECT_EQ(video->at("width").to_number<int>(), 1920);
    auto screenInfo = controller.waitFor("screenInfo", 1s);
    ASSERT_TRUE(screenInfo);
    EXPECT_EQ(screenInfo->at("height").to_number<int>(), 1080);

    // Pointer, click, wheel, key, typed text.
    ASSERT_TRUE(ok(controller.command({{"cmd", "move"}, {"x", 300}, {"y", 200}})));
    // The page's answer and the X event travel separately, so the display is waited for even after
    // an ok.
    EXPECT_TRUE(waitForX([&] { return lastMotionAt(recorder.events(), 300, 200); })) << "the pointer did not reach 300,200";
    // Emptied before the next step, so its checks can't be met by events of this one.
    recorder.clear();
    ASSERT_TRUE(ok(controller.command({{"cmd", "click"}, {"x", 1001}, {"y", 777}, {"button", "right"}})));
    // Waits for the release, which follows the press; the press can then be looked up without a
    // wait.
    EXPECT_TRUE(waitForX([&] { return eventAt(recorder.events(), Kind::buttonRelease, 3, 1001, 777); }));
    EXPECT_TRUE(eventAt(recorder.events(), Kind::buttonPress, 3, 1001, 777));
    recorder.clear();
    ASSERT_TRUE(ok(controller.command({{"cmd", "wheel"}, {"x", 640}, {"y", 480}, {"deltaY", 300}})));
    // A positive deltaY has to arrive as button 5. One such click is enough, the number of clicks
    // is not checked.
    EXPECT_TRUE(waitForX([&] { return eventAt(recorder.events(), Kind::buttonRelease, 5, 640, 480); }))
        << "no downward wheel click at 640,480";
    recorder.clear();
    ASSERT_TRUE(ok(controller.command({{"cmd", "key"}, {"key", "Shift+KeyK"}})));
    ASSERT_TRUE(ok(controller.command({{"cmd", "type"}, {"text", "typed 2"}})));
    // The recorder is not cleared between the two commands, so the shifted K and the typed text
    // are read as one string, in order.
    EXPECT_TRUE(waitForX([&] { return recorder.typed() == "Ktyped 2"; })) << recorder.typed();
    // Shift was pressed for the K and must have been released again, or it would alter later
    // input.
    EXPECT_TRUE(recorder.keysDown().empty());

    // Clipboard both ways.
    ASSERT_TRUE(ok(controller.command({{"cmd", "clipboard"}, {"text", kControllerClipboardText}})));
    EXPECT_TRUE(pumpUntil([&] { return host.clipboard.text() == kControllerClipboardText; }, 5s));
    // Replaces the controller's text, so the answer below can't be that text coming back.
    host.clipboard.setText(kHostClipboardText);
    auto hostClipboard = controller.command({{"cmd", "requestClipboard"}});
    ASSERT_TRUE(ok(hostClipboard)) << text(hostClipboard);
    EXPECT_EQ(hostClipboard->at("text"), kHostClipboardText);

    // A file to the host, accepted by the host's user.
    auto upload = writeRandomFile(scratch / "to-the-host.bin", 300000, 1);
    // The incoming folder isn't part of the scratch folder and may hold this file from an earlier
    // run. As the bytes repeat with the seed, an old copy would pass the comparison.
    fs::remove(host.incomingFolder / upload.filename());
    // Does not wait for the answer: the transfer needs the host's acceptance, which comes further
    // down on this same thread.
    controller.command({{"cmd", "sendFile"}, {"path", upload.string()}}, 0s);
    ASSERT_TRUE(pumpUntil([&] { return host.fileTransfer.pendingOffer().has_value(); }, 20s));
    EXPECT_EQ(host.fileTransfer.pendingOffer()->name, "to-the-host.bin");
    host.acceptPendingOffer();
    // Earlier commands have left "done" events too, so the filter picks the one that answers
    // sendFile.
    auto sent = controller.waitFor("done", 60s, 0, [](const auto& e) { return e.at("cmd") == "sendFile"; });
    ASSERT_TRUE(ok(sent)) << text(sent);
    EXPECT_EQ(readFile(host.incomingFolder / "to-the-host.bin"), readFile(upload));

    // A file from the host, accepted on the page and saved from its link.
    auto download = writeRandomFile(scratch / "from-the-host.bin", 200001, 2);
    auto saved = scratch / "saved-from-the-host.bin";
    fs::remove(saved);
    host.sendFile(download);
    auto received = controller.command({{"cmd", "acceptIncoming"}, {"saveTo", saved.string()}}, 60s);
    ASSERT_TRUE(ok(received)) << text(received);
    EXPECT_EQ(received->at("name"), "from-the-host.bin");
    EXPECT_EQ(readFile(saved), readFile(download));
    // The page can finish saving before the host has updated its status, so this is waited for.
    EXPECT_TRUE(pumpUntil([&] { return host.fileTransfer.statusText() == "Sent from-the-host.bin"; }, 5s));

    // A second controller during the session is refused as busy.
    {
        // Lives in its own block, so the refused controller is gone before the first one
        // continues.
        WholeRoadController second(runtime, options(accessCode));
        auto busy = second.waitFor("done", 60s);
        ASSERT_TRUE(busy);
        EXPECT_EQ(field(*busy, "refused"), "DEVICE_BUSY") << text(busy);
    }
    // The refusal must not have disturbed the running session.
    EXPECT_TRUE(host.room.currentRoomId());

    // "bye" ends the session on the host; the next link works.
    ASSERT_TRUE(ok(controller.command({{"cmd", "bye"}})));
    EXPECT_TRUE(pumpUntil([&] { return !host.room.currentRoomId(); }, 10s));
    EXPECT_FALSE(host.room.sessionStartTime());
    EXPECT_FALSE(host.room.peerSessionIp());
    EXPECT_TRUE(host.room.connectionPermissions().allowRemoteControl);
    auto again = controller.command(link, 60s);
    ASSERT_TRUE(ok(again)) << text(again);
    // A different room shows that a new session was made and not the old one resumed.
    EXPECT_NE(again->at("roomId"), linked->at("roomId"));

    // The browser dies while it sends a file: ICE fails and the host tears
    // down, leaving neither its part file nor a partial file under the name.
    auto large = writeRandomFile(scratch / "cut-off.bin", 64 << 20, 3);
    controller.command({{"cmd", "sendFile"}, {"path", large.string()}}, 0s);
    ASSERT_TRUE(pumpUntil([&] { return host.fileTransfer.pendingOffer().has_value(); }, 20s));
    host.acceptPendingOffer();
    // The kill has to wait until receiving has begun, otherwise no part file could be left to
    // check for.
    ASSERT_TRUE(pumpUntil([&] { return host.fileTransfer.receiveProgress().has_value(); }, 20s));
    ASSERT_TRUE(ok(controller.command({{"cmd", "kill"}})));
    const auto killedAt = std::chrono::steady_clock::now();
    // Waits longer than the 30 s allowed, so a session that ends after 32 s fails on the measured
    // time below and not as one that never ended.
    EXPECT_TRUE(pumpUntil([&] { return !host.room.currentRoomId(); }, 35s));
    EXPECT_LT(std::chrono::steady_clock::now() - killedAt, 30s) << "the session outlived its browser";
    EXPECT_TRUE(pumpUntil([&] { return !host.fileTransfer.receiveProgress(); }, 5s));
    // Searches for the name anywhere in the file name, so a part file with something added before
    // or after it is found as well.
    for (const auto& entry : fs::directory_iterator(host.incomingFolder))
        EXPECT_FALSE(entry.path().filename().string().find("cut-off") != std::string::npos)
            << entry.path() << " " << fs::file_size(entry.path()) << " bytes, " << host.fileTransfer.statusText().value_or("");
    fs::remove(large);

    // The next controller links, and its file arrives.
    WholeRoadController next(runtime, options(accessCode));
    auto nextLink = next.waitFor("done", 60s);
    ASSERT_TRUE(ok(nextLink)) << text(nextLink);
    auto after = writeRandomFile(scratch / "after-the-cut.bin", 100000, 4);
    fs::remove(host.incomingFolder / after.filename());
    next.command({{"cmd", "sendFile"}, {"path", after.string()}}, 0s);
    ASSERT_TRUE(pumpUntil([&] { return host.fileTransfer.pendingOffer().has_value(); }, 20s));
    host.acceptPendingOffer();
    auto sentAfter = next.waitFor("done", 60s, 0, [](const auto& e) { return e.at("cmd") == "sendFile"; });
    ASSERT_TRUE(ok(sentAfter)) << text(sentAfter);
    EXPECT_EQ(readFile(host.incomingFolder / after.filename()), readFile(after));

    // The browser dies while the host sends it a file: the send ends with the
    // session, the host leaves nothing under the file's name and is idle again.
    auto outgoing = writeRandomFile(scratch / "cut-off-download.bin", 64 << 20, 5);
    host.sendFile(outgoing);
    // No saveTo and no wait, because this download is meant to be cut off.
    next.command({{"cmd", "acceptIncoming"}}, 0s);
    // Bytes must have moved; progress that merely exists could belong to a file the page hasn't
    // begun to take.
    ASSERT_TRUE(pumpUntil([&] { return host.fileTransfer.sendProgress().value_or(FileTransferState::Progress{}).transferred > 0; },
                          20s));
    ASSERT_TRUE(ok(next.command({{"cmd", "kill"}})));
    const auto downloadKilledAt = std::chrono::steady_clock::now();
    EXPECT_TRUE(pumpUntil([&] { return !host.room.currentRoomId(); }, 35s));
    EXPECT_LT(std::chrono::steady_clock::now() - downloadKilledAt, 30s) << "the session outlived its browser";
    std::cerr << "the host ended the session "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - downloadKilledAt).count()
              << " ms after the receiving browser died; status: " << host.fileTransfer.statusText().value_or("none") << "\n";
    // The room is cleared and the transfer wound down separately, so this is waited for after the
    // session has ended.
    EXPECT_TRUE(pumpUntil([&] { return !host.fileTransfer.sendProgress() && !host.fileTransfer.hasActivity(); }, 5s))
        << host.fileTransfer.statusText().value_or("");
    // Clearing up after the broken send must leave the source file whole, neither removed nor
    // shortened.
    EXPECT_EQ(fs::file_size(outgoing), std::uintmax_t(64 << 20)) << "the file sent is the host user's own";
    for (const auto& entry : fs::directory_iterator(host.incomingFolder))
        EXPECT_FALSE(entry.path().filename().string().find("cut-off-download") != std::string::npos) << entry.path();
    fs::remove(outgoing);

    // The controller after it links and receives a file whole.
    WholeRoadController last(runtime, options(accessCode));
    // The answer to the options' own link, as no command was given yet.
    auto lastLink = last.waitFor("done", 60s);
    ASSERT_TRUE(ok(lastLink)) << text(lastLink);
    auto whole = writeRandomFile(scratch / "after-the-download-cut.bin", 150000, 6);
    auto wholeSaved = scratch / "saved-after-the-download-cut.bin";
    fs::remove(wholeSaved);
    host.sendFile(whole);
    auto receivedWhole = last.command({{"cmd", "acceptIncoming"}, {"saveTo", wholeSaved.string()}}, 60s);
    ASSERT_TRUE(ok(receivedWhole)) << text(receivedWhole);
    // The saved bytes are compared in full, so leftovers of the broken send in this file would
    // show.
    EXPECT_EQ(readFile(wholeSaved), readFile(whole));
    EXPECT_TRUE(pumpUntil([&] { return host.fileTransfer.statusText() == "Sent after-the-download-cut.bin"; }, 5s));
}

}  // namespace korvalinth::testing

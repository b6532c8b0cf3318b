/*
 * Runs a built host program out of a real install folder against a local HTTPS server, and judges
 * it by the lines it prints and the folders it leaves on disk. The suite setup makes certificates,
 * keys and two releases once; before each test, version 1.0.0 is installed afresh. The tests that
 * start the host first put a feed and an archive on the server and set environment variables,
 * since a running process does not see later changes to its parent's environment. A coroutine
 * gathers the host's output into a shared list, which the waits search, while commands such as
 * check, room-end and quit go to its input.
 */
#include "platform/runtime/Runtime.h"
#include "support/ChildProcess.h"
#include "support/FileText.h"
#include "support/RunOnMain.h"
#include "support/ShellCommand.h"

#include "../http/LocalHttpServer.h"
#include "TarWriter.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace korvalinth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LocalHttpServer;

using testing::output;
using testing::quoted;
using testing::readAll;
using testing::run;
using testing::writeFile;

// The length and signature are passed in rather than worked out from an archive, so a test can
// state ones that do not fit what is served. Nothing is escaped: the texts go into the XML as they
// are, and extra must be whole elements.
std::string item(const std::string& version, const std::string& build, const std::string& url, std::size_t length,
                 const std::string& signature, const std::string& extra = {}) {
    return "<item><title>Korvalinth " + version + "</title><ku:version>" + version + "</ku:version>"
           "<ku:build>" + build + "</ku:build>" + extra + "<enclosure url=\"" + url + "\" length=\"" +
           std::to_string(length) + "\" type=\"application/x-tar\" ku:edSignature=\"" + signature + "\"/></item>";
}

// Declares the ku prefix that item() uses; without the declaration here the items' elements would
// have an unbound prefix.
std::string feed(const std::string& items) {
    return "<?xml version=\"1.0\"?><rss version=\"2.0\" xmlns:ku=\"https://korvalinth.example/xmlns/update\">"
           "<channel>" + items + "</channel></rss>";
}

// What the local update server serves, by path.
struct Served {
    // Guards files, which put changes from the test while answer may be looking up a request.
    std::mutex mutex;
    std::map<std::string, std::string> files;

    // A second put at the same path replaces the body, which lets the looping tests serve another
    // archive under /update.tar for each case. The path needs its leading slash, because it is
    // compared with the request target.
    void put(const std::string& path, std::string body) {
        std::lock_guard lock(mutex);
        files[path] = std::move(body);
    }
    LocalHttpServer::Reply answer(const LocalHttpServer::Received& request) {
        std::lock_guard lock(mutex);
        LocalHttpServer::Reply reply;
        // The whole target has to equal a key, so a query string behind a known path would give a
        // 404.
        if (auto file = files.find(request.target); file != files.end()) reply.body = file->second;
        else reply.status = 404;
        return reply;
    }
};

// A host at version 1.0.0 (1) in an install layout, a local HTTPS update
// server with a CA made for this run, and release archives signed with a key
// pair made for this run.
class UpdateEndToEndTest : public ::testing::Test {
protected:
    // The order matters: the certificates must exist before the server, the public key before the
    // releases that carry it, and the server before the releases, whose feed needs its port.
    static void SetUpTestSuite() {
        work_ = new QTemporaryDir;
        const fs::path work = work_->path().toStdString();
        fs::create_directories(work / "certs");
        run(KORVALINTH_SOURCE_DIR "/tests/core/http/make-test-certs.sh " + quoted(work / "certs"));
        // OpenSSL takes its default trust locations from these two variables. The host inherits
        // them, which is how it can accept a certificate signed by this run's own CA.
        setenv("SSL_CERT_FILE", (work / "certs" / "ca.pem").c_str(), 1);
        setenv("SSL_CERT_DIR", (work / "certs").c_str(), 1);
        run("openssl genpkey -algorithm ed25519 -out " + quoted(work / "signing.pem"));
        // The next two keys serve the refusals: other.pem is a proper Ed25519 key but not the one
        // the host is given, and ed448.pem is a readable private key of the wrong type.
        run("openssl genpkey -algorithm ed25519 -out " + quoted(work / "other.pem"));
        run("openssl genpkey -algorithm ed448 -out " + quoted(work / "ed448.pem"));
        publicKey_ = output(KORVALINTH_SOURCE_DIR "/tools/make-release public-key " + quoted(work / "signing.pem"));

        served_ = new Served;
        // The handler reaches the files through the static served_, so the map has to be there
        // before the server can take a request.
        server_ = new LocalHttpServer([](const LocalHttpServer::Received& request) { return served_->answer(request); },
                                      LocalHttpServer::Tls{(work / "certs" / "localhost.pem").string(),
                                                           (work / "certs" / "localhost.key").string()});
        // The port is known only once the server exists, and make-release is given this address as
        // the base URL.
        base_ = "https://127.0.0.1:" + std::to_string(server_->port()) + "/";
        // One and the same host binary is packed twice. The variable tells it which release to
        // call itself, first "1.0.0 (1)" and then "1.1.0 (2)", and must be set before make-release
        // runs, because the tool compares what the program says with the version and build it is
        // given.
        for (const auto& [version, build] : {std::pair{"1.0.0", "1"}, std::pair{"1.1.0", "2"}}) {
            setenv("KORVALINTH_TEST_RELEASE", (std::string(version) + " (" + build + ")").c_str(), 1);
            run(KORVALINTH_SOURCE_DIR "/tools/make-release --program " KORVALINTH_BINARY_DIR
                                      "/tests/core/korvalinth_update_test_host --public-key " +
                publicKey_ + " --version " + version + " --build " + build + " --key " +
                quoted(work / "signing.pem") + " --base-url " + base_ + " --out " +
                quoted(work / "releases" / version) + " >/dev/null");
        }
        // Only the newer release is held in memory to be served; the 1.0.0 archive is read from
        // the work folder at each install.
        archiveB_ = readAll(work / "releases" / "1.1.0" / "korvalinth-1.1.0-2.tar");
        feedB_ = readAll(work / "releases" / "1.1.0" / "appcast.xml");
    }
    static void TearDownTestSuite() {
        // The server goes first, as its handler reads served_. Deleting work_ removes the folder
        // with the certificates, keys and releases.
        delete server_;
        delete served_;
        delete work_;
    }

    // The environment belongs to the whole test process, so a variable set by one test would still
    // be there in the next. Clearing the optional ones keeps, for example, a "stuck" teardown from
    // reaching a test that expects a normal quit.
    void SetUp() override {
        installFreshly(fs::path(folder_.path().toStdString()));
        setenv("KORVALINTH_TEST_FEED_URL", (base_ + "appcast.xml").c_str(), 1);
        setenv("KORVALINTH_TEST_PUBLIC_KEY", publicKey_.c_str(), 1);
        for (const char* name : {"KORVALINTH_TEST_INITIAL_ROOM", "KORVALINTH_TEST_CHECKS", "KORVALINTH_TEST_TEARDOWN"}) {
            unsetenv(name);
        }
    }

    // Version 1.0.0 installed in `folder`, which also holds the host's stores.
    void installFreshly(const fs::path& folder) {
        // Moves root_ to the new folder, so startHost, current and versions all work on this
        // install from here on.
        root_ = folder / "install";
        run(KORVALINTH_SOURCE_DIR "/tools/make-install-layout " + quoted(root_) + " " +
            quoted(fs::path(work_->path().toStdString()) / "releases" / "1.0.0" / "korvalinth-1.0.0-1.tar") +
            " >/dev/null");
        // The stores move along with the install, so a new folder starts with empty ones. That is
        // why the host reports an initial launch again after each fresh install.
        setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
        setenv("XDG_STATE_HOME", (folder / "state").c_str(), 1);
    }

    // A failed ASSERT leaves a test early with the host still running. It is killed here, and the
    // reader gets time to reach the end of the output before the fixture's members go away. Tests
    // that reset host_ themselves have nothing left to stop.
    void TearDown() override {
        if (host_) {
            host_->sendSignal(SIGKILL);
            testing::pumpUntil([this] { return reader_->done; }, 10s);
        }
    }

    // Starts the installed host through its launcher; its output lines are gathered.
    void startHost() {
        // Starts the launcher in the install root rather than a program in a version folder, so
        // the version that runs is the installed one. The reader holds its own shared pointers to
        // the host and the list, and so does not depend on host_ staying set.
        host_ = std::make_shared<testing::ChildProcess>(std::vector<std::string>{(root_ / "korvalinth").string()});
        reader_ = testing::spawnNow(runtime_.main(), [host = host_, lines = lines_]() -> awaitable<void> {
            while (auto line = co_await host->lines().next()) lines->push_back(*line);
        });
    }

    // Counts lines, not occurrences, and matches any part of a line. "phase error" therefore also
    // finds a line that goes on with the error's text.
    int linesWith(const std::string& text) const {
        return static_cast<int>(std::count_if(lines_->begin(), lines_->end(),
                                              [&](const auto& line) { return line.find(text) != std::string::npos; }));
    }
    // Searches everything gathered since the list was last cleared, not just new lines, so a line
    // that came earlier satisfies it at once. To wait for a repeat, pass times: 2 needs a second
    // matching line. A limit of 0ms asks for a line that should already be there.
    bool waitForLine(const std::string& text, std::chrono::milliseconds limit = 30s, int times = 1) {
        return testing::pumpUntil([&] { return linesWith(text) >= times; }, limit);
    }

    std::string everything() const {
        std::string text;
        for (const auto& line : *lines_) text += line + "\n";
        return text;
    }

    // Only a normal exit with code 0 passes; a timeout or a death by signal fails. The ASSERT
    // returns from this helper alone, so the calling test carries on after a failure.
    void quitHost() {
        host_->writeLine("quit");
        const auto status = host_->waitForExit(10s);
        ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << everything();
    }

    // Gives the link's target as it is stored, not resolved, so tests compare it with relative
    // paths such as versions/1.0.0-1.
    fs::path current() const { return fs::read_symlink(root_ / "current"); }
    // Takes every entry in the folder, so a staging folder left there would show up too. The sort
    // is needed because directory iteration has no fixed order.
    std::vector<std::string> versions() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(root_ / "versions")) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Each call overwrites the file to-sign in the shared work folder. The base64 comes without
    // line breaks, so that it fits into the feed's attribute.
    static std::string sign(const std::string& bytes, const char* keyName) {
        const fs::path work = work_->path().toStdString();
        writeFile(work / "to-sign", bytes);
        return output("openssl pkeyutl -sign -inkey " + quoted(work / keyName) + " -rawin -in " +
                      quoted(work / "to-sign") + " | base64 -w0");
    }

    // Shared by all tests of the suite, as making keys and releases for each test would be
    // repeated work; the tests change only what served_ holds.
    static inline QTemporaryDir* work_ = nullptr;
    static inline Served* served_ = nullptr;
    static inline LocalHttpServer* server_ = nullptr;
    static inline std::string base_, publicKey_, archiveB_, feedB_;

    // Declared first and so destroyed last, after the reader and the host that were started on it.
    runtime::Runtime runtime_{1};
    QTemporaryDir folder_;
    fs::path root_;
    std::shared_ptr<testing::ChildProcess> host_;
    std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<testing::Outcome<void>> reader_;
};

// With a room open the cycle goes as far as readyToInstall and stops there; ending the room is
// what sends it on to the install and the relaunch.
TEST_F(UpdateEndToEndTest, FindsDownloadsAndVerifiesAnUpdateWaitsForTheRoomThenRelaunchesIntoIt) {
    served_->put("/appcast.xml", feedB_);
    served_->put("/korvalinth-1.1.0-2.tar", archiveB_);
    setenv("KORVALINTH_TEST_INITIAL_ROOM", "room1", 1);
    startHost();

    ASSERT_TRUE(waitForLine("log Initial launch confirmed: 1.0.0 (1)")) << everything();
    ASSERT_TRUE(waitForLine("deferred 1")) << everything();
    EXPECT_TRUE(waitForLine("phase readyToInstall")) << everything();
    EXPECT_TRUE(waitForLine("postponed until the active session ends")) << everything();
    // Unpacked beside the running version, which is still current.
    EXPECT_EQ(current(), fs::path("versions/1.0.0-1"));
    // The running version and the unpacked one, side by side.
    EXPECT_EQ(versions().size(), 2u);

    host_->writeLine("room-end");
    ASSERT_TRUE(waitForLine("log Update first launch confirmed: 1.0.0 (1) -> 1.1.0 (2)")) << everything();
    // The old version logged these two lines before it made way for the new one, so they must
    // already be in the list and get no time to arrive.
    EXPECT_TRUE(waitForLine("resuming the postponed update installation", 0ms)) << everything();
    EXPECT_TRUE(waitForLine("log Update 1.1.0 installed; relaunching", 0ms)) << everything();
    EXPECT_EQ(current(), fs::path("versions/1.1.0-2"));
    // The new version found nothing newer, and the one it replaced is gone.
    EXPECT_TRUE(waitForLine("phase noUpdate")) << everything();
    // An exact list, so it also shows that no staging folder stayed behind.
    EXPECT_EQ(versions(), std::vector<std::string>{"1.1.0-2"});
    quitHost();
}

// An installation that cannot say which release it is takes none: any
// release would otherwise count as newer.
TEST_F(UpdateEndToEndTest, AnInstalledVersionWithoutReadableFactsRefusesUpdatesWithOneLine) {
    served_->put("/appcast.xml", feedB_);
    served_->put("/korvalinth-1.1.0-2.tar", archiveB_);
    const struct {
        const char* name;
        const char* facts;
        const char* why;
    } cases[] = {
        {"not JSON", "{\"version\": \"1.0.0\"", "holds no readable version and build"},
        {"no build", R"({"version": "1.0.0"})", "holds no readable version and build"},
        {"a build that is not a text", R"({"version": "1.0.0", "build": 1})", "holds no readable version and build"},
        {"not a release version", R"({"version": "1.0.0-dev", "build": "0"})", "which is not a release version"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lines_->clear();
        // Rewritten before each start, in the folder of the version that is about to run.
        writeFile(root_ / "versions" / "1.0.0-1" / "bundle.json", c.facts);
        startHost();
        ASSERT_TRUE(waitForLine("log Updates unavailable: ")) << everything();
        EXPECT_TRUE(waitForLine(c.why, 0ms)) << everything();
        host_->writeLine("check");
        // Any phase line would mean that a check began. Absence shows only by waiting, so each
        // case spends the full two seconds here.
        EXPECT_FALSE(waitForLine("phase ", 2s)) << everything();
        // Still one line after the check command, so asking again does not repeat the reason.
        EXPECT_EQ(linesWith("Updates unavailable"), 1) << everything();
        EXPECT_EQ(versions(), std::vector<std::string>{"1.0.0-1"});
        quitHost();
        // The old reader has to finish before the next round clears the list; otherwise a late
        // line of this host could count for the next case.
        testing::pumpUntil([this] { return reader_->done; }, 10s);
        host_.reset();
    }
}

// The disk fails while the update is unpacked: that cycle ends in an error,
// and the next check installs the update.
TEST_F(UpdateEndToEndTest, AFileSystemErrorAtStagingEndsThatCycleAndTheNextCheckInstalls) {
    served_->put("/appcast.xml", feedB_);
    served_->put("/korvalinth-1.1.0-2.tar", archiveB_);
    // With manual checks nothing starts before the check command, which leaves time to move the
    // versions folder away first.
    setenv("KORVALINTH_TEST_CHECKS", "manual", 1);
    startHost();
    ASSERT_TRUE(waitForLine("log Initial launch confirmed: 1.0.0 (1)")) << everything();

    // The host keeps running, as its program is already loaded, but the current link dangles until
    // the folder is back. The error must be seen before the folder returns, or staging might still
    // succeed.
    fs::rename(root_ / "versions", root_ / "versions.away");  // no folder to stage in
    host_->writeLine("check");
    ASSERT_TRUE(waitForLine("phase error")) << everything();
    EXPECT_TRUE(waitForLine("log Update error: The update failed: filesystem error: cannot make a staging folder", 1s))
        << everything();
    fs::rename(root_ / "versions.away", root_ / "versions");

    // The same process checks again, so this also shows that the failed cycle left nothing that
    // blocks the next one.
    host_->writeLine("check");
    ASSERT_TRUE(waitForLine("log Update first launch confirmed: 1.0.0 (1) -> 1.1.0 (2)")) << everything();
    EXPECT_EQ(current(), fs::path("versions/1.1.0-2"));
    quitHost();
}

// The quit's teardown never ends once the update is installed: the backstop
// starts the new version; when that cannot start, the version that ran is
// current again and started, told why.
TEST_F(UpdateEndToEndTest, ATeardownThatOutlastsTheBackstopStillEndsInAVersionRunning) {
    // Properly packed and marked executable, but its program is plain text without a #! line, so
    // the system cannot execute it. The archive passes all checks and fails only when started.
    const std::string unstartable = testing::TarWriter()
                                        .add("bundle.json", R"({"version": "1.1.0", "build": "2"})")
                                        .add("bin/korvalinth", "not a program\n", '0', 0755)
                                        .finish();
    struct Case {
        const char* name;
        std::string archive;
        std::string then;  // the line of the version started after the backstop
        fs::path current;
    };
    const std::vector<Case> cases = {
        {"the new version starts", archiveB_, "log Update first launch confirmed: 1.0.0 (1) -> 1.1.0 (2)",
         "versions/1.1.0-2"},
        {"the new version cannot start", unstartable, "relaunch-failed 1.1.0-2: cannot start ", "versions/1.0.0-1"},
    };
    setenv("KORVALINTH_TEST_TEARDOWN", "stuck", 1);
    setenv("KORVALINTH_TEST_CHECKS", "manual", 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir caseFolder;
        // Each case needs its own install, because the first one ends with 1.1.0 as the current
        // version.
        installFreshly(fs::path(caseFolder.path().toStdString()));
        lines_->clear();
        // Length and signature are taken from this case's archive, so neither can be what stops
        // the update.
        served_->put("/appcast.xml", feed(item("1.1.0", "2", base_ + "update.tar", c.archive.size(),
                                               sign(c.archive, "signing.pem"))));
        served_->put("/update.tar", c.archive);
        startHost();
        ASSERT_TRUE(waitForLine("log Initial launch confirmed: 1.0.0 (1)")) << everything();
        host_->writeLine("check");
        ASSERT_TRUE(waitForLine("log Update 1.1.0 installed; relaunching")) << everything();
        // This line comes from the version started after the backstop, yet through the same
        // reader. The relaunch therefore has to keep the host's input and output, on which the
        // commands below rely as well.
        ASSERT_TRUE(waitForLine(c.then, 20s)) << everything();
        EXPECT_EQ(current(), c.current);
        if (c.current == "versions/1.0.0-1") {
            // The version that did not start is not taken again.
            host_->writeLine("check");
            EXPECT_TRUE(waitForLine("phase noUpdate")) << everything();
            EXPECT_TRUE(waitForLine("log Update 1.1.0 is not offered again: it did not start on this machine", 1s))
                << everything();
        }
        quitHost();
        testing::pumpUntil([this] { return reader_->done; }, 10s);
        host_.reset();
    }
}

// A release is written only for a program that is that version and carries
// the key its archive is signed with.
TEST_F(UpdateEndToEndTest, MakeReleaseRefusesAWrongKeyAProgramOfAnotherVersionOrAKeyItDoesNotCarry) {
    const fs::path work = work_->path().toStdString();
    const auto otherPublicKey = output(KORVALINTH_SOURCE_DIR "/tools/make-release public-key " + quoted(work / "other.pem"));
    struct Case {
        const char* name;
        const char* key;
        std::string carried;
        const char* says;
        std::string error;
    };
    // The tool is asked for version 1.2.0 build 3 each time, and each case spoils one thing. In
    // the third the program says build 4; in the last it carries the public half of other.pem
    // while signing.pem signs.
    const std::vector<Case> cases = {
        {"an Ed448 key", "ed448.pem", publicKey_, "1.2.0 (3)", "is not an Ed25519 private key"},
        {"not a key", "to-sign", publicKey_, "1.2.0 (3)", "is not an Ed25519 private key"},
        {"another version", "signing.pem", publicKey_, "1.2.0 (4)", "says \"korvalinth 1.2.0 (4)\", not version"},
        {"another carried key", "signing.pem", otherPublicKey, "1.2.0 (3)", "does not verify against the key"},
    };
    // Replaces whatever sign() last left in this file, so the second case finds text where a key
    // should be.
    writeFile(work / "to-sign", "not a key");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = fs::path(folder_.path().toStdString()) / c.name;
        setenv("KORVALINTH_TEST_RELEASE", c.says, 1);
        // The echo puts the tool's exit code at the end of the text and lets the shell itself
        // succeed. The output folder is quoted because it is named after the case, with spaces.
        const auto said = output(KORVALINTH_SOURCE_DIR "/tools/make-release --program " KORVALINTH_BINARY_DIR
                                 "/tests/core/korvalinth_update_test_host --public-key " + c.carried +
                                 " --version 1.2.0 --build 3 --key " + quoted(work / c.key) + " --base-url " + base_ +
                                 " --out " + quoted(out) + " 2>&1; echo status $?");
        EXPECT_NE(said.find(c.error), std::string::npos) << said;
        EXPECT_TRUE(said.ends_with("status 2")) << said;
        EXPECT_FALSE(fs::exists(out / "appcast.xml"));
        EXPECT_FALSE(fs::exists(out / "korvalinth-1.2.0-3.item.xml"));
    }
}

TEST_F(UpdateEndToEndTest, RefusesArchivesThatAreAlteredSignedWithAnotherKeyOrClimbOut) {
    std::string altered = archiveB_;
    // Flips a single bit in the middle. The size stays the same, so the length in the feed still
    // fits and the signature is what has to catch it.
    altered[altered.size() / 2] ^= 0x01;
    // This archive gets a valid signature below, so its refusal has to come from the unpacking.
    const std::string climbing = testing::TarWriter()
                                     .add("bundle.json", R"({"version": "1.1.0", "build": "2"})")
                                     .add("bin/korvalinth", "#!/bin/sh\n", '0', 0755)
                                     .add("../../escaped", "outside\n")
                                     .finish();
    struct Case {
        const char* name;
        std::string archive;
        std::string signature;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"one byte altered", altered, sign(archiveB_, "signing.pem"), "signature is missing or not valid"},
        {"another key", archiveB_, sign(archiveB_, "other.pem"), "signature is missing or not valid"},
        {"no signature", archiveB_, "", "signature is missing or not valid"},
        {"a path that climbs out", climbing, sign(climbing, "signing.pem"), "path outside its folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lines_->clear();
        served_->put("/appcast.xml", feed(item("1.1.0", "2", base_ + "update.tar", c.archive.size(), c.signature)));
        served_->put("/update.tar", c.archive);
        // Checks are not set to manual here, so the host checks by itself after its start and no
        // command is needed.
        startHost();
        ASSERT_TRUE(waitForLine("phase error")) << everything();
        EXPECT_TRUE(waitForLine(c.error, 1s)) << everything();
        EXPECT_TRUE(waitForLine("log Update error: ", 1s)) << everything();
        EXPECT_FALSE(waitForLine("phase readyToInstall", 0ms)) << everything();
        EXPECT_EQ(current(), fs::path("versions/1.0.0-1"));
        EXPECT_EQ(versions(), std::vector<std::string>{"1.0.0-1"});
        // From a folder directly inside versions, ../../escaped lands in the install root; the
        // folder above it is looked at as well.
        EXPECT_FALSE(fs::exists(root_ / "escaped"));
        EXPECT_FALSE(fs::exists(root_.parent_path() / "escaped"));
            quitHost();
        testing::pumpUntil([this] { return reader_->done; }, 10s);
        host_.reset();
    }
}

TEST_F(UpdateEndToEndTest, TakesNoUpdateThatIsTooLongNeedsANewerSystemOrCannotBeRead) {
    const auto signature = sign(archiveB_, "signing.pem");
    const auto url = base_ + "update.tar";
    served_->put("/update.tar", archiveB_);
    struct Case {
        const char* name;
        std::string feed;
        std::string outcome;  // the phase line the cycle ends with
        std::string logged;
    };
    // The first feed states one byte less than is served, while the signature fits the whole
    // archive, so only the length can end that cycle. In the second, 99.0 is above the host's
    // 12.0.0. In the third, the x in 1.x is not a number.
    const std::vector<Case> cases = {
        {"longer than its enclosure", feed(item("1.1.0", "2", url, archiveB_.size() - 1, signature)),
         "phase error The update is larger than the feed says.", "log Update error: The update is larger"},
        {"needs a newer system",
         feed(item("1.1.0", "2", url, archiveB_.size(), signature,
                   "<ku:minimumSystemVersion>99.0</ku:minimumSystemVersion>")),
         "phase noUpdate", "need a newer system than 12.0.0"},
        {"cannot be read", feed(item("1.x", "2", url, archiveB_.size(), signature)), "phase noUpdate",
         "log Update feed item ignored, it cannot be read: Korvalinth 1.x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lines_->clear();
        served_->put("/appcast.xml", c.feed);
        startHost();
        ASSERT_TRUE(waitForLine(c.outcome)) << everything();
        EXPECT_TRUE(waitForLine(c.logged, 1s)) << everything();
        // A check the user starts ends the same way; an unreadable item is logged only once.
        host_->writeLine("check");
        ASSERT_TRUE(waitForLine("phase checking")) << everything();
        // The outcome of the check at launch is still in the list, so the second check is over
        // only when the line is there twice.
        ASSERT_TRUE(waitForLine(c.outcome, 30s, 2)) << everything();
        if (std::string(c.name) == "cannot be read") EXPECT_EQ(linesWith(c.logged), 1) << everything();
        EXPECT_EQ(versions(), std::vector<std::string>{"1.0.0-1"});
        quitHost();
        testing::pumpUntil([this] { return reader_->done; }, 10s);
        host_.reset();
    }
}

}  // namespace
}  // namespace korvalinth

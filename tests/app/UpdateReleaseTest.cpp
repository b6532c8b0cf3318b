// An update of the real host, as a user gets it: two releases of the
// korvalinth program made by tools/make-release (the feed address, the
// signalling server and a signing key of this run built in), 1.0.0 installed
// by tools/make-install-layout, signed in and started through the layout's
// launcher, finds 1.1.0 on the local HTTPS feed while a browser controller is
// linked, installs it once the controller has left and starts it; the
// autostart entry that 1.0.0 took over still starts the host once 1.0.0's
// folder is gone.

#include "account/TokenStore.h"
#include "platform/keychain/SecretServiceKeychain.h"
#include "signalling/AccessCodeStore.h"
#include "support/ChildProcess.h"
#include "support/ConsoleSignIn.h"
#include "support/FileText.h"
#include "support/NodeServer.h"
#include "support/RunOnMain.h"
#include "support/ShellCommand.h"
#include "support/TestHttp.h"
#include "support/WholeRoadController.h"

#include "../core/http/LocalHttpServer.h"

#include <QTemporaryDir>

#include <boost/json.hpp>
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>

namespace korvalinth {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using testing::output;
using testing::quoted;
using testing::readAll;
using testing::run;
using testing::writeFile;

// Built into the releases, so fixed: the test's network namespace has them to itself.
constexpr unsigned short feedPort = 18436;
constexpr int signallingPort = 18437;

class UpdateReleaseTest : public ::testing::Test {
protected:
    // The two releases, built in a tree of their own that later runs reuse:
    // the second build compiles only what the version changes.
    static void SetUpTestSuite() {
        work_ = new QTemporaryDir;
        const fs::path work = work_->path().toStdString();
        fs::create_directories(work / "certs");
        run(KORVALINTH_SOURCE_DIR "/tests/core/http/make-test-certs.sh " + quoted(work / "certs"));
        run("openssl genpkey -algorithm ed25519 -out " + quoted(work / "signing.pem"));
        const std::string base = "https://127.0.0.1:" + std::to_string(feedPort) + "/";
        setenv("KORVALINTH_UPDATE_FEED_URL", (base + "appcast.xml").c_str(), 1);
        // The build type of the tests' own tree, whose objects the compiler cache holds.
        std::string settings = "-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVALINTH_SIGNAL_SERVER_URLS=http://127.0.0.1:" +
                               std::to_string(signallingPort);
        if (const std::string launcher = KORVALINTH_CXX_LAUNCHER; !launcher.empty()) {
            settings += " -DCMAKE_CXX_COMPILER_LAUNCHER=" + launcher;
        }
        setenv("KORVALINTH_RELEASE_CMAKE_ARGS", settings.c_str(), 1);
        for (const auto& [version, build] : {std::pair{"1.0.0", "1"}, std::pair{"1.1.0", "2"}}) {
            run(KORVALINTH_SOURCE_DIR "/tools/make-release --build-dir " KORVALINTH_BINARY_DIR
                                      "/tests/app/update-release-tree --version " +
                std::string(version) + " --build " + build + " --key " + quoted(work / "signing.pem") +
                " --base-url " + base + " --out " + quoted(work / "releases" / version) + " >/dev/null");
        }
    }
    static void TearDownTestSuite() { delete work_; }

    UpdateReleaseTest() {
        const fs::path work = work_->path().toStdString();
        setenv("XDG_CONFIG_HOME", (root() / "config").c_str(), 1);
        setenv("XDG_STATE_HOME", (root() / "state").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (root() / "run").c_str(), 1);
        setenv("SSL_CERT_FILE", (work / "certs" / "ca.pem").c_str(), 1);
        setenv("SSL_CERT_DIR", (work / "certs").c_str(), 1);
        setenv("KORVALINTH_CONSOLE_URL", console_.url().c_str(), 1);
        fs::create_directories(root() / "run");
        fs::permissions(root() / "run", fs::perms::owner_all);
        files_["/appcast.xml"] = readAll(work / "releases" / "1.1.0" / "appcast.xml");
        files_["/korvalinth-1.1.0-2.tar"] = readAll(work / "releases" / "1.1.0" / "korvalinth-1.1.0-2.tar");
    }
    ~UpdateReleaseTest() override {
        if (launchedByTheDesktop_ > 0) {
            ::kill(launchedByTheDesktop_, SIGKILL);
            ::waitpid(launchedByTheDesktop_, nullptr, 0);
        }
        runtime_.stop();
        std::system("secret-tool clear server com.korvalinth.native.auth; "
                    "secret-tool clear server com.korvalinth.native.identity");
    }

    // A sign-in the host finds in the keychain at start: tokens the console
    // issued through its device login, approved by its test control.
    void storeSignIn() {
        const auto bundle = testing::consoleSignIn(
            console_.port(), {{"deviceName", "host"}, {"platform", "linux"}, {"appVersion", "1.0.0"}});
        TokenStore store(keychain_, TokenStore::defaultService(), TokenStore::defaultAccount, AppLogger::shared());
        testing::runOnMain(runtime_, [&] { return store.save(bundle); }, 30s);
    }

    // The Device ID and Access Code the running host registered with.
    std::pair<std::string, std::string> identity() {
        const auto stored = json::parse(readAll(root() / "config" / "korvalinth" / "defaults.json"));
        auto code = testing::runOnMain(
            runtime_, [this] { return keychain_.read(AccessCodeStore::service(), AccessCodeStore::account); }, 30s);
        return {std::string(stored.at("deviceId").at("text").as_string()), code.data};
    }

    fs::path root() const { return fs::path(folder_.path().toStdString()); }
    fs::path install() const { return root() / "install"; }

    std::string log() const {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(root() / "state" / "korvalinthNative", error))
            if (entry.path().filename().string().starts_with("app-")) return readAll(entry.path());
        return {};
    }
    int logged(const std::string& text) const {
        const auto all = log();
        int count = 0;
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++count;
        return count;
    }
    bool waitForLog(const std::string& text, std::chrono::milliseconds limit, int times = 1) const {
        return testing::pumpUntil([&] { return logged(text) >= times; }, limit);
    }

    // The client versions of the Device ID requests the signalling server got since the last call.
    std::vector<std::string> versionsAskingForADeviceId() const {
        std::vector<std::string> versions;
        const auto answer = testing::postJson(signalling_.port(), "/test/retrieve-requests", json::object{});
        for (const auto& request : answer.body.at("requests").as_array())
            versions.emplace_back(request.at("body").at("client_version").as_string());
        return versions;
    }

    // Starts the entry as a GLib desktop does, with the process id kept for the end.
    void startAsTheDesktopDoes(const fs::path& entry) {
        GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
        ASSERT_TRUE(info) << readAll(entry);
        GAppLaunchContext* context = g_app_launch_context_new();
        g_signal_connect(context, "launched", G_CALLBACK(+[](GAppLaunchContext*, GAppInfo*, GVariant* data, gpointer self) {
                             gint32 pid = 0;
                             if (g_variant_lookup(data, "pid", "i", &pid)) static_cast<UpdateReleaseTest*>(self)->launchedByTheDesktop_ = pid;
                         }),
                         this);
        GError* error = nullptr;
        const bool launched = g_app_info_launch(G_APP_INFO(info), nullptr, context, &error);
        g_object_unref(context);
        g_object_unref(info);
        ASSERT_TRUE(launched) << error->message;
    }

    static inline QTemporaryDir* work_ = nullptr;
    runtime::Runtime runtime_;
    keychain::SecretServiceKeychain keychain_{runtime_.main()};
    testing::NodeServer console_{"console-server.js", {"--test-control"}};
    QTemporaryDir folder_;
    std::map<std::string, std::string> files_;
    testing::LocalHttpServer feed_{
        [this](const testing::LocalHttpServer::Received& request) {
            testing::LocalHttpServer::Reply reply;
            if (auto file = files_.find(request.target); file != files_.end()) reply.body = file->second;
            else reply.status = 404;
            return reply;
        },
        testing::LocalHttpServer::Tls{(fs::path(work_->path().toStdString()) / "certs" / "localhost.pem").string(),
                                      (fs::path(work_->path().toStdString()) / "certs" / "localhost.key").string()},
        feedPort};
    testing::NodeServer signalling_{"signalling-server.js", {"--port", std::to_string(signallingPort), "--test-control"}};
    pid_t launchedByTheDesktop_ = -1;
};

TEST_F(UpdateReleaseTest, VersionOneFindsTheNextInstallsItAndTheNextRunsAndStartsAtLogin) {
    const fs::path work = work_->path().toStdString();
    run(KORVALINTH_SOURCE_DIR "/tools/make-install-layout " + quoted(install()) + " " +
        quoted(work / "releases" / "1.0.0" / "korvalinth-1.0.0-1.tar") + " >/dev/null");
    EXPECT_EQ(output(quoted(install() / "korvalinth") + " --version"), "korvalinth 1.0.0 (1)");
    // Turned on under an earlier build, which named its own version folder.
    const auto entry = root() / "config" / "autostart" / "korvalinth.desktop";
    fs::create_directories(entry.parent_path());
    writeFile(entry, "[Desktop Entry]\nType=Application\nName=korvalinth\nExec=\"" +
                         (install() / "versions" / "1.0.0-1" / "bin" / "korvalinth").string() +
                         "\"\nX-GNOME-Autostart-enabled=true\n");

    storeSignIn();
    testing::ChildProcess host({(install() / "korvalinth").string()}, false);
    ASSERT_TRUE(waitForLog("Initial launch confirmed: 1.0.0 (1)", 60s)) << log();
    EXPECT_EQ(versionsAskingForADeviceId(), std::vector<std::string>{"1.0.0"});
    EXPECT_NE(readAll(entry).find("Exec=\"" + (install() / "korvalinth").string() + "\"\n"), std::string::npos)
        << readAll(entry);
    const auto [deviceId, accessCode] = identity();
    ASSERT_TRUE(testing::pumpUntil([&] { return testing::deviceOnline(signalling_.port(), deviceId); }, 60s)) << log();

    {
        testing::WholeRoadController controller(
            runtime_, {{"url", signalling_.url() + "/controller"}, {"deviceId", deviceId}, {"accessCode", accessCode}});
        const auto hellos = controller.waitFor("hellos", 60s);
        ASSERT_TRUE(hellos) << json::serialize(json::value_from(controller.events())) << log();
        // The first scheduled check comes a minute after the start; the install waits for the session.
        ASSERT_TRUE(waitForLog("its installation is postponed until the active session ends", 180s)) << log();
        EXPECT_EQ(fs::read_symlink(install() / "current"), fs::path("versions/1.0.0-1"));
        EXPECT_EQ(logged("Update 1.1.0 installed"), 0);
    }
    ASSERT_TRUE(waitForLog("Update 1.1.0 installed; relaunching", 60s)) << log();
    ASSERT_TRUE(waitForLog("Update first launch confirmed: 1.0.0 (1) -> 1.1.0 (2)", 60s)) << log();
    EXPECT_EQ(fs::read_symlink(install() / "current"), fs::path("versions/1.1.0-2"));
    EXPECT_TRUE(testing::pumpUntil([&] { return !fs::exists(install() / "versions" / "1.0.0-1"); }, 10s));
    EXPECT_EQ(output(quoted(install() / "korvalinth") + " --version"), "korvalinth 1.1.0 (2)");
    EXPECT_FALSE(host.waitForExit(0ms)) << "the relaunched host ended";

    host.sendSignal(SIGTERM);
    const auto status = host.waitForExit(5s);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << log();

    // At the next login. The host sends its facts when it obtains a Device ID:
    // the one it has is forgotten, so that 1.1.0 asks for one.
    const auto defaults = root() / "config" / "korvalinth" / "defaults.json";
    auto stored = json::parse(readAll(defaults)).as_object();
    stored.erase("deviceId");
    writeFile(defaults, json::serialize(stored));
    startAsTheDesktopDoes(entry);
    ASSERT_TRUE(waitForLog("AppEnvironment.start", 60s, 3)) << log();
    EXPECT_TRUE(testing::pumpUntil(
        [&] { return versionsAskingForADeviceId() == std::vector<std::string>{"1.1.0"}; }, 30s))
        << log();
}

}  // namespace
}  // namespace korvalinth

#pragma once

#include "core/http/UrlSession.h"
#include "core/update/AppBundle.h"
#include "core/update/InstallLayout.h"
#include "core/update/Relaunch.h"
#include "core/update/UpdateFramework.h"
#include "platform/runtime/KeptTask.h"
#include "platform/runtime/MainExecutor.h"
#include "platform/runtime/Serial.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>

namespace korvalinth::update {

// Where updates come from and how they are trusted: fixed when the host is
// built (CMake KORVALINTH_UPDATE_FEED_URL, KORVALINTH_UPDATE_PUBLIC_KEY), never
// taken from the user's settings.
struct UpdaterConfiguration {
    std::string feedUrl;    // https
    std::string publicKey;  // base64 of the Ed25519 public key's 32 raw bytes
    std::chrono::seconds firstCheckDelay{60};
    std::chrono::seconds checkInterval{std::chrono::hours(24)};

    static UpdaterConfiguration builtIn();
};

// Our appcast updater: reads the feed, picks the newest item that this system
// can run and that is newer than the installed copy, downloads its archive
// (no more than the enclosure's length), checks its Ed25519 signature before
// anything of it is used, unpacks it beside the installed versions, asks the
// delegate whether to wait, switches `current` and relaunches. Its API and
// the delegates run on the main thread; the network and file work on a
// serial executor of the I/O pool.
class AppcastUpdater final : public UpdaterController,
                             public FrameworkUpdater,
                             public std::enable_shared_from_this<AppcastUpdater> {
public:
    static constexpr std::uint64_t maxArchiveBytes = 1024ull * 1024 * 1024;

    struct Environment {
        runtime::MainExecutor main;
        asio::any_io_executor pool;
        http::UrlSession& session;
        UpdaterConfiguration configuration;
        std::function<std::optional<InstallLayout>(std::string& whyNot)> findLayout;
        std::string systemVersion;
        // Leaves the process and starts the new version.
        std::function<void(Relaunch relaunch)> relaunch;
        // The release this program is; its install folder's facts must say the same.
        AppBundle running = AppBundle::main();
        // A release ("1.4.3-58") that did not start here: it is not offered again.
        std::string failedRelease;
    };

    // The standard controller factory: each controller starts its updater at once.
    static ControllerFactory factory(Environment environment);

    // The framework shows no window of its own, so the user driver is not asked.
    AppcastUpdater(Environment environment, UpdaterDelegate& delegate);

    FrameworkUpdater& updater() override { return *this; }
    void launchConfirmed() override;

    bool canCheckForUpdates() const override { return usable_ && !cycleRunning_; }
    void checkForUpdates() override;
    void setAutomaticallyChecksForUpdates(bool enabled) override { automaticChecks_ = enabled; }
    void setAutomaticallyDownloadsUpdates(bool enabled) override { automaticDownloads_ = enabled; }

    // Scheduled checks begin; nothing when updates are unavailable (logged once).
    void startUpdater();

private:
    class PendingInstall;

    void startCycle(bool download);
    awaitable<void> runCycle(bool download);
    awaitable<std::optional<UpdateItem>> findUpdate();
    awaitable<std::filesystem::path> downloadAndStage(UpdateItem item);
    void offerInstall(const UpdateItem& item, std::filesystem::path staging);
    void install(PendingInstall& pending);

    Environment environment_;
    UpdaterDelegate& delegate_;
    std::optional<InstallLayout> layout_;
    AppBundle installed_;
    bool usable_ = false;
    bool cycleRunning_ = false;
    bool automaticChecks_ = true;
    bool automaticDownloads_ = true;
    bool launchConfirmed_ = false;
    std::set<std::string> reportedSkips_;
    runtime::SerialExecutor io_;
    runtime::KeptTask schedule_;
};

}  // namespace korvalinth::update

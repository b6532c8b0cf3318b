/*
 * Runs update cycles: a timed schedule or a manual check spawns a coroutine on the main executor,
 * which fetches the feed, picks an item and, when asked to download, stages its archive and offers
 * it for install. Fetching and staging are handed to io_ and awaited, while the state flags and
 * delegate calls stay on the main executor. startUpdater has to succeed first, on an object owned
 * by a shared_ptr, because it fills layout_ and installed_, which the later steps dereference
 * without a test. Failed steps throw, and runCycle turns the exception into the UpdateError that
 * the delegate receives.
 */
#include "core/update/AppcastUpdater.h"

#include "core/logging/AppLogger.h"
#include "core/update/Appcast.h"
#include "core/update/TarArchive.h"
#include "core/update/UpdateSignature.h"
#include "platform/runtime/LogText.h"
#include "platform/runtime/TaskFailures.h"
#include "platform/runtime/Timing.h"

#include <boost/beast/http/error.hpp>
#include <boost/url/parse.hpp>

#include <stdexcept>

namespace korvalinth::update {

namespace fs = std::filesystem;
using Code = UpdateError::Code;

namespace {

constexpr auto category = AppLogger::Category::system;

// Carries a ready UpdateError up through the coroutines, so runCycle reports the code chosen where
// the step failed instead of deriving one from the exception's type.
class UpdateFailure : public std::runtime_error {
public:
    UpdateFailure(Code code, const std::string& description)
        : std::runtime_error(description), error(UpdateError::of(code, description)) {}
    UpdateError error;
};

boost::urls::url parsedUrl(const std::string& text) {
    auto url = boost::urls::parse_absolute_uri(text);
    if (!url) throw UpdateFailure(Code::notConfigured, "The update feed address is not valid.");
    // The parse result is a view into `text`; copying it into an owning url lets the returned
    // value outlive that string.
    return boost::urls::url(*url);
}

// Names the version folder and is also matched against Environment::failedRelease, so both need
// one form: version 1.4.3 with build 58 gives "1.4.3-58".
std::string folderName(const UpdateItem& item) { return item.version + "-" + item.build; }

// Why the installed facts cannot be compared with the feed's versions; "" when they can.
std::string whyNotComparable(const AppBundle& installed, const AppBundle& running, const fs::path& file) {
    if (!installed.version || !installed.build) return file.string() + " holds no readable version and build";
    const auto text = *installed.version + " (" + *installed.build + ")";
    // Comparing a value with itself tests its form: compareVersions gives nothing for text such as
    // "1.4.2-beta".
    if (!compareVersions(*installed.version, *installed.version) || !compareVersions(*installed.build, *installed.build)) {
        return file.string() + " says " + text + ", which is not a release version";
    }
    // Compares the texts, not the numbers: "1.4" and "1.4.0" count as different here, though
    // compareVersions holds them equal.
    if (installed.version != running.version || installed.build != running.build) {
        return file.string() + " says " + text + " but this program is " + running.version.value_or("?") + " (" +
               running.build.value_or("?") + ")";
    }
    return {};
}

}  // namespace

// An unpacked update waiting for its install; given up (its folder removed)
// when dropped before it ran.
class AppcastUpdater::PendingInstall {
public:
    PendingInstall(UpdateItem item, fs::path staging) : item(std::move(item)), staging(std::move(staging)) {}
    ~PendingInstall() {
        if (installed) return;
        // With an error_code a failed removal does not throw; an exception leaving the destructor
        // would end the process.
        std::error_code ignored;
        fs::remove_all(staging, ignored);
    }
    UpdateItem item;
    fs::path staging;
    // Set once the layout has switched; it stops a repeated install and tells the destructor to
    // leave the staging path alone.
    bool installed = false;
};

ControllerFactory AppcastUpdater::factory(Environment environment) {
    return [environment](UpdaterDelegate& delegate, UserDriverDelegate&) {
        // The shared_ptr must exist before startUpdater runs, because the schedule takes
        // weak_from_this().
        auto controller = std::make_shared<AppcastUpdater>(environment, delegate);
        controller->startUpdater();
        return controller;
    };
}

// io_ takes the pool from environment_, since the parameter has been moved from by then; this
// relies on environment_ being declared before io_.
AppcastUpdater::AppcastUpdater(Environment environment, UpdaterDelegate& delegate)
    : environment_(std::move(environment)), delegate_(delegate), io_(environment_.pool) {}

void AppcastUpdater::startUpdater() {
    const auto& configuration = environment_.configuration;
    std::string whyNot;
    if (configuration.feedUrl.empty() || configuration.publicKey.empty()) {
        whyNot = "this build has no update feed or signing key";
    } else if (auto key = decodeBase64(configuration.publicKey); !key || key->size() != 32) {
        whyNot = "this build's update signing key is not a base64 Ed25519 public key";
    } else if ((layout_ = environment_.findLayout(whyNot))) {
        const auto file = layout_->versionFolder() / AppBundle::infoFileName;
        installed_ = AppBundle::fromInfoFile(file);
        whyNot = whyNotComparable(installed_, environment_.running, file);
        // Never "any release is newer" for an installation that cannot say what it is.
        if (!whyNot.empty()) layout_.reset();
    }
    if (!layout_) {
        AppLogger::shared().info("Updates unavailable: " + whyNot, category);
        return;
    }
    // From here on layout_ and both installed_ values are set, which findUpdate and
    // downloadAndStage rely on. The early return above leaves usable_ false, so manual checks are
    // refused as well.
    usable_ = true;
    schedule_.start("update schedule", environment_.main, [weak = weak_from_this()]() -> awaitable<void> {
        auto delay = std::chrono::seconds(0);
        for (bool first = true;; first = false) {
            {
                // The strong reference ends with this scope, before the sleep; held across it, the
                // schedule would keep the updater alive for the whole delay.
                auto self = weak.lock();
                if (!self) co_return;
                // With the default configuration the first check comes after 60 seconds and later
                // ones at intervals of 24 hours.
                delay = first ? self->environment_.configuration.firstCheckDelay
                              : self->environment_.configuration.checkInterval;
                if (self->automaticChecks_) self->delegate_.willScheduleUpdateCheck(delay);
            }
            co_await runtime::sleepFor(delay);
            auto self = weak.lock();
            if (!self) co_return;
            // The switches are read after the sleep, so a change made meanwhile counts for this
            // round. A round that meets a running cycle is skipped, not queued.
            if (self->automaticChecks_ && self->canCheckForUpdates()) self->startCycle(self->automaticDownloads_);
        }
    });
}

void AppcastUpdater::checkForUpdates() {
    // A manual check downloads what it finds even when automatic downloads are off.
    if (canCheckForUpdates()) startCycle(true);
}

void AppcastUpdater::launchConfirmed() {
    // A call without a layout returns before the flag is set, so it does not use up the single
    // cleanup.
    if (!layout_ || launchConfirmed_) return;
    launchConfirmed_ = true;
    layout_->removeSuperseded();
}

void AppcastUpdater::startCycle(bool download) {
    // Set before the coroutine is spawned, so a second check arriving before it runs is already
    // refused; runCycle clears it.
    cycleRunning_ = true;
    asio::co_spawn(
        environment_.main, [self = shared_from_this(), download] { return self->runCycle(download); }, runtime::loggedDetached("update cycle"));
}

awaitable<void> AppcastUpdater::runCycle(bool download) {
    // Filled by the handlers and reported after them, so a cycle with an update, without one or
    // with an error leaves through the same last two steps.
    std::optional<UpdateError> failure;
    try {
        auto item = co_await findUpdate();
        if (!item) {
            delegate_.didNotFindUpdate();
        } else {
            delegate_.didFindValidUpdate(*item);
            if (download) {
                delegate_.willDownloadUpdate(*item);
                auto staging = co_await downloadAndStage(*item);
                delegate_.didDownloadUpdate(*item);
                offerInstall(*item, std::move(staging));
            }
        }
    } catch (const UpdateFailure& updateFailure) {
        failure = updateFailure.error;
    } catch (const boost::system::system_error& transport) {
        if (transport.code() == asio::error::operation_aborted) {
            // downloadAndStage caps the body at the enclosure's length; running past that cap is
            // told apart here from a connection that failed.
            failure = UpdateError::of(Code::cancelled, "The update check was cancelled.");
        } else if (transport.code() == boost::beast::http::error::body_limit) {
            failure = UpdateError::of(Code::downloadFailed, "The update is larger than the feed says.");
        } else {
            failure = UpdateError::of(Code::feedUnavailable, "The update server could not be reached: " +
                                                                 transport.code().message() + ".");
        }
    } catch (const std::exception& unexpected) {
        // A full disk at staging, memory running out: this cycle ends, the next one is scheduled as ever.
        failure = UpdateError::of(Code::failed, std::string("The update failed: ") + unexpected.what());
    } catch (...) {
        failure = UpdateError::of(Code::failed, "The update failed.");
    }
    // Cleared before the delegate is told, so a check it starts from within that callback is
    // accepted.
    cycleRunning_ = false;
    delegate_.didFinishUpdateCycle(failure);
}

awaitable<std::optional<UpdateItem>> AppcastUpdater::findUpdate() {
    http::HttpRequest request;
    request.url = parsedUrl(environment_.configuration.feedUrl);
    if (request.url.scheme_id() != boost::urls::scheme::https) {
        throw UpdateFailure(Code::notConfigured, "The update feed is not an https address.");
    }
    request.timeout = std::chrono::seconds(60);
    // The session is captured by reference and must outlive the task; the request is copied into
    // it.
    auto fetch = [&session = environment_.session, request]() -> awaitable<std::optional<http::HttpResponse>> {
        co_return co_await session.send(request);
    };
    const auto response = co_await io_.run(std::move(fetch));
    if (!response || response->status != 200) {
        throw UpdateFailure(Code::feedUnavailable, "The update feed answered with status " +
                                                       std::to_string(response ? response->status : 0) + ".");
    }
    Appcast appcast;
    try {
        appcast = parseAppcast(response->body);
    } catch (const std::runtime_error& invalid) {
        throw UpdateFailure(Code::feedInvalid, std::string("The update feed cannot be read: ") + invalid.what());
    }
    for (const auto& skipped : appcast.skipped) {
        // insert reports true for a new entry only, so an unreadable item that stays in the feed
        // is logged once per updater instead of at each check.
        if (reportedSkips_.insert(skipped).second) {
            AppLogger::shared().warning("Update feed item ignored, it cannot be read: " + runtime::logText(skipped),
                                        category);
        }
    }
    std::optional<UpdateItem> best;
    bool onlyForNewerSystems = false;
    for (auto& item : appcast.items) {
        if (!isNewerThan(item, *installed_.version, *installed_.build)) continue;
        // Holds back this exact release only: after 1.4.3-58 failed to start, 1.4.3-59 can still
        // be offered.
        if (folderName(item) == environment_.failedRelease) {
            if (reportedSkips_.insert(environment_.failedRelease).second) {
                AppLogger::shared().warning("Update " + runtime::logText(item.displayVersion) +
                                                " is not offered again: it did not start on this machine",
                                            category);
            }
            continue;
        }
        if (item.minimumSystemVersion) {
            // A system at 12.4 fails a minimum of 13.0 and passes one of 12.0. Versions that
            // cannot be compared count as not met.
            const auto order = compareVersions(environment_.systemVersion, *item.minimumSystemVersion);
            if (!order || *order < 0) {
                onlyForNewerSystems = true;
                continue;
            }
        }
        // Keeps the newest so far, whatever the feed's order: for 1.4.3, 1.5.0, 1.4.9 with 1.4.2
        // installed, best becomes 1.4.3, then 1.5.0, and stays there.
        if (!best || isNewerThan(item, best->version, best->build)) best = std::move(item);
    }
    if (!best && onlyForNewerSystems) {
        AppLogger::shared().info("Update feed: the newer versions need a newer system than " +
                                     environment_.systemVersion,
                                 category);
    }
    co_return best;
}

awaitable<fs::path> AppcastUpdater::downloadAndStage(UpdateItem item) {
    // Tested before the request, because the whole archive is held in memory; the limit is 1 GiB.
    if (item.length > maxArchiveBytes) throw UpdateFailure(Code::downloadFailed, "The update is too large.");
    http::HttpRequest request;
    request.url = boost::urls::url(boost::urls::parse_absolute_uri(item.url).value());
    request.timeout = std::chrono::minutes(30);
    request.maxBodyBytes = static_cast<std::size_t>(item.length);
    // Runs on the I/O executor, so the layout and key are copied in rather than read from members
    // that belong to the main thread.
    auto work = [&session = environment_.session, request, item, layout = *layout_,
                 key = environment_.configuration.publicKey]() -> awaitable<fs::path> {
        const auto response = co_await session.send(request);
        if (!response || response->status != 200) {
            throw UpdateFailure(Code::downloadFailed, "The update download answered with status " +
                                                          std::to_string(response ? response->status : 0) + ".");
        }
        if (response->body.size() != item.length) {
            throw UpdateFailure(Code::downloadFailed, "The downloaded update is shorter than the feed says.");
        }
        // Nothing of the archive is used before its signature holds.
        if (!verifyEd25519(response->body, item.signature, key)) {
            throw UpdateFailure(Code::signatureInvalid, "The update's signature is missing or not valid.");
        }
        const auto staging = layout.makeStagingFolder();
        try {
            unpackTar(response->body, staging);
            const auto facts = AppBundle::fromInfoFile(staging / AppBundle::infoFileName);
            // The signature covers the archive's bytes, not the feed's version fields. An archive
            // of 1.4.2 listed as 1.4.3 passes the signature test and is refused here.
            if (facts.version != item.version || facts.build != item.build) {
                throw ArchiveError("the archive does not hold version " + item.version + " (" + item.build + ")");
            }
            // Turns the launch path into one inside the staging folder:
            // <root>/current/bin/korvalinth relative to <root>/current is bin/korvalinth.
            if (!fs::is_regular_file(staging / layout.relaunchProgram().lexically_relative(layout.root() / "current"))) {
                throw ArchiveError("the archive holds no program to start");
            }
        } catch (const ArchiveError& invalid) {
            // unpackTar leaves what it wrote when it throws, so the folder is removed before the
            // failure is passed on.
            std::error_code ignored;
            fs::remove_all(staging, ignored);
            throw UpdateFailure(Code::archiveInvalid, std::string("The update archive is refused: ") + invalid.what());
        }
        co_return staging;
    };
    co_return co_await io_.run(std::move(work));
}

void AppcastUpdater::offerInstall(const UpdateItem& item, fs::path staging) {
    auto pending = std::make_shared<PendingInstall>(item, std::move(staging));
    // The closure shares ownership of the pending install but not of the updater: once the updater
    // is gone a call does nothing, and dropping the closure lets the staging folder be removed.
    std::function<void()> proceed = [weak = weak_from_this(), pending] {
        if (auto self = weak.lock()) self->install(*pending);
    };
    // The local `pending` keeps the object valid for the immediate install although the closure
    // has been moved away.
    if (!delegate_.shouldPostponeInstall(item, std::move(proceed))) install(*pending);
}

void AppcastUpdater::install(PendingInstall& pending) {
    if (pending.installed) return;
    try {
        layout_->install(pending.staging, folderName(pending.item));
    } catch (const std::exception& failure) {
        delegate_.didFinishUpdateCycle(
            UpdateError::of(Code::installFailed, std::string("The update could not be installed: ") + failure.what()));
        return;
    }
    pending.installed = true;
    AppLogger::shared().info("Update " + runtime::logText(pending.item.displayVersion) + " installed; relaunching",
                             category);
    // The delegate is told first, because the relaunch call leaves the process.
    delegate_.willRelaunchApplication();
    environment_.relaunch(Relaunch(*layout_));
}

}  // namespace korvalinth::update

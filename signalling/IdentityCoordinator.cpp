#include "signalling/IdentityCoordinator.h"

#include "platform/device/PlatformName.h"
#include "platform/runtime/TaskFailures.h"

#include <QSysInfo>

#include <algorithm>
#include <string_view>

namespace korvalinth {

using signalling::AckStatus;
using signalling::SocketAck;
using signalling::SocketClient;
using StoredCode = AccessCodeStore::Loaded::Outcome;

namespace {

constexpr auto category = AppLogger::Category::signal;
constexpr const char* kDeviceIdKey = "deviceId";
// Serves as the required length of a Device ID and as the length of the Access Codes drawn here.
constexpr std::size_t kIdentityLength = 6;
constexpr const char* kOsFamily = "Linux";
constexpr std::string_view kHidden = "******";

bool isPresent(const std::optional<std::string>& text) { return text && !text->empty(); }

// A Device ID counts when it has six characters (code points, not bytes), none
// of them a space or a control character.
bool isDeviceId(std::string_view text) {
    const bool printable = std::none_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7F;
    });
    const auto characters = std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; });
    return printable && static_cast<std::size_t>(characters) == kIdentityLength;
}

// A text that came from the server or from an error, ready for a log line:
// the Access Code it may echo is hidden.
std::string withoutCode(std::string text, const std::string& code) {
    // An empty code would match at every position, and the loop below would insert stars without
    // end.
    if (code.empty()) return text;
    // The search resumes behind the inserted stars, so a code that itself contains stars cannot
    // match its own replacement.
    for (auto at = text.find(code); at != std::string::npos; at = text.find(code, at + kHidden.size())) {
        text.replace(at, code.size(), kHidden);
    }
    return text;
}

std::string hostName() { return QSysInfo::machineHostName().toStdString(); }

// Holds a flag set while it lives, or until `end`.
class Busy {
public:
    explicit Busy(bool& flag) : flag_(&flag) { flag = true; }
    ~Busy() { end(); }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;
    void end() {
        if (flag_) *flag_ = false;
        // Forgetting the flag keeps the destructor from clearing it later, when another holder may
        // have set it again.
        flag_ = nullptr;
    }

private:
    bool* flag_;
};

}  // namespace

IdentityCoordinator::IdentityError IdentityCoordinator::IdentityError::updateFailed(std::string message) {
    return IdentityError(Kind::updateFailed, "updateFailed(\"" + message + "\")");
}

IdentityCoordinator::IdentityError IdentityCoordinator::IdentityError::notReady() {
    return IdentityError(Kind::notReady, "notReady");
}

// One rotation under way, which later callers wait for.
struct IdentityCoordinator::Rotation {
    // With the latest possible expiry the timer serves as a signal: waiters wake when it is
    // cancelled, not when time runs out.
    explicit Rotation(const asio::any_io_executor& ex) : done(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer done;  // cancelled when the rotation has ended
    bool finished = false;
    std::exception_ptr failure;
};

IdentityCoordinator::IdentityCoordinator(Collaborators c, Clock clock)
    : serial_(c.pool),
      main_(c.main),
      http_(c.http),
      serverManager_(c.serverManager),
      signal_(c.signal),
      deviceInfo_(c.deviceInfo),
      identity_(c.identity),
      logger_(c.logger),
      defaults_(c.defaults),
      accessCodes_(c.accessCodes),
      clock_(std::move(clock)),
      wait_(std::move(c.wait)),
      requestBackoff_(std::move(c.random)) {}

awaitable<void> IdentityCoordinator::bootstrap() {
    return serial_.run([this] { return bootstrapBody(); });
}

awaitable<bool> IdentityCoordinator::isReady() {
    // Both values must be present and non-empty, the same condition that registerBody sets before
    // it sends anything.
    return serial_.run([this]() -> awaitable<bool> {
        const auto now = co_await current();
        co_return isPresent(now.deviceId) && isPresent(now.accessCode);
    });
}

// The reset of repairTried_ sits here and not in registerBody, so a retry after a repair, or a
// registration that identifyBody starts, does not gain another replacement of the Device ID.
awaitable<void> IdentityCoordinator::registerDevice() {
    return serial_.run([this]() -> awaitable<void> {
        // A registration that is not nested in another starts a connection's chain.
        if (!isRegistering_) repairTried_ = false;
        co_await registerBody();
    });
}

awaitable<void> IdentityCoordinator::identifyDevice() {
    return serial_.run([this] { return identifyBody(); });
}

awaitable<void> IdentityCoordinator::rotateAccessCode() {
    return serial_.run([this]() -> awaitable<void> {
        // A caller that arrives during a rotation joins it and shares its outcome, so overlapping
        // calls produce one new code. The local shared_ptr keeps the Rotation alive after
        // rotation_ is reset.
        if (auto running = rotation_) {
            auto state = co_await asio::this_coro::cancellation_state;
            // Cancelling the timer ends the wait with an exception, and so does cancelling the
            // caller. The finished flag and the cancellation state tell the two apart.
            while (!running->finished) {
                try {
                    co_await running->done.async_wait(use_awaitable);
                } catch (const boost::system::system_error&) {
                    if (state.cancelled() != asio::cancellation_type::none) throw;  // the caller's own cancellation
                }
            }
            if (running->failure) std::rethrow_exception(running->failure);
            co_return;
        }
        auto rotation = std::make_shared<Rotation>(serial_.executor());
        rotation_ = rotation;
        try {
            co_await rotateBody();
        } catch (...) {
            // The failure is kept rather than thrown at once, so that the waiters are released
            // first and can rethrow it too.
            rotation->failure = std::current_exception();
        }
        // finished must be set before the cancel, or a woken waiter would wait again on a timer
        // that nobody cancels any more. Resetting rotation_ lets the next call start a new
        // rotation.
        rotation->finished = true;
        rotation_.reset();
        rotation->done.cancel();
        if (rotation->failure) std::rethrow_exception(rotation->failure);
    });
}

IdentityCoordinator::Facts IdentityCoordinator::gatherFacts() {
    return {installId(defaults_),          deviceInfo_.primaryMACAddress(), hostName(),
            deviceInfo_.osVersionString(), deviceInfo_.hardwareModel(),     deviceInfo_.manufacturer(),
            deviceInfo_.appVersion()};
}

awaitable<void> IdentityCoordinator::obtainMissingDeviceId() {
    return serial_.run([this]() -> awaitable<void> {
        if (isPresent((co_await current()).deviceId)) co_return;
        co_await applyDeviceId(gatherFacts());
    });
}

awaitable<void> IdentityCoordinator::setOnDeviceIdObtained(OnDeviceIdObtained callback) {
    auto body = [this, callback = std::move(callback)]() -> awaitable<void> {
        onDeviceIdObtained_ = callback;
        co_return;
    };
    return serial_.run(std::move(body));
}

void IdentityCoordinator::scheduleDeviceIdRequest() {
    cancelDeviceIdRequest();
    const auto attempt = requestBackoff_.next();
    // Never sooner than the spacing of requests allows.
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    const auto sinceLast = std::max(milliseconds(0), duration_cast<milliseconds>(clock_() - *lastApplyAttempt_));
    const auto delay = std::max(attempt.delay, duration_cast<milliseconds>(applySpacing) - sinceLast);
    logger_.info("Device ID request again in " + std::to_string(delay.count()) + " ms", category);
    auto wait = [this, ticket = requestTicket_, delay]() { return requestAfterWait(ticket, delay); };
    requestTask_.start("IdentityCoordinator device ID request", serial_.executor(), std::move(wait));
}

awaitable<void> IdentityCoordinator::requestAfterWait(std::uint64_t ticket, std::chrono::milliseconds delay) {
    co_await wait_(delay);
    // The request runs apart from this task, which its own scheduling cancels.
    auto request = [this, ticket]() -> awaitable<void> {
        if (ticket != requestTicket_) co_return;
        if (!co_await applyDeviceId(gatherFacts())) co_return;
        if (auto callback = onDeviceIdObtained_) co_await callback();
    };
    asio::co_spawn(serial_.executor(), std::move(request), runtime::loggedDetached("IdentityCoordinator device ID request"));
}

void IdentityCoordinator::cancelDeviceIdRequest() {
    ++requestTicket_;
    requestTask_.cancel();
}

awaitable<void> IdentityCoordinator::bootstrapBody() {
    Facts facts = gatherFacts();
    std::function<void(IdentityState&)> publish = [facts](IdentityState& s) {
        s.setUuid(facts.installId);
        s.setMacAddress(facts.macAddress);
        s.setHostname(facts.hostName);
        s.setDeviceName(facts.hostName);
        s.setOsVersion(facts.osVersion);
        s.setPlatform(platform::kPlatformName);
        s.setClientVersion(facts.appVersion);
    };
    co_await onIdentity(std::move(publish));

    const auto stored = defaults_.string(kDeviceIdKey);
    if (!stored || !isDeviceId(*stored)) {
        co_await applyDeviceId(std::move(facts));
        co_return;
    }
    const auto loaded = co_await accessCodes_.load();
    std::string code = loaded.code;
    if (loaded.outcome == StoredCode::absent) {
        code = randomCode(kIdentityLength);
        co_await accessCodes_.save(code);
    } else if (loaded.outcome == StoredCode::unreadable) {
        // The stored code may be the one the user handed out: it is read again
        // and put back, never replaced by this one.
        code = randomCode(kIdentityLength);
        runOnlyCode_ = code;
        logger_.warning(
            "Access Code unreadable in the keychain: a code for this run only is in force until it can be read",
            category);
        auto recover = [this, code] { return recoverStoredCode(code); };
        recoveryTask_.start("IdentityCoordinator access code recovery", serial_.executor(), std::move(recover));
    }
    std::function<void(IdentityState&)> restore = [id = *stored, code](IdentityState& s) {
        s.setDeviceId(id);
        s.setAccessCode(code);
    };
    co_await onIdentity(std::move(restore));
    logger_.info("Using cached identity id=" + *stored, category);
}

awaitable<bool> IdentityCoordinator::applyDeviceId(Facts facts) {
    if (isApplying_) co_return false;
    const Date now = clock_();
    if (lastApplyAttempt_ && now - *lastApplyAttempt_ < applySpacing) {
        logger_.warning("applyDeviceId throttled", category);
        scheduleDeviceIdRequest();
        co_return false;
    }
    Busy busy(isApplying_);
    lastApplyAttempt_ = now;
    cancelDeviceIdRequest();
    const bool applied = co_await requestDeviceId(std::move(facts));
    if (applied) {
        requestBackoff_.reset();
    } else {
        scheduleDeviceIdRequest();
    }
    co_return applied;
}

awaitable<bool> IdentityCoordinator::requestDeviceId(Facts facts) {
    const std::string code = randomCode(kIdentityLength);
    signalling::RetrieveDeviceIdRequest request{facts.macAddress.value_or(""),
                                                facts.installId,
                                                code,
                                                facts.hostName,
                                                facts.hardwareModel,
                                                facts.manufacturer,
                                                kOsFamily,
                                                facts.osVersion,
                                                platform::kPlatformName,
                                                facts.appVersion};
    std::optional<signalling::RetrieveDeviceIdResponse> response;
    std::string failure;
    try {
        const auto server = co_await serverManager_.resolve();
        response = co_await http_.postJSON<signalling::RetrieveDeviceIdResponse>(
            http::appendingPathComponent(server, "api/retrieveDeviceId"), request, std::nullopt);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!response) {
        logger_.error("applyDeviceId error: " + withoutCode(failure, code), category);
        co_return false;
    }
    if (!response->success || !response->deviceId) {
        logger_.error("retrieveDeviceId failed: " + withoutCode(response->error.value_or("no deviceId"), code), category);
        co_return false;
    }
    const std::string deviceId = *response->deviceId;
    if (!isDeviceId(deviceId)) {
        logger_.error("retrieveDeviceId failed: the deviceId given is not six printable characters", category);
        co_return false;
    }
    defaults_.set(kDeviceIdKey, DefaultsValue{deviceId});
    runOnlyCode_.reset();
    co_await accessCodes_.save(code);
    std::function<void(IdentityState&)> apply = [deviceId, code](IdentityState& s) {
        s.setDeviceId(deviceId);
        s.setAccessCode(code);
    };
    co_await onIdentity(std::move(apply));
    logger_.info("Applied new deviceId=" + deviceId, category);
    co_return true;
}

awaitable<void> IdentityCoordinator::registerBody() {
    if (isRegistering_) co_return;
    Busy busy(isRegistering_);

    const auto now = co_await current();
    if (!isPresent(now.deviceId) || !isPresent(now.accessCode)) {
        logger_.warning("registerDevice skipped: identity not ready", category);
        co_return;
    }
    const std::string& code = *now.accessCode;
    signalling::RegisterDevicePayload payload{*now.deviceId, code,        now.uuid,
                                              now.macAddress, platform::kPlatformName, now.hostname};
    SocketAck ack;
    try {
        ack = co_await signal_.registerDevice(std::move(payload));
    } catch (const std::exception& e) {
        logger_.error("register-device error: " + withoutCode(e.what(), code), category);
        co_return;
    }
    if (ack.status == AckStatus::success) {
        logger_.info("register-device success", category);
        co_return;
    }
    const std::string reason = ack.reason.value_or("?");
    logger_.warning("register-device failed: " + withoutCode(ack.message.value_or("?"), code) +
                        " reason=" + withoutCode(reason, code),
                    category);
    if (reason != "conflict" && reason != "invalid") co_return;
    if (repairTried_) {
        logger_.warning("register-device refused again with reason=" + reason +
                            "; the Device ID is not replaced again on this connection",
                        category);
        co_return;
    }
    repairTried_ = true;
    logger_.info("Re-applying deviceId due to " + reason, category);
    // The stored identity gives way only to a new one the server has granted.
    co_await applyDeviceId(gatherFacts());
    busy.end();
    co_await registerBody();
}

awaitable<void> IdentityCoordinator::identifyBody() {
    // Has its own flag, separate from registration, so identifying can go on to register.
    if (isIdentifying_) co_return;
    Busy busy(isIdentifying_);

    const auto now = co_await current();
    if (!isPresent(now.deviceId) || !now.accessCode) co_return;
    const std::string& code = *now.accessCode;
    signalling::DeviceIdentifyPayload payload{*now.deviceId, code, now.uuid, now.macAddress};
    SocketAck ack;
    try {
        ack = co_await signal_.identifyDevice(std::move(payload));
    } catch (const std::exception& e) {
        logger_.error("device-identify error: " + withoutCode(e.what(), code), category);
        co_return;
    }
    if (ack.status == AckStatus::success) {
        logger_.info("device-identify success", category);
        co_return;
    }
    const std::string message = ack.message.value_or("");
    logger_.warning("device-identify failed: " + withoutCode(message, code), category);
    // The server's message text decides here, by a case-sensitive search. Other failures end with
    // the log line above.
    if (message.find("not registered") == std::string::npos) co_return;
    logger_.info("device not registered, triggering register", category);
    // Identification is over at this point; releasing the flag lets a new one start while the
    // registration is still waiting.
    busy.end();
    co_await registerBody();
}

awaitable<void> IdentityCoordinator::rotateBody() {
    const auto now = co_await current();
    if (!now.deviceId) throw IdentityError::notReady();
    const std::string code = randomCode(kIdentityLength);
    const auto ack = co_await signal_.updateAccessCode(*now.deviceId, code);
    if (ack.status == AckStatus::success) {
        runOnlyCode_.reset();
        co_await accessCodes_.save(code);
        std::function<void(IdentityState&)> show = [code](IdentityState& s) { s.setAccessCode(code); };
        co_await onIdentity(std::move(show));
        co_return;
    }
    if (ack.reason == "unauthorized") {
        logger_.warning("update-access-code unauthorized, re-identify", category);
        co_await identifyBody();
    }
    throw IdentityError::updateFailed(withoutCode(ack.message.value_or("unknown"), code));
}

awaitable<void> IdentityCoordinator::recoverStoredCode(std::string runOnly) {
    for (const auto wait : rereadWaits) {
        co_await wait_(wait);
        if (runOnlyCode_ != runOnly) co_return;  // renewed, or a new identity, meanwhile
        const auto loaded = co_await accessCodes_.load();
        if (runOnlyCode_ != runOnly) co_return;
        // "No item" from a keyring that was locked a moment ago may be an unlock
        // prompt the user closed: only a code read counts.
        if (loaded.outcome != StoredCode::found) continue;
        if (co_await putBack(loaded.code, runOnly)) co_return;
    }
    logger_.warning("Access Code still unreadable in the keychain: this run keeps its own code, which is not stored",
                    category);
}

awaitable<bool> IdentityCoordinator::putBack(std::string code, std::string runOnly) {
    const auto now = co_await current();
    if (runOnlyCode_ != runOnly) co_return true;  // renewed meanwhile: the renewal stands
    if (!now.deviceId) co_return false;
    try {
        const auto ack = co_await signal_.updateAccessCode(*now.deviceId, code);
        if (ack.status != AckStatus::success) {
            logger_.warning("stored Access Code not put back in force: " +
                                withoutCode(withoutCode(ack.message.value_or("unknown"), code), runOnly),
                            category);
            co_return false;
        }
    } catch (const SocketClient::Error& e) {
        // Without a connection the server holds no code of this run: the next registration carries this one.
        if (e.error() != SocketClient::SocketError::notConnected) {
            logger_.warning(std::string("stored Access Code not put back in force: ") + e.what(), category);
            co_return false;
        }
    }
    if (runOnlyCode_ != runOnly) co_return true;  // the user renewed the code while the request ran
    runOnlyCode_.reset();
    std::function<void(IdentityState&)> show = [code](IdentityState& s) { s.setAccessCode(code); };
    co_await onIdentity(std::move(show));
    logger_.info("stored Access Code back in force", category);
    co_return true;
}

awaitable<IdentityCoordinator::Current> IdentityCoordinator::current() {
    // Copies the five values in one visit to main_, so they belong to the same moment and can be
    // used afterwards from any executor.
    auto read = [&s = identity_]() -> awaitable<Current> {
        co_return Current{s.deviceId(), s.accessCode(), s.uuid(), s.macAddress(), s.hostname()};
    };
    co_return co_await runtime::runOn(main_, std::move(read));
}

// Runs the given change on main_ and resumes the caller once it is done. The change should carry
// its values by copy, as those here do, since it runs on another executor.
awaitable<void> IdentityCoordinator::onIdentity(std::function<void(IdentityState&)> change) {
    auto hop = [&state = identity_, change = std::move(change)]() -> awaitable<void> {
        change(state);
        co_return;
    };
    co_await runtime::runOn(main_, std::move(hop));
}

}  // namespace korvalinth

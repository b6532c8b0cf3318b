/*
 * A repeating timer and the end of a room both lead to one check, which measures the wall clock
 * against a stored starting time and, once the interval has passed, spawns the rotation as a
 * coroutine on the main executor. That coroutine clears the busy flag when it returns and sets the
 * starting time of the next count, after a failure as well.
 */
#include "app/AccessCodeRotation.h"

#include "platform/runtime/TaskFailures.h"

#include <algorithm>
#include <exception>
#include <string>

namespace korvalinth {

AccessCodeRotation::AccessCodeRotation(Collaborators collaborators, std::chrono::milliseconds checkInterval)
    : c_(std::move(collaborators)) {
    timer_.setInterval(checkInterval);
    connect(&timer_, &QTimer::timeout, this, &AccessCodeRotation::check);
    connect(&c_.identity, &IdentityState::accessCodeChanged, this, [this] { countFrom_ = lastChange(); });
    // Before start() the starting time has not been read from the last change, so a room that ends
    // then must not trigger a check.
    connect(&c_.room, &RoomState::currentRoomIdChanged, this, [this] {
        if (timer_.isActive() && !c_.room.currentRoomId()) check();
    });
}

void AccessCodeRotation::start() {
    countFrom_ = lastChange();
    timer_.start();
}

std::chrono::system_clock::duration AccessCodeRotation::interval() const {
    return std::chrono::minutes(c_.settings.passwordRotationMinutes());
}

Date AccessCodeRotation::lastChange() const {
    const Date now = c_.clock();
    return std::min(c_.lastChange().value_or(now), now);
}

void AccessCodeRotation::check() {
    if (rotating_ || c_.settings.passwordRotationMinutes() <= 0) return;
    if (c_.room.currentRoomId() || !c_.socket.isConnected() || !c_.identity.accessCode()) return;
    const Date now = c_.clock();
    // A clock set back while running pulls the start with it: with a start of 12:00, a clock moved
    // to 10:00 and 30 minutes, rotation is due at 10:30, not 12:30.
    countFrom_ = std::min(countFrom_, now);
    if (now - countFrom_ < interval()) return;
    rotating_ = true;
    // The object may be destroyed during the await, so the coroutine owns a copy of the rotation
    // function and tests the guarded pointer before touching a member.
    asio::co_spawn(c_.main, [self = QPointer<AccessCodeRotation>(this), rotate = c_.rotate]() -> awaitable<void> {
        std::string failure;
        try {
            co_await rotate();
        } catch (const std::exception& error) {
            failure = error.what();
        } catch (...) {
            failure = "unknown error";
        }
        if (!self) co_return;
        self->rotating_ = false;
        const auto now = self->c_.clock();
        if (failure.empty()) {
            self->countFrom_ = now;
            self->c_.logger.info("access code rotated after " +
                                     std::to_string(self->c_.settings.passwordRotationMinutes()) + " min",
                                 AppLogger::Category::signal);
        } else {
            // With an interval of 30 minutes and a failure at 12:00 the start becomes 11:31, so
            // the ordinary comparison comes due at 12:01.
            self->countFrom_ = now - self->interval() + retryAfterFailure;
            self->c_.logger.warning("access code rotation failed: " + failure, AppLogger::Category::signal);
        }
    }, runtime::loggedDetached("access code rotation"));
}

}  // namespace korvalinth

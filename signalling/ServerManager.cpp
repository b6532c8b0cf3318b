/*
 * Decides which signalling server to use and remembers the choice in memory and in the user
 * defaults. resolve returns a fresh cached URL or starts one validation, which probes the
 * candidates together; callers that arrive meanwhile wait for the same result. A manual server
 * takes precedence over probing until it is cleared. The public methods run their bodies on the
 * serial executor, which also runs the validation and its completion handler, so the shared
 * members are used there without locks.
 */
#include "signalling/ServerManager.h"

#include "platform/runtime/Timing.h"

#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>

namespace korvalinth {
namespace {

constexpr const char* kIsManualKey = "signalServer.isManual";
constexpr const char* kUrlKey = "signalServer.url";
constexpr const char* kValidatedAtKey = "signalServer.validatedAt";

// The same error that Asio gives for a cancelled operation, so waiters see a dropped validation as
// a cancellation.
boost::system::system_error cancelled() { return boost::system::system_error(asio::error::operation_aborted); }

}  // namespace

// The state shared by one probing run and its waiters. Each holds it by shared pointer, so it
// outlives the reset of validatingTask_. Once finished is set, either winner or failure is set.
struct ServerManager::Validation {
    explicit Validation(const asio::any_io_executor& ex) : done(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer done;  // cancelled when the validation has ended
    asio::cancellation_signal cancel;
    // Cancelling the timer wakes only those already waiting; a waiter that comes later learns from
    // this flag that there is nothing to wait for.
    bool finished = false;
    std::optional<boost::urls::url> winner;
    std::exception_ptr failure;
};

ServerManager::ServerManager(const asio::any_io_executor& pool, std::vector<boost::urls::url> candidates,
                             HealthProbe probe, UserDefaults& defaults, Clock clock)
    : serial_(pool), candidates_(std::move(candidates)), probe_(std::move(probe)), defaults_(defaults),
      clock_(std::move(clock)) {
    // Only a manual choice is restored. A stored probe result is ignored here, as is a manual one
    // whose URL is missing or does not parse, and the first resolve then probes.
    if (!defaults_.boolReading(kIsManualKey)) return;
    auto text = defaults_.string(kUrlKey);
    if (!text) return;
    auto parsed = boost::urls::parse_uri(*text);
    if (!parsed) return;
    cached_ = boost::urls::url(*parsed);
    isManual_ = true;
    if (auto seconds = defaults_.number(kValidatedAtKey)) {
        validatedAt_ = Date(std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(*seconds)));
    }
}

awaitable<boost::urls::url> ServerManager::resolve(bool forceRefresh) {
    return serial_.run([this, forceRefresh]() -> awaitable<boost::urls::url> {
        // A manual server survives this call, so resolve returns it even on a forced refresh,
        // without probing.
        if (forceRefresh) clearCacheNow();
        if (cached_ && isCacheFresh()) co_return *cached_;
        // There is no suspension between this test and the assignment below, so two callers cannot
        // both start a validation.
        if (!validatingTask_) {
            auto validation = std::make_shared<Validation>(serial_.executor());
            validatingTask_ = validation;
            auto finish = [this, validation](std::exception_ptr error, std::optional<boost::urls::url> winner) {
                validation->finished = true;
                // clearCacheNow detaches a run by resetting validatingTask_, and a newer run may
                // already have taken its place. A detached run must not store its result or reset
                // the newer one; its waiters get the cancellation error.
                const bool current = validatingTask_ == validation;
                if (current) validatingTask_.reset();
                if (!current) {
                    validation->failure = std::make_exception_ptr(cancelled());
                } else if (error) {
                    validation->failure = error;
                } else if (isManual_) {
                    // A manual choice made meanwhile stands; the probe result is dropped.
                    validation->winner = cached_;
                } else if (!winner) {
                    validation->failure = std::make_exception_ptr(Failure(Failure::Kind::noCandidates));
                } else {
                    store(*winner, false);
                    validation->winner = winner;
                }
                // Comes after the outcome and the finished flag are set, because the woken waiters
                // read both.
                validation->done.cancel();
            };
            asio::co_spawn(serial_.executor(), [this] { return validate(); },
                           asio::bind_cancellation_slot(validation->cancel.slot(),
                                                        asio::bind_executor(serial_.executor(), std::move(finish))));
        }
        co_return co_await await(validatingTask_);
    });
}

// A validation under way is not cancelled: when it ends normally, its waiters receive this manual
// URL instead of the probe result.
awaitable<void> ServerManager::setManualServer(boost::urls::url url) {
    return serial_.run([this, url = std::move(url)]() -> awaitable<void> {
        store(url, true);
        co_return;
    });
}

awaitable<void> ServerManager::clearManualServer() {
    return serial_.run([this]() -> awaitable<void> {
        if (isManual_) {
            // Must precede clearCacheNow, which keeps the cached URL for as long as isManual_ is
            // set.
            isManual_ = false;
            clearCacheNow();
        }
        co_return;
    });
}

awaitable<void> ServerManager::clearCache() {
    return serial_.run([this]() -> awaitable<void> {
        clearCacheNow();
        co_return;
    });
}

// A manual URL does not age. A probed one counts as fresh while its age is strictly less than
// freshness.
bool ServerManager::isCacheFresh() const {
    if (isManual_) return cached_.has_value();
    return cached_ && validatedAt_ && clock_() - *validatedAt_ < freshness;
}

void ServerManager::clearCacheNow() {
    // Detaches the run before cancelling it, so that its handler finds itself no longer current.
    // This happens even when a manual server then keeps the cache.
    if (auto validation = std::exchange(validatingTask_, nullptr); validation && !validation->finished) {
        validation->cancel.emit(asio::cancellation_type::terminal);
    }
    if (isManual_) return;
    cached_.reset();
    validatedAt_.reset();
    defaults_.remove(kUrlKey);
    defaults_.remove(kValidatedAtKey);
    defaults_.remove(kIsManualKey);
}

void ServerManager::store(const boost::urls::url& url, bool manual) {
    const Date now = clock_();
    cached_ = url;
    validatedAt_ = now;
    isManual_ = manual;
    defaults_.set(kUrlKey, DefaultsValue{std::string(url.buffer())});
    // Written as fractional seconds since the clock's epoch, the form the constructor converts
    // back.
    defaults_.set(kValidatedAtKey, DefaultsValue{std::chrono::duration<double>(now.time_since_epoch()).count()});
    defaults_.set(kIsManualKey, DefaultsValue{manual});
}

awaitable<std::optional<boost::urls::url>> ServerManager::validate() {
    auto state = co_await asio::this_coro::cancellation_state;
    // The cancellation may arrive before this coroutine first runs, when no pending operation
    // would notice it.
    if (state.cancelled() != asio::cancellation_type::none) throw cancelled();
    // resolve turns the empty result into the noCandidates failure; the parallel group below is
    // thus not built from an empty list.
    if (candidates_.empty()) co_return std::nullopt;

    using Probe = decltype(asio::co_spawn(serial_.executor(), std::declval<std::function<awaitable<bool>()>>(),
                                          asio::deferred));
    std::vector<Probe> probes;
    for (const auto& candidate : candidates_) {
        // The explicit std::function type matches the one in Probe, so the spawned operations fit
        // the vector.
        std::function<awaitable<bool>()> one = [this, candidate]() -> awaitable<bool> {
            // Named, not a temporary: g++ 12 destroys temporaries of a co_await expression twice.
            auto probeOnce = [this, candidate] { return probe_(candidate, probeTimeout); };
            try {
                co_return co_await runtime::withTimeout(probeTimeout, std::move(probeOnce));
            } catch (...) {
                co_return false;  // a failed, timed-out or cancelled probe is not healthy
            }
        };
        // Deferred: the probe does not start here but when the group is launched, together with
        // the others.
        probes.push_back(asio::co_spawn(serial_.executor(), std::move(one), asio::deferred));
    }
    // Waits for every probe, so that list order and not speed decides. If the second candidate
    // answers healthy first and the first one does so later but within its timeout, the first is
    // chosen.
    auto [order, errors, healthy] = co_await asio::experimental::make_parallel_group(std::move(probes))
                                        .async_wait(asio::experimental::wait_for_all(), use_awaitable);
    (void)order;
    for (std::size_t i = 0; i < candidates_.size(); ++i) {
        if (!errors[i] && healthy[i]) co_return candidates_[i];  // earliest in the list, not the fastest
    }
    co_return std::nullopt;
}

// Waits for the outcome of a run that others may share. Cancelling one waiter ends only its own
// wait; the validation continues for the rest.
awaitable<boost::urls::url> ServerManager::await(std::shared_ptr<Validation> validation) {
    auto state = co_await asio::this_coro::cancellation_state;
    while (!validation->finished) {
        try {
            co_await validation->done.async_wait(use_awaitable);
        } catch (const boost::system::system_error&) {
            // The wait throws both when finish cancels the timer and when the caller is cancelled.
            // Only the caller's cancellation shows in this state; otherwise the loop tests
            // finished again.
            if (state.cancelled() != asio::cancellation_type::none) throw;  // the caller's own cancellation
        }
    }
    if (validation->failure) std::rethrow_exception(validation->failure);
    co_return *validation->winner;
}

}  // namespace korvalinth

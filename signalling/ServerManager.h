#pragma once

#include "platform/defaults/UserDefaults.h"
#include "platform/runtime/Serial.h"

#include <boost/url/url.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace korvalinth {

// Which signalling server to use now: the user's manual choice, kept until
// replaced, or the earliest healthy built-in candidate, probed all at once and
// kept for 300 seconds. A serialized object; callers asking while a probe run
// is under way share it.
class ServerManager {
public:
    class Failure : public std::runtime_error {
    public:
        enum class Kind { noCandidates };
        explicit Failure(Kind kind) : std::runtime_error("noCandidates"), kind_(kind) {}
        Kind kind() const noexcept { return kind_; }

    private:
        Kind kind_;
    };

    // The health probe of one candidate: true when it answers healthy.
    using HealthProbe = std::function<awaitable<bool>(boost::urls::url, std::chrono::steady_clock::duration)>;
    using Clock = std::function<Date()>;

    static constexpr auto probeTimeout = std::chrono::milliseconds(3000);
    static constexpr auto freshness = std::chrono::seconds(300);

    ServerManager(const asio::any_io_executor& pool, std::vector<boost::urls::url> candidates, HealthProbe probe,
                  UserDefaults& defaults, Clock clock = [] { return std::chrono::system_clock::now(); });

    awaitable<boost::urls::url> resolve(bool forceRefresh = false);
    awaitable<void> setManualServer(boost::urls::url url);
    // Forgets the manual choice (stored and cached): the next resolve probes
    // the candidates again.
    awaitable<void> clearManualServer();
    awaitable<void> clearCache();

private:
    struct Validation;

    bool isCacheFresh() const;
    void clearCacheNow();
    void store(const boost::urls::url& url, bool manual);
    awaitable<std::optional<boost::urls::url>> validate();
    awaitable<boost::urls::url> await(std::shared_ptr<Validation> validation);

    runtime::SerialExecutor serial_;
    const std::vector<boost::urls::url> candidates_;
    HealthProbe probe_;
    UserDefaults& defaults_;
    Clock clock_;

    std::optional<boost::urls::url> cached_;
    std::optional<Date> validatedAt_;
    bool isManual_ = false;
    std::shared_ptr<Validation> validatingTask_;
};

}  // namespace korvalinth

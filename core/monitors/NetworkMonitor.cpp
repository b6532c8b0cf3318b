/*
 * Turns the path monitor's callbacks into a stream of online and offline values for many
 * subscribers. Callbacks are posted to the monitor's strand, where State drops repeats and the
 * broadcaster passes real changes on. Starting and subscribing run through the same serial
 * executor, so State needs no lock.
 */
#include "core/monitors/NetworkMonitor.h"

#include "core/logging/AppLogger.h"
#include "platform/netlink/NetlinkPathMonitor.h"

namespace korvalinth {
namespace {

// A failure to build the monitor is logged and becomes null, so construction of NetworkMonitor
// still succeeds; it then stays offline.
std::unique_ptr<platform::PathMonitor> systemPathMonitor(const asio::any_io_executor& pool) {
    try {
        return std::make_unique<platform::NetlinkPathMonitor>(pool);
    } catch (const std::exception& error) {
        AppLogger::shared().error(std::string("NetworkMonitor: no path monitor: ") + error.what(),
                                  AppLogger::Category::system);
        return nullptr;
    }
}

}  // namespace

struct NetworkMonitor::State {
    explicit State(const runtime::SerialExecutor::Strand& strand)
        : subscribers(std::make_shared<Broadcaster<bool>>(strand)) {}

    bool started = false;
    bool isOnline = false;
    std::shared_ptr<Broadcaster<bool>> subscribers;

    void publish(bool online) {
        // Only changes are sent. As isOnline starts false, the reports false, true, true, false
        // send just true and false.
        if (online == isOnline) return;
        isOnline = online;
        subscribers->send(online);
    }
};

NetworkMonitor::NetworkMonitor(const asio::any_io_executor& pool) : NetworkMonitor(pool, systemPathMonitor(pool)) {}

// serial_ has to be initialised before state_, whose broadcaster is built on its strand.
NetworkMonitor::NetworkMonitor(const asio::any_io_executor& pool, std::unique_ptr<platform::PathMonitor> pathMonitor)
    : serial_(pool), state_(std::make_shared<State>(serial_.executor())), pathMonitor_(std::move(pathMonitor)) {}

NetworkMonitor::~NetworkMonitor() = default;

awaitable<void> NetworkMonitor::start() {
    return serial_.run([this]() -> awaitable<void> {
        if (state_->started || !pathMonitor_) co_return;
        state_->started = true;
        // Each update is handed to the monitor's strand in the order it came.
        pathMonitor_->start([weak = std::weak_ptr<State>(state_), strand = serial_.executor()](bool satisfied) {
            asio::post(strand, [weak, satisfied] {
                if (auto state = weak.lock()) state->publish(satisfied);
            });
        });
    });
}

awaitable<Subscription<bool>> NetworkMonitor::onlineStream() {
    return serial_.run([this]() -> awaitable<Subscription<bool>> {
        // Reading the current value and joining the table happen in one step on the strand, so no
        // change can slip between them. Before the first report the value is false.
        co_return state_->subscribers->subscribe(state_->isOnline);
    });
}

}  // namespace korvalinth

#include "app/SignalServerSwitch.h"

#include "ui/ServerUrls.h"

#include <boost/url/parse.hpp>

namespace korvalinth {

awaitable<void> SignalServerSwitch::apply(std::string server) const {
    std::optional<boost::urls::url> choice;
    if (!server.empty()) {
        if (!ui::checkSignalServerUrl(QString::fromStdString(server)).accepted) co_return;
        choice = boost::urls::url(*boost::urls::parse_absolute_uri(server));
    }
    // Each call is made in its own statement: g++ 12 destroys the by-value
    // arguments of a call inside a co_await expression twice.
    awaitable<void> chosen = choose(std::move(choice));
    co_await std::move(chosen);
    if (auto room = currentRoom()) {
        awaitable<void> ended = endSessionWithBye(std::move(*room));
        co_await std::move(ended);
    }
    co_await stopSignalling();
    co_await startSignalling();
}

}  // namespace korvalinth

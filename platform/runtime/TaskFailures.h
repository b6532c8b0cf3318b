#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace korvalinth::runtime {

// Where the end of a task by an exception is told: the application's logger
// once it has set itself here, standard error before. Callable from any thread.
void setTaskFailureLog(std::function<void(const std::string& line)> log);

// Tells that `task` ended by `failure` ("<task> ended: <what>"). A task ended
// by its cancellation is not a failure and tells nothing.
void logTaskFailure(std::string_view task, std::exception_ptr failure);

// The completion of a task that nobody awaits, for co_spawn in place of
// `detached`: the exception that ends the task is logged under its name.
inline auto loggedDetached(std::string_view task) {
    return [name = std::string(task)](std::exception_ptr failure, auto&&...) {
        if (failure) logTaskFailure(name, failure);
    };
}

}  // namespace korvalinth::runtime

/*
 * Turns the exception that ended a task into one line of text and hands it to the installed log
 * function, or to standard error while none is set. The exception's text goes through logText, so
 * it is escaped and cut before it joins the line.
 */
#include "platform/runtime/TaskFailures.h"

#include "platform/runtime/Asio.h"
#include "platform/runtime/LogText.h"

#include <boost/system/system_error.hpp>

#include <cstdio>
#include <mutex>

namespace korvalinth::runtime {
namespace {

std::mutex logMutex;
std::function<void(const std::string&)>& failureLog() {
    static std::function<void(const std::string&)> log;
    return log;
}

std::string describe(std::exception_ptr failure, bool& cancelled) {
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& error) {
        cancelled = error.code() == asio::error::operation_aborted;
        return error.what();
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "an exception that is not a std::exception";
    }
}

}  // namespace

void setTaskFailureLog(std::function<void(const std::string&)> log) {
    std::lock_guard lock(logMutex);
    failureLog() = std::move(log);
}

void logTaskFailure(std::string_view task, std::exception_ptr failure) {
    bool cancelled = false;
    const std::string line = std::string(task) + " ended: " + logText(describe(failure, cancelled));
    if (cancelled) return;
    std::function<void(const std::string&)> log;
    {
        std::lock_guard lock(logMutex);
        // The function is copied under the lock and called after its release, so a slow logger
        // does not hold up other threads and may itself call setTaskFailureLog.
        log = failureLog();
    }
    if (log) log(line);
    else std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace korvalinth::runtime

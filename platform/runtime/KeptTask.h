#pragma once

#include "platform/runtime/Asio.h"
#include "platform/runtime/Serial.h"
#include "platform/runtime/TaskFailures.h"

#include <memory>
#include <string>
#include <string_view>

namespace korvalinth::runtime {

// A long-lived task held in a field: starting a new one cancels the old one, and
// so does destroying the holder. The cancellation is emitted on the task's own
// executor and only while the task is still running there. An exception that
// ends the task is logged under the task's name.
class KeptTask {
public:
    KeptTask() = default;
    KeptTask(const KeptTask&) = delete;
    KeptTask& operator=(const KeptTask&) = delete;
    ~KeptTask() { cancel(); }

    template <class Executor, class F>
    void start(std::string_view name, const Executor& ex, F f) {
        cancel();
        auto control = std::make_shared<Control>(ex);
        asio::co_spawn(
            ex,
            [control, f = std::move(f), name = std::string(name)]() mutable -> awaitable<void> {
                try {
                    co_await f();
                } catch (...) {
                    logTaskFailure(name, std::current_exception());
                }
                control->finished = true;
            },
            asio::bind_cancellation_slot(control->signal->slot(), asio::detached));
        control_ = std::move(control);
    }

    void cancel() {
        if (!control_) return;
        asio::post(control_->executor, [control = control_] {
            if (!control->finished) {
                emitCancellation(control->executor, control->signal, asio::cancellation_type::terminal);
            }
        });
        control_.reset();
    }


private:
    struct Control {
        explicit Control(asio::any_io_executor ex) : executor(std::move(ex)) {}
        asio::any_io_executor executor;
        std::shared_ptr<asio::cancellation_signal> signal = std::make_shared<asio::cancellation_signal>();
        bool finished = false;  // touched only on `executor`
    };
    std::shared_ptr<Control> control_;
};

}  // namespace korvalinth::runtime

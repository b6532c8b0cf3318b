#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace korvalinth::runtime {

// A serial queue for blocking work (file I/O): jobs run one at a time, in
// submission order, on a thread of their own.
class WorkerThread {
public:
    explicit WorkerThread(std::string name);
    ~WorkerThread();  // runs the jobs already submitted, then joins
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    void submit(std::function<void()> job);
    // Blocks until every job submitted so far has run. Never call it on the
    // main thread while a job may wait for the main thread.
    void waitIdle();

private:
    void loop();

    std::string name_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> jobs_;
    bool running_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace korvalinth::runtime

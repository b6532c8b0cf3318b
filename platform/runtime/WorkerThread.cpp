/*
 * Runs submitted jobs one by one on an own thread, with mutex_ guarding the queue and both flags.
 */
#include "platform/runtime/WorkerThread.h"

#include <pthread.h>

namespace korvalinth::runtime {

WorkerThread::WorkerThread(std::string name) : name_(std::move(name)), thread_([this] { loop(); }) {}

WorkerThread::~WorkerThread() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void WorkerThread::submit(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void WorkerThread::waitIdle() {
    std::unique_lock lock(mutex_);
    // An empty queue is not enough: the last job has left it while still running.
    idle_.wait(lock, [this] { return jobs_.empty() && !running_; });
}

void WorkerThread::loop() {
    pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        // Stopping ends the loop once the queue is empty, so jobs already submitted still run.
        if (jobs_.empty()) return;
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        running_ = true;
        // Unlocked, so that a job may itself call submit.
        lock.unlock();
        job();
        lock.lock();
        running_ = false;
        if (jobs_.empty()) idle_.notify_all();
    }
}

}  // namespace korvalinth::runtime

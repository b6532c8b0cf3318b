/*
 * Carries jobs from any thread to the main thread as Qt events. postToMainThread wraps the job in
 * a MainJobEvent and posts it to a JobReceiver that lives on the application's thread, where the
 * event loop calls event() and so runs the job. The event owns the job, so a job dies with its
 * event, whether it ran or was dropped.
 */
#include "platform/runtime/MainExecutor.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QThread>

#include <mutex>

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#define KORVALINTH_TSAN_ACQUIRE(p) __tsan_acquire(p)
#define KORVALINTH_TSAN_RELEASE(p) __tsan_release(p)
#else
#define KORVALINTH_TSAN_ACQUIRE(p) (void)(p)
#define KORVALINTH_TSAN_RELEASE(p) (void)(p)
#endif

namespace korvalinth::runtime {
namespace {

QEvent::Type mainJobEventType() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

class MainJobEvent final : public QEvent {
public:
    explicit MainJobEvent(std::unique_ptr<MainJob> job) : QEvent(mainJobEventType()), job_(std::move(job)) {}
    void run() { job_->run(); }

private:
    std::unique_ptr<MainJob> job_;
};

class JobReceiver final : public QObject {
public:
    bool event(QEvent* event) override {
        KORVALINTH_TSAN_ACQUIRE(event);  // before the first read of an event posted elsewhere
        if (event->type() != mainJobEventType()) return QObject::event(event);
        static_cast<MainJobEvent*>(event)->run();
        return true;
    }
};

// One receiver per application object, living on its thread; never destroyed
// while the application exists.
QObject* receiverFor(QCoreApplication* app) {
    static std::mutex mutex;
    static QCoreApplication* owner = nullptr;
    static JobReceiver* receiver = nullptr;
    std::lock_guard lock(mutex);
    if (owner != app) {
        receiver = new JobReceiver();
        // The move comes before setParent: Qt refuses to move an object that has a parent, and
        // parent and child must share a thread.
        if (receiver->thread() != app->thread()) receiver->moveToThread(app->thread());
        receiver->setParent(app);
        owner = app;
    }
    return receiver;
}

}  // namespace

void postToMainThread(std::unique_ptr<MainJob> job) {
    auto* app = QCoreApplication::instance();
    // Returning here destroys the job unrun, on the calling thread.
    if (app == nullptr) return;
    auto* event = new MainJobEvent(std::move(job));
    KORVALINTH_TSAN_RELEASE(event);
    QCoreApplication::postEvent(receiverFor(app), event);
}

void dropPendingMainThreadJobs() {
    if (auto* app = QCoreApplication::instance()) {
        // Removing an event deletes it and its job; the type filter leaves other events alone.
        QCoreApplication::removePostedEvents(receiverFor(app), mainJobEventType());
    }
}

}  // namespace korvalinth::runtime

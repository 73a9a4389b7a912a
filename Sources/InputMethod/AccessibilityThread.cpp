#include "InputMethod/AccessibilityThread.hpp"

#include "InputMethod/AtspiDesktop.hpp"
#include "MurvelBase/MurvelLog.hpp"

#include <glib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace murvel::InputMethod {

namespace {

// A closure attached to a main context as an idle source (safe from any thread).
void attach(GMainContext* context, std::function<void()> closure) {
    GSource* source = g_idle_source_new();
    auto* held = new std::function<void()>(std::move(closure));
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, context);
    g_source_unref(source);
}

// Stands in while the accessibility bus is away: no focus, no tree, so the
// field is read from the input method alone.
class AbsentDesktop final : public AccessibleDesktop {
public:
    std::shared_ptr<Accessible> focused() override { return nullptr; }
    std::shared_ptr<Accessible> root() override { return nullptr; }
};

// How often a lost accessibility bus is asked for again (each try is a bus call).
constexpr std::chrono::milliseconds reconnectInterval{1000};

}  // namespace

struct AtspiThread::Impl {
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    GMainContext* replies = g_main_context_ref(g_main_context_default());
    std::shared_ptr<AtspiDesktop> desktop;  // used on the thread only; null while the bus is away
    AbsentDesktop absent;
    std::chrono::steady_clock::time_point lastTry{};
    std::thread thread;
    std::atomic<bool> stopped = false;  // jobs queued behind the stop are dropped

    // On the thread: forgets a tree whose bus closed.
    void dropIfClosed() {
        if (!desktop || !desktop->closed()) return;
        desktop.reset();
        MurvelLog::pipeline().error("accessibility: the AT-SPI bus went away; reading fields from IBus alone");
    }

    // On the thread: the tree, connected again once the bus that closed is back.
    AccessibleDesktop& current() {
        dropIfClosed();
        if (desktop) return *desktop;
        const auto now = std::chrono::steady_clock::now();
        if (now - lastTry >= reconnectInterval) {
            lastTry = now;
            desktop = AtspiDesktop::connect();
            if (desktop) {
                MurvelLog::pipeline().notice("accessibility: connected to the AT-SPI bus again");
                return *desktop;
            }
        }
        return absent;
    }

    ~Impl() {
        g_main_loop_unref(loop);
        g_main_context_unref(context);
        g_main_context_unref(replies);
    }
};

std::shared_ptr<AtspiThread> AtspiThread::start() {
    auto impl = std::make_unique<Impl>();
    std::mutex m;
    std::condition_variable cv;
    bool ready = false, ok = false;
    Impl* raw = impl.get();
    impl->thread = std::thread([raw, &m, &cv, &ready, &ok] {
        g_main_context_push_thread_default(raw->context);
        raw->desktop = AtspiDesktop::connect();
        {
            std::lock_guard lock(m);
            ok = raw->desktop != nullptr;
            ready = true;
        }
        cv.notify_one();
        if (raw->desktop) {
            // Said when it happens, not at the next focus change.
            GSource* watch = g_timeout_source_new(guint(reconnectInterval.count()));
            g_source_set_callback(
                watch,
                [](gpointer data) -> gboolean {
                    static_cast<Impl*>(data)->dropIfClosed();
                    return G_SOURCE_CONTINUE;
                },
                raw, nullptr);
            g_source_attach(watch, raw->context);
            g_main_loop_run(raw->loop);
            g_source_destroy(watch);
            g_source_unref(watch);
        }
        raw->desktop.reset();
        g_main_context_pop_thread_default(raw->context);
    });
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return ready; });
    }
    if (!ok) {
        impl->thread.join();
        return nullptr;
    }
    return std::shared_ptr<AtspiThread>(new AtspiThread(std::move(impl)));
}

AtspiThread::AtspiThread(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

AtspiThread::~AtspiThread() {
    stop();
}

void AtspiThread::stop() {
    if (!impl_->thread.joinable()) return;
    impl_->stopped = true;
    GMainLoop* loop = impl_->loop;
    attach(impl_->context, [loop] { g_main_loop_quit(loop); });
    impl_->thread.join();
}

void AtspiThread::submit(Job job) {
    Impl* impl = impl_.get();
    if (impl->stopped) return;
    attach(impl->context, [impl, job = std::move(job)] {
        if (impl->stopped) return;
        if (auto then = job(impl->current())) attach(impl->replies, std::move(then));
    });
}

}  // namespace murvel::InputMethod

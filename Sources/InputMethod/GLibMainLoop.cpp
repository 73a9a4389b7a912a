/*
 * Runs closures on GLib's default main context, posted ones as idle sources and timers as timeout
 * sources. A Timer belongs to timers_ until firing, cancelling or the destructor takes it out and
 * deletes it, while a Posted belongs to its source. The timer map has no lock, so timers must be
 * started and cancelled on the thread that runs the context; post only attaches a source.
 */
#include "InputMethod/GLibMainLoop.hpp"

#include <glib.h>

namespace murvel::InputMethod {

struct GLibMainLoop::Timer {
    GLibMainLoop* loop;
    TimerID id;
    guint source = 0;
    std::function<void()> closure;
};

struct TimerAccess {
    static gboolean fire(gpointer data) {
        auto* timer = static_cast<GLibMainLoop::Timer*>(data);
        // Forget the timer before running it, so that the closure may start or
        // cancel timers, this one included, freely.
        timer->loop->timers_.erase(timer->id);
        // Moving the closure out lets the timer be deleted before it runs. Returning
        // G_SOURCE_REMOVE then ends the source, so nobody else has to remove it.
        std::function<void()> closure = std::move(timer->closure);
        delete timer;
        if (closure) closure();
        return G_SOURCE_REMOVE;
    }
};

namespace {

struct Posted {
    std::weak_ptr<int> alive;
    std::function<void()> closure;
};

gboolean runPosted(gpointer data) {
    auto* posted = static_cast<Posted*>(data);
    if (!posted->alive.expired() && posted->closure) posted->closure();
    return G_SOURCE_REMOVE;
}

// GLib calls this when the source is destroyed, whether or not the closure ran, so it is the one
// place that frees a Posted.
void freePosted(gpointer data) {
    delete static_cast<Posted*>(data);
}

}  // namespace

GLibMainLoop::GLibMainLoop() {
    context_ = g_main_context_ref(g_main_context_default());
    loop_ = g_main_loop_new(static_cast<GMainContext*>(context_), FALSE);
}

GLibMainLoop::~GLibMainLoop() {
    // Sources already posted stay attached to the shared default context; with the token gone they
    // run as no-ops.
    alive_.reset();
    for (auto& [id, timer] : timers_) {
        g_source_remove(timer->source);
        delete timer;
    }
    g_main_loop_unref(static_cast<GMainLoop*>(loop_));
    g_main_context_unref(static_cast<GMainContext*>(context_));
}

void GLibMainLoop::post(std::function<void()> closure) {
    // An idle source attached from any thread runs in posting order among
    // sources of the same priority, and wakes the context.
    GSource* source = g_idle_source_new();
    // Idle sources start at a lower priority; this puts posted closures level with the timers.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, runPosted, new Posted{alive_, std::move(closure)}, freePosted);
    g_source_attach(source, static_cast<GMainContext*>(context_));
    g_source_unref(source);
}

MainLoop::TimerID GLibMainLoop::startTimer(std::chrono::nanoseconds delay, std::function<void()> closure) {
    if (delay.count() < 0) delay = std::chrono::nanoseconds(0);
    // Rounding up makes 1.2 ms wait 2 ms, so a timer does not come due before its delay.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay).count();
    auto* timer = new Timer{this, nextTimer_++, 0, std::move(closure)};
    timer->source = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(ms), TimerAccess::fire, timer, nullptr);
    timers_[timer->id] = timer;
    return timer->id;
}

void GLibMainLoop::cancelTimer(TimerID id) {
    auto it = timers_.find(id);
    // A timer that has fired has left the map, so cancelling it late does nothing.
    if (it == timers_.end()) return;
    g_source_remove(it->second->source);
    delete it->second;
    timers_.erase(it);
}

void GLibMainLoop::run() {
    g_main_loop_run(static_cast<GMainLoop*>(loop_));
}

void GLibMainLoop::quit() {
    g_main_loop_quit(static_cast<GMainLoop*>(loop_));
}

void GLibMainLoop::iterateFor(std::chrono::milliseconds duration) {
    auto end = Clock::now() + duration;
    auto* context = static_cast<GMainContext*>(context_);
    while (Clock::now() < end) {
        // The iteration does not block, so the deadline is still checked when no source is ready;
        // the short sleep avoids spinning.
        if (!g_main_context_iteration(context, FALSE)) g_usleep(1000);
    }
}

}  // namespace murvel::InputMethod

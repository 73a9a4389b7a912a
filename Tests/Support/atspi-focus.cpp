// atspi-focus [--search]: follows the keyboard focus through the accessibility
// tree's focus events alone (never a search), for the desktop tests. Prints
// "connected" once on the bus, then "focus X Y W H" (screen extents) each time
// the object the events name changes, and "none" when no event names one;
// each with the count of focus events seen and the wall clock in ms.
// --search: after each change, also how long the search for the focus takes
// and what it finds ("search MS X Y W H" or "search MS none").
#include "InputMethod/AtspiDesktop.hpp"

#include <glib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

using murvel::InputMethod::Accessible;
using murvel::InputMethod::AtspiDesktop;

namespace {

std::string where(const std::shared_ptr<Accessible>& object) {
    if (!object) return "none";
    auto r = object->extents();
    if (!r) return "none";
    char line[96];
    std::snprintf(line, sizeof line, "%.0f %.0f %.0f %.0f", r->x, r->y, r->width, r->height);
    return line;
}

long long wallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct State {
    std::shared_ptr<AtspiDesktop> desktop;
    bool search = false;
    std::string last;
};

}  // namespace

int main(int argc, char** argv) {
    State state;
    state.search = argc > 1 && std::strcmp(argv[1], "--search") == 0;
    // As the agent does: the tree's own context on this thread, not the default one.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    state.desktop = AtspiDesktop::connect();
    if (!state.desktop) {
        std::puts("no accessibility bus");
        return 1;
    }
    std::puts("connected");
    std::fflush(stdout);
    GSource* poll = g_timeout_source_new(20);
    g_source_set_callback(
        poll,
        [](gpointer data) -> gboolean {
            auto* s = static_cast<State*>(data);
            auto object = s->desktop->focusedByEvents();
            std::string now = where(object);
            now = now == "none" ? now : "focus " + now;
            if (now == s->last) return G_SOURCE_CONTINUE;
            s->last = now;
            std::printf("%s (events %llu, at %lld)\n", now.c_str(),
                        static_cast<unsigned long long>(s->desktop->focusEventsSeen()), wallMs());
            if (s->search && object) {
                const auto started = std::chrono::steady_clock::now();
                auto found = s->desktop->searchFocus();
                const auto took = std::chrono::steady_clock::now() - started;
                std::printf("search %lld %s\n",
                            static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                            where(found).c_str());
            }
            std::fflush(stdout);
            return G_SOURCE_CONTINUE;
        },
        &state, nullptr);
    g_source_attach(poll, context);
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    g_main_loop_run(loop);
    return 0;
}

// The engine object on a real private bus: keys the listener would pass are
// answered while the main loop is busy elsewhere, and are handed to it in
// their turn; every other key, and every key behind one, waits for it.

#include "InputMethod/ImeEngine.hpp"
#include "InputMethod/InputMethodService.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace murvel::InputMethod {
namespace {

constexpr std::uint32_t tabKey = 0xff09, tabCode = 15, multiKey = 0xff20;
constexpr const char* enginePath = "/org/freedesktop/IBus/Engine/Murvel/9001";

struct RecordingListener final : EngineListener {
    std::vector<std::string> log;
    bool allowsAtOnce = true;
    bool processKey(std::uint32_t keysym, std::uint32_t, std::uint32_t state) override {
        if (!(state & ModifierStateRelease)) log.push_back("main " + std::to_string(keysym));
        else log.push_back("main up " + std::to_string(keysym));
        return takesTab && keysym == tabKey;
    }
    bool takesTab = false;
    std::uint32_t waiting = 0;  // a keysym whose press must wait
    bool keyMustWait(std::uint32_t keysym, std::uint32_t, std::uint32_t state) override {
        return keysym == waiting && !(state & ModifierStateRelease);
    }
    bool releaseIsOurs(std::uint32_t code) override { return takesTab && code == tabCode; }
    bool keysMayPassAtOnce() override { return allowsAtOnce; }
    bool composes = false;
    bool engineComposes() override { return composes; }
    void passedKey(std::uint32_t keysym, std::uint32_t, std::uint32_t state) override {
        log.push_back(std::string(state & ModifierStateRelease ? "noted up " : "noted ") + std::to_string(keysym));
    }
    void focusIn(std::string_view) override { log.push_back("focus"); }
    void focusOut() override {}
    void reset() override {}
    void contentType(std::uint32_t, std::uint32_t) override {}
    void surroundingText(std::string_view, std::uint32_t, std::uint32_t) override {}
    void cursorLocation(const Rect&) override {}
    void disabled() override {}
    static constexpr std::uint32_t ModifierStateRelease = 1u << 30;
};

// dbus-daemon on a bus of its own, for as long as the object lives.
struct PrivateBus {
    GPid pid = 0;
    std::string address;
    PrivateBus() {
        gchar* argv[] = {const_cast<gchar*>("dbus-daemon"), const_cast<gchar*>("--session"),
                         const_cast<gchar*>("--nofork"), const_cast<gchar*>("--print-address=1"), nullptr};
        gint out = -1;
        const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL);
        if (!g_spawn_async_with_pipes(nullptr, argv, nullptr, flags, nullptr, nullptr, &pid, nullptr, &out, nullptr,
                                      nullptr))
            return;
        char buffer[512];
        std::size_t used = 0;
        pollfd readable{out, POLLIN, 0};
        while (used < sizeof buffer - 1 && poll(&readable, 1, 5000) > 0) {
            const ssize_t n = read(out, buffer + used, sizeof buffer - 1 - used);
            if (n <= 0) break;
            used += static_cast<std::size_t>(n);
            if (std::string_view(buffer, used).find('\n') != std::string_view::npos) break;
        }
        close(out);
        address.assign(buffer, used);
        if (const auto end = address.find('\n'); end != std::string::npos) address.resize(end);
    }
    ~PrivateBus() {
        if (!pid) return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        g_spawn_close_pid(pid);
    }
};

struct EngineOnABus : ::testing::Test {
    PrivateBus bus;
    GDBusConnection* engineSide = nullptr;
    GDBusConnection* daemonSide = nullptr;
    GMainContext* daemonContext = nullptr;  // the daemon's replies; the engine's main loop is the default context
    RecordingListener listener;
    EngineHandle handle;
    EngineObject* engine = nullptr;
    std::vector<std::string> answers;  // in the order the daemon got them
    std::vector<std::string> taken;    // those answered "swallowed"

    static GDBusConnection* connect(const char* address) {
        return g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
    }

    void SetUp() override {
        if (bus.address.empty()) GTEST_SKIP() << "no dbus-daemon";
        engineSide = connect(bus.address.c_str());
        daemonSide = connect(bus.address.c_str());
        ASSERT_NE(engineSide, nullptr);
        ASSERT_NE(daemonSide, nullptr);
        daemonContext = g_main_context_new();
        engine = createEngineObject(engineSide, "murvel", enginePath, &listener, &handle);
        EngineHandle::setPassesAtOnce(
            [](std::uint32_t keysym, std::uint32_t, std::uint32_t) { return keysym != tabKey && keysym != multiKey; });
    }

    void TearDown() override {
        EngineHandle::setPassesAtOnce({});
        if (!engineSide) return;
        // Whatever is still queued for the objects runs before they go.
        runMainLoop(std::chrono::milliseconds(50));
        if (engine) {
            g_object_ref_sink(engine);  // the daemon's factory would own it
            g_object_run_dispose(G_OBJECT(engine));  // IBus's destroy: off the bus, the listener forgotten
            g_object_unref(engine);
        }
        g_main_context_unref(daemonContext);
        g_object_unref(daemonSide);
        g_object_unref(engineSide);
    }

    struct Pending {
        EngineOnABus* test;
        std::string name;
    };

    // The daemon's call, answered on its own context.
    void call(const char* method, GVariant* parameters, std::string name) {
        g_main_context_push_thread_default(daemonContext);
        g_dbus_connection_call(
            daemonSide, g_dbus_connection_get_unique_name(engineSide), enginePath, "org.freedesktop.IBus.Engine",
            method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* pending = static_cast<Pending*>(data);
                GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                pending->test->answers.push_back(pending->name + (reply ? "" : " (failed)"));
                gboolean taken = FALSE;
                if (reply && g_variant_is_of_type(reply, G_VARIANT_TYPE("(b)"))) g_variant_get(reply, "(b)", &taken);
                if (taken) pending->test->taken.push_back(pending->name);
                if (reply) g_variant_unref(reply);
                delete pending;
            },
            new Pending{this, std::move(name)});
        g_main_context_pop_thread_default(daemonContext);
    }
    void key(std::uint32_t keysym, std::uint32_t code, std::string name, std::uint32_t state = 0) {
        call("ProcessKeyEvent", g_variant_new("(uuu)", keysym, code, state), std::move(name));
    }

    // The daemon waits for answers while the engine's main loop does not run.
    void runDaemonOnly(std::chrono::milliseconds duration) {
        const auto end = std::chrono::steady_clock::now() + duration;
        while (std::chrono::steady_clock::now() < end) {
            if (!g_main_context_iteration(daemonContext, FALSE)) g_usleep(1000);
        }
    }
    void runMainLoop(std::chrono::milliseconds duration) {
        const auto end = std::chrono::steady_clock::now() + duration;
        while (std::chrono::steady_clock::now() < end) {
            const bool busy = g_main_context_iteration(nullptr, FALSE) | g_main_context_iteration(daemonContext, FALSE);
            if (!busy) g_usleep(1000);
        }
    }
};

TEST_F(EngineOnABus, PassedKeysAreAnsweredWhileTheMainLoopIsBusyAndNotedInTheirTurn) {
    call("FocusIn", nullptr, "focus");
    runMainLoop(std::chrono::milliseconds(200));
    ASSERT_EQ(answers, std::vector<std::string>{"focus"});

    key('a', 30, "a");
    key('b', 48, "b");
    runDaemonOnly(std::chrono::milliseconds(300));
    EXPECT_EQ(answers, (std::vector<std::string>{"focus", "a", "b"})) << "answered with the main loop standing";

    // Tab is the pipeline's to take: it waits, and so does the key behind it.
    key(tabKey, tabCode, "tab");
    key('c', 46, "c");
    runDaemonOnly(std::chrono::milliseconds(300));
    EXPECT_EQ(answers.size(), 3u);
    runMainLoop(std::chrono::milliseconds(300));
    EXPECT_EQ(answers, (std::vector<std::string>{"focus", "a", "b", "tab", "c"}));
    EXPECT_EQ(listener.log, (std::vector<std::string>{"focus", "noted 97", "noted 98", "main 65289", "main 99"}));

    // Once the main loop has answered them, keys pass at once again.
    key('d', 32, "d");
    runDaemonOnly(std::chrono::milliseconds(300));
    EXPECT_EQ(answers.back(), "d");
}

TEST_F(EngineOnABus, KeysWaitForTheMainLoopWhereTheFieldOrAFocusMoveSaysSo) {
    listener.allowsAtOnce = false;
    call("FocusIn", nullptr, "focus");
    runMainLoop(std::chrono::milliseconds(200));
    key('a', 30, "a");
    runDaemonOnly(std::chrono::milliseconds(300));
    EXPECT_EQ(answers, std::vector<std::string>{"focus"}) << "the field lets no key pass at once";
    runMainLoop(std::chrono::milliseconds(200));
    EXPECT_EQ(answers.back(), "a");

    // A focus move still on its way: the keys behind it are the next field's.
    listener.allowsAtOnce = true;
    call("FocusIn", nullptr, "focus again");
    key('b', 48, "b");
    runDaemonOnly(std::chrono::milliseconds(300));
    EXPECT_EQ(answers.back(), "a");
    runMainLoop(std::chrono::milliseconds(300));
    EXPECT_EQ(answers.back(), "b");
    EXPECT_EQ(listener.log.back(), "main 98");
}

// A release whose press the main loop answered as the client's is answered
// at once in every field, the main loop busy or not: late, it would have the
// client repeat the key. A release of a press the pipeline took is its own.
TEST_F(EngineOnABus, AReleaseOfAPressPassedIsAnsweredAtOnceInEveryField) {
    listener.allowsAtOnce = false;
    listener.takesTab = true;
    constexpr std::uint32_t release = 1u << 30;
    call("FocusIn", nullptr, "focus");
    runMainLoop(std::chrono::milliseconds(200));
    key(0xff0d, 28, "return");
    runMainLoop(std::chrono::milliseconds(100));
    key(0xff0d, 28, "return up", release);
    runDaemonOnly(std::chrono::milliseconds(200));
    EXPECT_EQ(answers.back(), "return up") << "answered with the main loop standing";
    runMainLoop(std::chrono::milliseconds(100));
    EXPECT_EQ(listener.log.back(), "noted up 65293") << "and noted in its turn";

    key(tabKey, tabCode, "tab");
    runMainLoop(std::chrono::milliseconds(100));
    key(tabKey, tabCode, "tab up", release);
    runDaemonOnly(std::chrono::milliseconds(200));
    EXPECT_EQ(answers.back(), "tab") << "the pipeline took the press: its release waits for it";
    runMainLoop(std::chrono::milliseconds(100));
    EXPECT_EQ(answers.back(), "tab up");
    EXPECT_EQ(taken, (std::vector<std::string>{"tab", "tab up"}));
}

// A key held back holds the keys behind it, but not the release of one
// answered before it (a Return let go as the next key goes down).
TEST_F(EngineOnABus, AHeldKeyHoldsNoReleaseOfAKeyAnsweredBeforeIt) {
    listener.allowsAtOnce = false;
    constexpr std::uint32_t release = 1u << 30;
    call("FocusIn", nullptr, "focus");
    runMainLoop(std::chrono::milliseconds(200));
    key(0xff0d, 28, "return");
    runMainLoop(std::chrono::milliseconds(50));
    listener.waiting = 'x';
    key('x', 45, "x");
    key(0xffe1, 42, "shift up", release);
    key(0xff0d, 28, "return up", release);
    key('x', 45, "x up", release);
    runMainLoop(std::chrono::milliseconds(60));
    EXPECT_EQ(answers, (std::vector<std::string>{"focus", "return", "return up"}));
    listener.waiting = 0;
    runMainLoop(std::chrono::milliseconds(60));
    EXPECT_EQ(answers, (std::vector<std::string>{"focus", "return", "return up", "x", "shift up", "x up"}))
        << "a modifier's release stays behind the held key";
}

// The engine's composer sees every key of a Compose sequence, however the
// main loop keeps up: none of them passes at once.
TEST_F(EngineOnABus, ComposeSequencesReachTheComposer) {
    listener.composes = true;
    EngineHandle::setPassesAtOnce([](std::uint32_t keysym, std::uint32_t code, std::uint32_t state) {
        return InputMethodService::passesWhatever({}, keysym, code, state);
    });
    call("FocusIn", nullptr, "focus");
    runMainLoop(std::chrono::milliseconds(200));
    constexpr std::uint32_t release = 1u << 30;
    const struct {
        std::uint32_t keysym, code;
        const char* name;
    } keys[] = {{0xff20, 100, "compose"}, {0x27, 40, "apostrophe"}, {0x65, 18, "e"}, {0x78, 45, "x"}};
    for (const auto& k : keys) {
        key(k.keysym, k.code, k.name);
        runMainLoop(std::chrono::milliseconds(30));
        key(k.keysym, k.code, std::string(k.name) + " up", release);
        runMainLoop(std::chrono::milliseconds(30));
    }
    runMainLoop(std::chrono::milliseconds(200));
    EXPECT_EQ(taken, (std::vector<std::string>{"compose", "apostrophe", "e"})) << "x is typed as itself";
    EXPECT_EQ(answers.size(), 9u);
}

// Where the engine composes for the client, every key of a Compose sequence
// is the composer's, the Shift of a capital or a '"' in it included: none
// passes at once past it.
TEST_F(EngineOnABus, AComposeSequenceStaysTheComposersAcrossAShift) {
    listener.composes = true;
    call("FocusIn", nullptr, "focus");
    runMainLoop(std::chrono::milliseconds(200));
    key(multiKey, 100, "compose");
    runMainLoop(std::chrono::milliseconds(200));
    key(0xffe1, 42, "shift");
    runMainLoop(std::chrono::milliseconds(200));
    key('"', 40, "quote");
    runMainLoop(std::chrono::milliseconds(200));
    EXPECT_EQ(listener.log.back(), "main 34") << "answered by the main loop, where the composer is";
}

}  // namespace
}  // namespace murvel::InputMethod

/* A typing client of its own IBus input context, for scripts/bench-keys: it names itself as a
 * toolkit's client does (--client "gtk3-im:bench", "QIBusInputContext", "gnome-shell", ...), sets
 * that client's capabilities, focuses the context and sends key presses and releases at a
 * keyboard's pace without waiting for each answer, as GTK 3, Qt and GNOME Shell do. Each call is
 * timed from its send to its reply (CLOCK_MONOTONIC). It keeps the field's text as a client
 * would: a key answered "not handled" is applied by the client, the engine's commits, deletes
 * and forwarded keys too, and the text around the caret is sent back after each change.
 *
 * Keys: a fixed English text with Shift capitals, spaces, a BackSpace correction now and then,
 * Return at some sentence ends, a pause within every third word (the agent predicts then, and
 * every other such pause ends in a Tab) and after each sentence; every --focus-every keys the
 * context loses the focus and gets it back (the engine then reads the focused field's tree again).
 *
 * Output on stdout, one line: "keys CLIENT count N p50 X p99 X max X timeouts N presses-p99 X"
 * (milliseconds); with --samples FILE one line a call, in the order answered: when it was sent
 * (CLOCK_MONOTONIC) and how long its answer took, in microseconds. Never the typed text. Exit 1 when the engine is not the named one or a call fails. */
#include <ibus.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

typedef struct {
    guint keyval, keycode, state;
    gint64 due_us; /* from the start */
} Event;

typedef struct {
    gint64 sent_us;
    gboolean press;
    guint keyval;
} Pending;

static IBusInputContext* context;
static GMainLoop* loop;
static GArray* events;    /* Event */
static GArray* latencies; /* gint64 us, every call */
static GArray* sends;     /* gint64 us on CLOCK_MONOTONIC, every call, beside its latency */
static GArray* press_latencies;
static guint next_event;
static guint answered;
static guint timeouts;
static guint failures;
static gint64 start_us;
static GString* text;
static int focus_every = 100;
static int caret_x = 120, caret_y = 120;
static const char* engine_name = "murvel";

static gint64 now_us(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (gint64)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

/* The paragraph the caret is in (the caret is always at the end), as a text view sends it. */
static void send_surrounding(void) {
    if (!ibus_input_context_needs_surrounding_text(context)) return;
    const char* paragraph = strrchr(text->str, '\n');
    paragraph = paragraph ? paragraph + 1 : text->str;
    size_t length = strlen(paragraph);
    if (length > 2000) paragraph += length - 2000;
    guint chars = (guint)g_utf8_strlen(paragraph, -1);
    ibus_input_context_set_surrounding_text(context, ibus_text_new_from_string(paragraph), chars, chars);
}

static void send_cursor(void) {
    const char* paragraph = strrchr(text->str, '\n');
    paragraph = paragraph ? paragraph + 1 : text->str;
    int column = (int)(g_utf8_strlen(paragraph, -1) % 60);
    ibus_input_context_set_cursor_location(context, caret_x + 8 * column, caret_y, 1, 18);
}

static void delete_before_caret(guint chars) {
    while (chars-- > 0 && text->len > 0) {
        const char* last = g_utf8_find_prev_char(text->str, text->str + text->len);
        g_string_truncate(text, last ? (gsize)(last - text->str) : 0);
    }
}

/* A key press the engine left to the client, as a text view applies it. */
static void apply_key(guint keyval, guint state) {
    if (state & (IBUS_RELEASE_MASK | IBUS_CONTROL_MASK | IBUS_MOD1_MASK)) return;
    if (keyval == IBUS_KEY_BackSpace) {
        delete_before_caret(1);
    } else if (keyval == IBUS_KEY_Return) {
        g_string_append_c(text, '\n');
    } else if (keyval == IBUS_KEY_Tab) {
        g_string_append_c(text, '\t');
    } else {
        gunichar c = ibus_keyval_to_unicode(keyval);
        if (c >= 0x20 && c != 0x7f) g_string_append_unichar(text, c);
        else return;
    }
    send_surrounding();
    send_cursor();
}

static void on_commit(IBusInputContext* ctx, IBusText* committed, gpointer data) {
    (void)ctx, (void)data;
    g_string_append(text, ibus_text_get_text(committed));
    send_surrounding();
    send_cursor();
}

static void on_delete_surrounding(IBusInputContext* ctx, gint offset, guint chars, gpointer data) {
    (void)ctx, (void)data;
    /* The caret is at the end: only a range before it can be deleted. */
    if (offset < 0 && (guint)(-offset) >= chars) delete_before_caret(chars);
    send_surrounding();
}

static void on_forward_key(IBusInputContext* ctx, guint keyval, guint keycode, guint state, gpointer data) {
    (void)ctx, (void)keycode, (void)data;
    apply_key(keyval, state);
}

static void on_answer(GObject* source, GAsyncResult* result, gpointer data) {
    Pending* p = data;
    GError* error = NULL;
    gboolean handled = ibus_input_context_process_key_event_async_finish(IBUS_INPUT_CONTEXT(source), result, &error);
    gint64 took = now_us() - p->sent_us;
    if (error) {
        if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) ++timeouts;
        else ++failures;
        g_error_free(error);
        handled = TRUE;
    }
    g_array_append_val(latencies, took);
    g_array_append_val(sends, p->sent_us);
    if (p->press) g_array_append_val(press_latencies, took);
    if (!handled && p->press) apply_key(p->keyval, 0);
    g_free(p);
    if (++answered == events->len) g_main_loop_quit(loop);
}

static gboolean tick(gpointer data) {
    (void)data;
    gint64 elapsed = now_us() - start_us;
    while (next_event < events->len) {
        Event* e = &g_array_index(events, Event, next_event);
        if (e->due_us > elapsed) break;
        ++next_event;
        if (e->keyval == 0) { /* the focus leaves the field and comes back */
            ibus_input_context_focus_out(context);
            ibus_input_context_focus_in(context);
            send_cursor();
            send_surrounding();
            continue;
        }
        if (!(e->state & IBUS_RELEASE_MASK)) send_surrounding();
        Pending* p = g_new0(Pending, 1);
        p->sent_us = now_us();
        p->press = !(e->state & IBUS_RELEASE_MASK);
        p->keyval = e->keyval;
        ibus_input_context_process_key_event_async(context, e->keyval, e->keycode, e->state, 5000, NULL, on_answer, p);
    }
    return next_event < events->len ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

/* Evdev codes of a US keyboard. */
static guint evdev_of_letter(char c) {
    static const char* rows[] = {"qwertyuiop", "asdfghjkl", "zxcvbnm"};
    static const guint starts[] = {16, 30, 44};
    for (int r = 0; r < 3; ++r) {
        const char* at = strchr(rows[r], c);
        if (at) return starts[r] + (guint)(at - rows[r]);
    }
    return 0;
}

static gint64 clock_us;
static guint gap_us = 15000;

static void add(guint keyval, guint keycode, guint state, gint64 at) {
    Event e = {keyval, keycode, state, at};
    g_array_append_val(events, e);
}

/* A key: press, and its release 7 ms later; a capital inside Shift. */
static void type_key(guint keyval, guint keycode, gboolean shifted) {
    gint64 t = clock_us;
    if (shifted) {
        add(IBUS_KEY_Shift_L, 42, 0, t);
        add(keyval, keycode, IBUS_SHIFT_MASK, t + 3000);
        add(keyval, keycode, IBUS_SHIFT_MASK | IBUS_RELEASE_MASK, t + 8000);
        add(IBUS_KEY_Shift_L, 42, IBUS_SHIFT_MASK | IBUS_RELEASE_MASK, t + 11000);
    } else {
        add(keyval, keycode, 0, t);
        add(keyval, keycode, IBUS_RELEASE_MASK, t + 7000);
    }
    clock_us += gap_us;
}

static guint type_char(char c) {
    if (c == ' ') type_key(IBUS_KEY_space, 57, FALSE);
    else if (c == '.') type_key(IBUS_KEY_period, 52, FALSE);
    else if (c == ',') type_key(IBUS_KEY_comma, 51, FALSE);
    else if (c >= 'a' && c <= 'z') type_key(IBUS_KEY_a + (guint)(c - 'a'), evdev_of_letter(c), FALSE);
    else if (c >= 'A' && c <= 'Z') type_key(IBUS_KEY_A + (guint)(c - 'A'), evdev_of_letter((char)(c - 'A' + 'a')), TRUE);
    else return 0;
    return 1;
}

static const char* script =
    "Please come tomorrow at noon, and bring the notes from the meeting. "
    "We can go over the plan for the next release before lunch. "
    "The team said the build was green again after the fix landed on Monday. "
    "Thanks for the review, I will send the new figures tonight. "
    "Could you check whether the printer on the second floor works. "
    "Maria and Tom will join us for the demo on Friday afternoon. ";

/* The whole run: `keys` key presses of the script, round after round. */
static void build_events(guint keys) {
    guint typed = 0, since_focus = 0, position = 0, sentence = 0, words = 0, letters = 0;
    size_t length = strlen(script);
    clock_us = 300000;
    while (typed < keys) {
        char c = script[position % length];
        ++position;
        /* A slip corrected at once, every 37 characters or so. */
        if (position % 37 == 0 && c >= 'a' && c <= 'z') {
            typed += type_char(c == 'x' ? 'z' : 'x');
            type_key(IBUS_KEY_BackSpace, 14, FALSE);
            ++typed;
        }
        typed += type_char(c);
        ++since_focus;
        letters = c >= 'a' && c <= 'z' ? letters + 1 : 0;
        /* A person pauses now and then, within a word or after a sentence: the agent predicts,
         * and the next keys meet its ghost; every other such pause ends in a Tab that takes it. */
        if (letters == 3 && ++words % 3 == 0) {
            clock_us += 150000;
            if (words % 6 == 0) {
                type_key(IBUS_KEY_Tab, 15, FALSE);
                ++typed;
            }
        }
        if (c == '.') clock_us += 400000;
        if (c == '.' && ++sentence % 2 == 0) {
            type_key(IBUS_KEY_Return, 28, FALSE);
            ++typed;
        }
        if (focus_every > 0 && since_focus >= (guint)focus_every && c == ' ') {
            since_focus = 0;
            clock_us += 200000;
            add(0, 0, 0, clock_us);
            clock_us += 300000;
        }
    }
}

static int compare_us(const void* a, const void* b) {
    gint64 x = *(const gint64*)a, y = *(const gint64*)b;
    return x < y ? -1 : x > y;
}

static double percentile_ms(GArray* values, double p) {
    if (values->len == 0) return 0;
    qsort(values->data, values->len, sizeof(gint64), compare_us);
    guint rank = (guint)(p * (values->len - 1) + 0.5);
    return g_array_index(values, gint64, rank) / 1000.0;
}

static void usage(void) {
    fprintf(stderr,
            "usage: murvel-bench-key-client --client NAME [--caps HEX] [--keys N] [--gap-ms N]\n"
            "       [--focus-every N] [--caret X,Y] [--engine NAME] [--samples FILE]\n");
}

int main(int argc, char** argv) {
    const char* client = NULL;
    const char* samples = NULL;
    guint caps = 0, keys = 400;
    gboolean caps_given = FALSE;
    for (int i = 1; i < argc; ++i) {
        const char* value = i + 1 < argc ? argv[i + 1] : NULL;
        char* end = NULL;
        if (!value) { usage(); return 2; }
        if (strcmp(argv[i], "--client") == 0) client = value;
        else if (strcmp(argv[i], "--caps") == 0) { caps = (guint)strtoul(value, &end, 16); caps_given = TRUE; }
        else if (strcmp(argv[i], "--keys") == 0) keys = (guint)strtoul(value, &end, 10);
        else if (strcmp(argv[i], "--gap-ms") == 0) gap_us = 1000 * (guint)strtoul(value, &end, 10);
        else if (strcmp(argv[i], "--focus-every") == 0) focus_every = (int)strtol(value, &end, 10);
        else if (strcmp(argv[i], "--caret") == 0) { if (sscanf(value, "%d,%d", &caret_x, &caret_y) != 2) end = (char*)value; }
        else if (strcmp(argv[i], "--engine") == 0) engine_name = value;
        else if (strcmp(argv[i], "--samples") == 0) samples = value;
        else { usage(); return 2; }
        if (end && *end) { fprintf(stderr, "key-client: bad value for %s\n", argv[i]); return 2; }
        ++i;
    }
    if (!client || !*client || keys == 0 || keys > 100000 || gap_us < 1000 || gap_us > 1000000) { usage(); return 2; }
    /* The toolkits' own capabilities: GTK's include the synchronous key processing flag. */
    if (!caps_given) caps = g_str_has_prefix(client, "gtk") ? 0xa9 : 0x29;

    ibus_init();
    IBusBus* bus = ibus_bus_new();
    if (!ibus_bus_is_connected(bus)) { fprintf(stderr, "key-client: no ibus-daemon answers\n"); return 1; }
    context = ibus_bus_create_input_context(bus, client);
    if (!context) { fprintf(stderr, "key-client: the daemon made no input context\n"); return 1; }
    text = g_string_new("");
    g_signal_connect(context, "commit-text", G_CALLBACK(on_commit), NULL);
    g_signal_connect(context, "delete-surrounding-text", G_CALLBACK(on_delete_surrounding), NULL);
    g_signal_connect(context, "forward-key-event", G_CALLBACK(on_forward_key), NULL);
    ibus_input_context_set_capabilities(context, caps);
    ibus_input_context_focus_in(context);
    send_cursor();

    /* The engine is the daemon's global one: it must be ours before anything is timed. */
    gboolean ours = FALSE;
    for (int i = 0; i < 100 && !ours; ++i) {
        IBusEngineDesc* desc = ibus_input_context_get_engine(context);
        ours = desc && g_strcmp0(ibus_engine_desc_get_name(desc), engine_name) == 0;
        if (!ours) g_usleep(50000);
    }
    if (!ours) { fprintf(stderr, "key-client: the focused engine is not %s\n", engine_name); return 1; }
    send_surrounding();

    events = g_array_new(FALSE, FALSE, sizeof(Event));
    latencies = g_array_new(FALSE, FALSE, sizeof(gint64));
    sends = g_array_new(FALSE, FALSE, sizeof(gint64));
    press_latencies = g_array_new(FALSE, FALSE, sizeof(gint64));
    build_events(keys);
    guint calls = 0;
    for (guint i = 0; i < events->len; ++i)
        if (g_array_index(events, Event, i).keyval != 0) ++calls;
    /* Focus changes get no answer: the run ends with the last call's. */
    answered = events->len - calls;

    loop = g_main_loop_new(NULL, FALSE);
    start_us = now_us();
    g_timeout_add(1, tick, NULL);
    g_main_loop_run(loop);
    ibus_input_context_focus_out(context);

    if (samples) {
        FILE* f = fopen(samples, "w");
        if (!f) { fprintf(stderr, "key-client: cannot write %s\n", samples); return 1; }
        for (guint i = 0; i < latencies->len; ++i)
            fprintf(f, "%lld %lld\n", (long long)g_array_index(sends, gint64, i),
                    (long long)g_array_index(latencies, gint64, i));
        fclose(f);
    }
    double p50 = percentile_ms(latencies, 0.50), p99 = percentile_ms(latencies, 0.99);
    double max = percentile_ms(latencies, 1.0), presses99 = percentile_ms(press_latencies, 0.99);
    printf("keys %s count %u p50 %.2f p99 %.2f max %.2f timeouts %u presses-p99 %.2f\n", client, latencies->len, p50,
           p99, max, timeouts, presses99);
    fflush(stdout);
    ibus_proxy_destroy(IBUS_PROXY(context));
    g_object_unref(bus);
    return failures ? 1 : 0;
}

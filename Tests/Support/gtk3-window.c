/* GTK 3 test window of the desktop session tests. It prints one line per event
 * to stdout (flushed): "geometry NAME X Y W H" in screen coordinates once the
 * window is shown, "text NAME VALUE" on every change of an entry and
 * "preedit NAME TEXT" on every preedit change. With MURVEL_TEST_FULLSCREEN=1 it
 * fills the screen, so that on Wayland its window coordinates are screen ones. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>

static GtkWidget* entries[3];
static const char* names[3] = {"field", "other", "secret"};

static void print_geometry(void) {
    for (int i = 0; i < 3; ++i) {
        GtkWidget* w = entries[i];
        GtkAllocation a;
        gtk_widget_get_allocation(w, &a);
        int ox = 0, oy = 0;
        gdk_window_get_origin(gtk_widget_get_window(gtk_widget_get_toplevel(w)), &ox, &oy);
        int x = 0, y = 0;
        gtk_widget_translate_coordinates(w, gtk_widget_get_toplevel(w), 0, 0, &x, &y);
        printf("geometry %s %d %d %d %d\n", names[i], ox + x, oy + y, a.width, a.height);
    }
    printf("ready\n");
    fflush(stdout);
}

static gboolean geometry_later(gpointer data) {
    (void)data;
    print_geometry();
    return G_SOURCE_REMOVE;
}

static gboolean on_map(GtkWidget* w, GdkEvent* e, gpointer data) {
    (void)w;
    (void)e;
    (void)data;
    g_timeout_add(300, geometry_later, NULL);
    return FALSE;
}

static void on_changed(GtkEditable* editable, gpointer name) {
    printf("text %s %s\n", (const char*)name, gtk_entry_get_text(GTK_ENTRY(editable)));
    fflush(stdout);
}

static void on_preedit(GtkEntry* entry, gchar* preedit, gpointer name) {
    (void)entry;
    printf("preedit %s %s\n", (const char*)name, preedit);
    fflush(stdout);
}

int main(int argc, char** argv) {
    g_set_prgname("murvel-gtk3-test");
    gtk_init(&argc, &argv);
    g_object_set(gtk_settings_get_default(), "gtk-cursor-blink", FALSE, NULL);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // A second window of a test names itself apart (and opens lower).
    const char* title = g_getenv("MURVEL_WINDOW_TITLE");
    gtk_window_set_title(GTK_WINDOW(window), title && *title ? title : "Murvel GTK 3 test");
    gtk_window_move(GTK_WINDOW(window), 100, title && *title ? 360 : 60);
    gtk_window_set_default_size(GTK_WINDOW(window), 520, 200);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_container_set_border_width(GTK_CONTAINER(box), 16);
    GtkWidget* label = gtk_label_new("Subject:");
    gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
    for (int i = 0; i < 3; ++i) {
        entries[i] = gtk_entry_new();
        gtk_widget_set_name(entries[i], names[i]);
        g_signal_connect(entries[i], "changed", G_CALLBACK(on_changed), (gpointer)names[i]);
        g_signal_connect(entries[i], "preedit-changed", G_CALLBACK(on_preedit), (gpointer)names[i]);
        gtk_box_pack_start(GTK_BOX(box), entries[i], FALSE, FALSE, 0);
    }
    gtk_entry_set_visibility(GTK_ENTRY(entries[2]), FALSE);
    gtk_entry_set_input_purpose(GTK_ENTRY(entries[2]), GTK_INPUT_PURPOSE_PASSWORD);
    gtk_label_set_mnemonic_widget(GTK_LABEL(label), entries[0]);
    gtk_container_add(GTK_CONTAINER(window), box);
    g_signal_connect(window, "map-event", G_CALLBACK(on_map), NULL);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    if (getenv("MURVEL_TEST_FULLSCREEN")) gtk_window_fullscreen(GTK_WINDOW(window));
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}

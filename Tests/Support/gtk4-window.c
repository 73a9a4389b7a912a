/* GTK 4 test window of the desktop session tests; prints the same lines as the
 * GTK 3 window ("geometry", "text", "preedit", "ready"). Its password field is
 * a GtkEntry with visibility off and no password purpose, the case that only
 * masked text and the accessibility role reveal. GTK 4 knows no screen
 * coordinates on X11, so the window is placed by the test (xdotool) and the
 * geometry lines are relative to the window; the test adds its origin. With
 * MURVEL_TEST_FULLSCREEN=1 it fills the screen (on Wayland the origin is 0,0). */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>

static GtkWidget* entries[3];
static const char* names[3] = {"field", "other", "secret"};
static GtkWidget* window;

static gboolean print_geometry(gpointer data) {
    (void)data;
    for (int i = 0; i < 3; ++i) {
        graphene_rect_t r;
        if (!gtk_widget_compute_bounds(entries[i], window, &r)) continue;
        printf("geometry %s %d %d %d %d\n", names[i], (int)r.origin.x, (int)r.origin.y, (int)r.size.width,
               (int)r.size.height);
    }
    printf("ready\n");
    fflush(stdout);
    return G_SOURCE_REMOVE;
}

static void on_changed(GtkEditable* editable, gpointer name) {
    printf("text %s %s\n", (const char*)name, gtk_editable_get_text(editable));
    fflush(stdout);
}

static void on_preedit(GtkText* text, gchar* preedit, gpointer name) {
    (void)text;
    printf("preedit %s %s\n", (const char*)name, preedit);
    fflush(stdout);
}

/* The GtkText inside an entry: it emits "preedit-changed". */
static GtkWidget* inner_text(GtkWidget* entry) {
    for (GtkWidget* c = gtk_widget_get_first_child(entry); c; c = gtk_widget_get_next_sibling(c)) {
        if (GTK_IS_TEXT(c)) return c;
    }
    return NULL;
}

static void activate(GtkApplication* app, gpointer data) {
    (void)data;
    window = gtk_application_window_new(app);
    gtk_window_set_title(GTK_WINDOW(window), "Murvel GTK 4 test");
    gtk_window_set_default_size(GTK_WINDOW(window), 520, 200);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_widget_set_margin_start(box, 16);
    gtk_widget_set_margin_end(box, 16);
    gtk_widget_set_margin_top(box, 16);
    gtk_widget_set_margin_bottom(box, 16);
    GtkWidget* label = gtk_label_new("Subject:");
    gtk_box_append(GTK_BOX(box), label);
    for (int i = 0; i < 3; ++i) {
        entries[i] = gtk_entry_new();
        gtk_widget_set_name(entries[i], names[i]);
        g_signal_connect(entries[i], "changed", G_CALLBACK(on_changed), (gpointer)names[i]);
        GtkWidget* text = inner_text(entries[i]);
        if (text) g_signal_connect(text, "preedit-changed", G_CALLBACK(on_preedit), (gpointer)names[i]);
        gtk_box_append(GTK_BOX(box), entries[i]);
    }
    gtk_entry_set_visibility(GTK_ENTRY(entries[2]), FALSE);
    GList* labels = g_list_append(NULL, label);
    gtk_accessible_update_relation(GTK_ACCESSIBLE(entries[0]), GTK_ACCESSIBLE_RELATION_LABELLED_BY, labels, -1);
    g_list_free(labels);
    gtk_window_set_child(GTK_WINDOW(window), box);
    if (getenv("MURVEL_TEST_FULLSCREEN")) gtk_window_fullscreen(GTK_WINDOW(window));
    gtk_window_present(GTK_WINDOW(window));
    g_timeout_add(400, print_geometry, NULL);
}

int main(int argc, char** argv) {
    g_set_prgname("murvel-gtk4-test");
    GtkApplication* app = gtk_application_new("org.murvel.Gtk4Test", G_APPLICATION_NON_UNIQUE);
    g_signal_connect(app, "activate", G_CALLBACK(activate), NULL);
    int rc = g_application_run(G_APPLICATION(app), argc, argv);
    g_object_unref(app);
    return rc;
}

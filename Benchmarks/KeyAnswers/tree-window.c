/* A GTK 3 window with a large accessibility tree, for scripts/bench-keys: a focused text view
 * holding a long document beside a grid of --widgets labels and buttons, one label renamed every
 * --churn-ms (the tree's events reach every listener). The agent reads the focused field's tree
 * from it while the key client types. It prints "field X Y W H" (the text view on screen) and
 * "ready" once shown. Run it with an input method other than IBus (GTK_IM_MODULE=gtk-im-context-simple),
 * so that the key client's context alone has IBus's focus. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static GtkWidget* view;
static GtkWidget** labels;
static int widget_count = 1500;
static int churn_ms = 100;

static gboolean report(gpointer data) {
    (void)data;
    GtkAllocation a;
    gtk_widget_get_allocation(view, &a);
    int ox = 0, oy = 0, x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(gtk_widget_get_toplevel(view)), &ox, &oy);
    gtk_widget_translate_coordinates(view, gtk_widget_get_toplevel(view), 0, 0, &x, &y);
    printf("field %d %d %d %d\nready\n", ox + x, oy + y, a.width, a.height);
    fflush(stdout);
    return G_SOURCE_REMOVE;
}

static gboolean on_map(GtkWidget* w, GdkEvent* e, gpointer data) {
    (void)w, (void)e, (void)data;
    g_timeout_add(300, report, NULL);
    return FALSE;
}

static gboolean churn(gpointer data) {
    (void)data;
    static unsigned n;
    char name[32];
    snprintf(name, sizeof name, "item %u", ++n);
    gtk_label_set_text(GTK_LABEL(labels[n % (unsigned)widget_count]), name);
    return G_SOURCE_CONTINUE;
}

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--widgets") == 0) widget_count = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--churn-ms") == 0) churn_ms = atoi(argv[i + 1]);
    }
    if (widget_count < 1 || widget_count > 20000 || churn_ms < 0) {
        fprintf(stderr, "usage: murvel-bench-tree-window [--widgets 1..20000] [--churn-ms N, 0 none]\n");
        return 2;
    }
    g_object_set(gtk_settings_get_default(), "gtk-cursor-blink", FALSE, NULL);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Murvel bench tree");
    gtk_window_move(GTK_WINDOW(window), 40, 40);
    gtk_window_set_default_size(GTK_WINDOW(window), 900, 600);
    GtkWidget* paned = gtk_paned_new(GTK_ORIENTATION_HORIZONTAL);

    view = gtk_text_view_new();
    GString* document = g_string_new("");
    for (int i = 0; i < 2000; ++i)
        g_string_append_printf(document, "Line %d of a long document the agent may read around the caret.\n", i);
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), document->str, -1);
    g_string_free(document, TRUE);
    GtkWidget* text_scroll = gtk_scrolled_window_new(NULL, NULL);
    gtk_widget_set_size_request(text_scroll, 450, -1);
    gtk_container_add(GTK_CONTAINER(text_scroll), view);
    gtk_paned_pack1(GTK_PANED(paned), text_scroll, TRUE, FALSE);

    GtkWidget* grid = gtk_grid_new();
    labels = g_new0(GtkWidget*, widget_count);
    for (int i = 0; i < widget_count; ++i) {
        char name[32];
        snprintf(name, sizeof name, "item %d", i);
        labels[i] = i % 3 == 2 ? gtk_button_new_with_label(name) : gtk_label_new(name);
        gtk_grid_attach(GTK_GRID(grid), labels[i], i % 6, i / 6, 1, 1);
    }
    /* Buttons are renamed through their label. */
    for (int i = 0; i < widget_count; ++i)
        if (GTK_IS_BUTTON(labels[i])) labels[i] = gtk_bin_get_child(GTK_BIN(labels[i]));
    GtkWidget* grid_scroll = gtk_scrolled_window_new(NULL, NULL);
    gtk_container_add(GTK_CONTAINER(grid_scroll), grid);
    gtk_paned_pack2(GTK_PANED(paned), grid_scroll, TRUE, FALSE);

    gtk_container_add(GTK_CONTAINER(window), paned);
    g_signal_connect(window, "map-event", G_CALLBACK(on_map), NULL);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(view);
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(buffer, &end);
    gtk_text_buffer_place_cursor(buffer, &end);
    if (churn_ms > 0) g_timeout_add((guint)churn_ms, churn, NULL);
    gtk_main();
    return 0;
}

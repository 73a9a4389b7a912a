/* ghost-latency X Y W H KEYSYM [TIMEOUT_MS]
 * Presses and releases one key through XTEST and polls a screen rectangle until
 * a ghost shows there: at least 12 mid-grey pixels (neutral, 96…168), the
 * colour of the preedit ghost and of the overlay's faded text on a light field.
 * Prints the milliseconds from the key press to the first frame that shows it,
 * or "none" at the time-out (exit 1). The rectangle should lie right of the
 * caret, where the key's own glyph does not fall. */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static double now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static int grey_pixels(Display* d, Window root, int x, int y, int w, int h) {
    XImage* image = XGetImage(d, root, x, y, (unsigned)w, (unsigned)h, AllPlanes, ZPixmap);
    if (!image) return 0;
    int n = 0;
    for (int j = 0; j < h; ++j) {
        for (int i = 0; i < w; ++i) {
            unsigned long p = XGetPixel(image, i, j);
            int r = (int)((p >> 16) & 0xff), g = (int)((p >> 8) & 0xff), b = (int)(p & 0xff);
            int hi = r > g ? (r > b ? r : b) : (g > b ? g : b);
            int lo = r < g ? (r < b ? r : b) : (g < b ? g : b);
            if (lo >= 96 && hi <= 168 && hi - lo < 24) ++n;
        }
    }
    XDestroyImage(image);
    return n;
}

int main(int argc, char** argv) {
    if (argc < 6) {
        fprintf(stderr, "usage: ghost-latency X Y W H KEYSYM [TIMEOUT_MS]\n");
        return 2;
    }
    int x = atoi(argv[1]), y = atoi(argv[2]), w = atoi(argv[3]), h = atoi(argv[4]);
    double timeout = argc > 6 ? atof(argv[6]) : 2000;
    Display* d = XOpenDisplay(NULL);
    if (!d || w <= 0 || h <= 0) return 2;
    KeySym sym = XStringToKeysym(argv[5]);
    KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(d, sym);
    if (!code) return 2;
    Window root = DefaultRootWindow(d);
    double start = now_ms();
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, 20);
    XFlush(d);
    while (now_ms() - start < timeout) {
        if (grey_pixels(d, root, x, y, w, h) >= 12) {
            printf("%.1f\n", now_ms() - start);
            XCloseDisplay(d);
            return 0;
        }
        struct timespec pause = {0, 1000000};
        nanosleep(&pause, NULL);
    }
    printf("none\n");
    XCloseDisplay(d);
    return 1;
}

/* Renders the application's SVG icon to a PNG of the given size, for the icon theme's fixed-size
 * folders: render-icon <svg> <png> <size>. Built and run by the build, never installed. */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s <svg> <png> <size>\n", argv[0]);
        return 2;
    }
    const int size = atoi(argv[3]);
    GError* error = NULL;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file_at_size(argv[1], size, size, &error);
    if (!pixbuf) {
        fprintf(stderr, "%s: %s\n", argv[1], error ? error->message : "cannot be read");
        return 1;
    }
    if (!gdk_pixbuf_save(pixbuf, argv[2], "png", &error, NULL)) {
        fprintf(stderr, "%s: %s\n", argv[2], error ? error->message : "cannot be written");
        g_object_unref(pixbuf);
        return 1;
    }
    g_object_unref(pixbuf);
    return 0;
}

/* The libvips peer of the benchmark: converts every file named on the command line into
 * one target format, in one process, so that libvips pays no start-up per file.
 *   vips-batch OUTDIR EXTENSION FILE...     (EXTENSION: jpg png gif bmp tif) */
#include <stdio.h>
#include <string.h>
#include <vips/vips.h>

int main(int argc, char** argv)
{
    if (VIPS_INIT(argv[0])) vips_error_exit(NULL);
    if (argc < 4) {
        fprintf(stderr, "usage: %s OUTDIR EXTENSION FILE...\n", argv[0]);
        return 2;
    }
    const char* ext = argv[2];
    /* The same JPEG quality as everyone else; other formats keep libvips' defaults. */
    const char* options = strcmp(ext, "jpg") == 0 ? "[Q=90]" : "";
    int failures = 0;
    for (int i = 3; i < argc; ++i) {
        const char* base = strrchr(argv[i], '/');
        base = base ? base + 1 : argv[i];
        char out[4096];
        const char* dot = strrchr(base, '.');
        const int stem = dot ? (int)(dot - base) : (int)strlen(base);
        snprintf(out, sizeof out, "%s/%.*s.%s%s", argv[1], stem, base, ext, options);
        VipsImage* in = vips_image_new_from_file(argv[i], "access", VIPS_ACCESS_SEQUENTIAL, NULL);
        if (!in || vips_image_write_to_file(in, out, NULL)) {
            ++failures;
            vips_error_clear();
        }
        if (in) g_object_unref(in);
    }
    vips_shutdown();
    return failures ? 1 : 0;
}

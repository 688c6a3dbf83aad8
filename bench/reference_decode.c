/* Reference decodes for bench/check_formats.sh, where ImageMagick and GraphicsMagick cannot be
 * the reference, and QOI files for the benchmarks, which none of the peers writes:
 *   reference-decode qoi IN OUT.pam   QOI through its reference implementation (qoi.h)
 *   reference-decode hdr IN OUT.ppm   Radiance HDR or PFM through libvips, as floats, then
 *                                     through the tone map the README documents, written
 *                                     here again apart from the program's own code: 16 bits
 *   reference-decode exr IN OUT.pam   OpenEXR the same way, its premultiplied alpha divided out
 *                                     and kept (libvips reads it through OpenEXR's RGBA interface)
 *   reference-decode to-qoi IN OUT.qoi  any picture libvips reads, 8-bit RGB(A), into QOI
 * The tone map: scene-linear 1.0 is 203 nits; BT.2390's EETF from a 1000-nit peak onto 203
 * nits on PQ signals; 203 nits is sRGB's white; sRGB's curve. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <vips/vips.h>

#define QOI_IMPLEMENTATION
#define QOI_NO_STDIO
#include <qoi.h>

static int decode_qoi(const char* in, const char* out)
{
    gchar* data = NULL;
    gsize size = 0;
    if (!g_file_get_contents(in, &data, &size, NULL) || size > 0x7fffffff) return 1;
    qoi_desc desc;
    unsigned char* pixels = qoi_decode(data, (int)size, &desc, 0);
    g_free(data);
    if (!pixels) return 1;
    FILE* f = fopen(out, "wb");
    if (!f) return 1;
    fprintf(f, "P7\nWIDTH %u\nHEIGHT %u\nDEPTH %d\nMAXVAL 255\nTUPLTYPE %s\nENDHDR\n", desc.width, desc.height,
            desc.channels, desc.channels == 4 ? "RGB_ALPHA" : "RGB");
    fwrite(pixels, 1, (size_t)desc.width * desc.height * desc.channels, f);
    free(pixels);
    return fclose(f) != 0;
}

/* SMPTE ST 2084. */
static double pq(double nits)
{
    const double m1 = 2610.0 / 16384, m2 = 2523.0 / 4096 * 128, c1 = 3424.0 / 4096, c2 = 2413.0 / 4096 * 32,
                 c3 = 2392.0 / 4096 * 32;
    const double y = pow(fmin(fmax(nits / 10000, 0), 1), m1);
    return pow((c1 + c2 * y) / (1 + c3 * y), m2);
}
static double pq_nits(double e)
{
    const double m1 = 2610.0 / 16384, m2 = 2523.0 / 4096 * 128, c1 = 3424.0 / 4096, c2 = 2413.0 / 4096 * 32,
                 c3 = 2392.0 / 4096 * 32;
    const double p = pow(fmin(fmax(e, 0), 1), 1 / m2);
    return 10000 * pow(fmax(p - c1, 0) / (c2 - c3 * p), 1 / m1);
}

/* Scene-linear light to a 16-bit sRGB sample. */
static unsigned short tone_map(float v)
{
    if (!(v > 0)) return 0;
    const double peak = pq(1000), target = pq(203) / peak, ks = 1.5 * target - 0.5;
    double e = fmin(pq(v * 203.0) / peak, 1);
    if (e > ks) { /* BT.2390's Hermite spline from the knee to the peak */
        const double t = (e - ks) / (1 - ks), t2 = t * t, t3 = t2 * t;
        e = (2 * t3 - 3 * t2 + 1) * ks + (t3 - 2 * t2 + t) * (1 - ks) + (-2 * t3 + 3 * t2) * target;
    }
    const double light = fmin(pq_nits(e * peak) / 203, 1);
    const double s = light <= 0.0031308 ? 12.92 * light : 1.055 * pow(light, 1 / 2.4) - 0.055;
    return (unsigned short)lround(s * 65535);
}

/* premultiplied: the colours are premultiplied by the alpha band (the last of 2 or 4), as
 * OpenEXR stores them; they are divided out in linear light before the tone map. */
static int decode_hdr(const char* in, const char* out, int premultiplied)
{
    VipsImage* image = vips_image_new_from_file(in, NULL);
    if (!image) return 1;
    VipsImage* decoded = NULL;
    if (image->Coding == VIPS_CODING_RAD) {
        if (vips_rad2float(image, &decoded, NULL)) return 1;
    } else if (vips_cast_float(image, &decoded, NULL)) {
        return 1;
    }
    size_t size = 0;
    float* light = vips_image_write_to_memory(decoded, &size);
    const int w = decoded->Xsize, h = decoded->Ysize, bands = decoded->Bands;
    const int alpha = premultiplied && (bands == 2 || bands == 4);
    if (!light || bands < 1 || bands > 4 || ((bands == 2 || bands == 4) && !alpha)) return 1;
    FILE* f = fopen(out, "wb");
    if (!f) return 1;
    if (alpha)
        fprintf(f, "P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL 65535\nTUPLTYPE %s\nENDHDR\n", w, h, bands,
                bands == 4 ? "RGB_ALPHA" : "GRAYSCALE_ALPHA");
    else
        fprintf(f, "P%c\n%d %d\n65535\n", bands == 3 ? '6' : '5', w, h);
    for (size_t p = 0; p < (size_t)w * h; ++p) {
        const float* pixel = light + p * bands;
        /* libvips gives an alpha of 255 to an OpenEXR file without one: opaque. */
        const float a = alpha ? fminf(pixel[bands - 1], 1) : 1;
        for (int b = 0; b < bands; ++b) {
            unsigned short s;
            if (alpha && b == bands - 1)
                s = (unsigned short)lround(fmin(fmax(a, 0), 1) * 65535);
            else
                s = tone_map(a > 0 ? pixel[b] / a : 0);
            fputc(s >> 8, f);
            fputc(s & 255, f);
        }
    }
    g_free(light);
    g_object_unref(decoded);
    g_object_unref(image);
    return fclose(f) != 0;
}

static int encode_qoi(const char* in, const char* out)
{
    VipsImage* image = vips_image_new_from_file(in, NULL);
    VipsImage* rgb = NULL;
    if (!image || vips_colourspace(image, &rgb, VIPS_INTERPRETATION_sRGB, NULL)) return 1;
    VipsImage* bytes = NULL;
    if (vips_cast_uchar(rgb, &bytes, NULL)) return 1;
    size_t size = 0;
    void* pixels = vips_image_write_to_memory(bytes, &size);
    const qoi_desc desc = {(unsigned)bytes->Xsize, (unsigned)bytes->Ysize, (unsigned char)bytes->Bands, QOI_SRGB};
    if (!pixels || (desc.channels != 3 && desc.channels != 4)) return 1;
    int length = 0;
    void* encoded = qoi_encode(pixels, &desc, &length);
    g_free(pixels);
    if (!encoded) return 1;
    const int failed = !g_file_set_contents(out, encoded, length, NULL);
    free(encoded);
    g_object_unref(bytes);
    g_object_unref(rgb);
    g_object_unref(image);
    return failed;
}

int main(int argc, char** argv)
{
    if (VIPS_INIT(argv[0])) vips_error_exit(NULL);
    const char* mode = argc == 4 ? argv[1] : "";
    int failed = 2;
    if (strcmp(mode, "qoi") == 0)
        failed = decode_qoi(argv[2], argv[3]);
    else if (strcmp(mode, "hdr") == 0)
        failed = decode_hdr(argv[2], argv[3], 0);
    else if (strcmp(mode, "exr") == 0)
        failed = decode_hdr(argv[2], argv[3], 1);
    else if (strcmp(mode, "to-qoi") == 0)
        failed = encode_qoi(argv[2], argv[3]);
    else
        fprintf(stderr, "usage: %s qoi|hdr|exr|to-qoi IN OUT\n", argv[0]);
    vips_shutdown();
    return failed;
}

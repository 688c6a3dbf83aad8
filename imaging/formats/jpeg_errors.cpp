#include "imaging/formats/jpeg_errors.h"

#include <csetjmp>

// After jpeglib.h: which messages exist depends on its configuration.
#include <jerror.h>

namespace imaging::jpeg::detail {

namespace {

[[noreturn]] void fail(j_common_ptr cinfo, StatusCode code)
{
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    err->code = code;
    (*cinfo->err->format_message)(cinfo, err->message);
    std::longjmp(err->jump, 1);
}

StatusCode codeFor(int msgCode)
{
    switch (msgCode) {
    case JERR_OUT_OF_MEMORY: return StatusCode::OutOfMemory;
    case JERR_IMAGE_TOO_BIG:
    case JERR_NO_BACKING_STORE:  // the library's own buffer would pass max_memory_to_use
        return StatusCode::TooLarge;
    case JERR_BAD_PRECISION:
    case JERR_SOF_UNSUPPORTED:
    case JERR_NOT_COMPILED:
    case JERR_ARITH_NOTIMPL: return StatusCode::Unsupported;
    default: return StatusCode::Corrupt;
    }
}

void onError(j_common_ptr cinfo) { fail(cinfo, codeFor(cinfo->err->msg_code)); }

// Warnings that mean picture data is missing or damaged stop the decode: a converter must not
// write a grey-filled or smeared copy as if it were the picture. Warnings about markers around
// the picture (stray bytes before a marker, which many cameras leave, an odd JFIF version,
// an unknown Adobe transform, a broken ICC chunk, an inconsistent progression) are let through,
// since the pixels still decode in full.
void onMessage(j_common_ptr cinfo, int level)
{
    if (level >= 0) return;  // trace messages
    switch (cinfo->err->msg_code) {
    case JWRN_JPEG_EOF:
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_ARITH_BAD_CODE:
    case JWRN_MUST_RESYNC: fail(cinfo, StatusCode::Corrupt);
    default: cinfo->err->num_warnings++;
    }
}

void quiet(j_common_ptr) {}

}  // namespace

void installErrorManager(ErrorManager& err)
{
    jpeg_std_error(&err.pub);
    err.pub.error_exit = onError;
    err.pub.emit_message = onMessage;
    err.pub.output_message = quiet;
    err.code = StatusCode::Ok;
    err.message[0] = '\0';
}

}  // namespace imaging::jpeg::detail

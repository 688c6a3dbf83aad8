// What the JPEG reader and writer share: libjpeg's error handling. libjpeg reports errors by
// calling error_exit, which must not return: we longjmp back to the frame that called into the
// library. Everything with a destructor lives in a state object built before setjmp, so the
// jump skips no destructor.
#pragma once

#include <csetjmp>
#include <cstdio>  // jpeglib.h needs FILE and size_t declared first

#include <jpeglib.h>

#include "imaging/status.h"

namespace imaging::jpeg::detail {

struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    StatusCode code;
    char message[JMSG_LENGTH_MAX];
};

// Fills err so that errors longjmp to err.jump with a status code and message, and so that the
// warnings that mean lost picture data are errors too.
void installErrorManager(ErrorManager& err);

}  // namespace imaging::jpeg::detail

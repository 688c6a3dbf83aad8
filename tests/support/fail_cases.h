// Must-fail tables for decoders: a row per damaged or hostile input and the status it must get.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imaging/bitmap.h"

namespace testsupport {

struct FailCase {
    std::string name;
    imaging::Bytes bytes;
    imaging::StatusCode code;
    imaging::DecodeLimits limits = {};
};

// Decodes every row with decode(bytes, limits) and expects it to fail with the row's code.
template <class Decode>
void expectEachFails(const std::vector<FailCase>& rows, Decode decode)
{
    for (const FailCase& row : rows) {
        SCOPED_TRACE(row.name);
        auto decoded = decode(row.bytes, row.limits);
        EXPECT_FALSE(decoded.ok());
        EXPECT_EQ(imaging::toString(decoded.code()), std::string(imaging::toString(row.code)))
            << decoded.status().message;
    }
}

}  // namespace testsupport

// Converting one image file into one target format, written beside it.
#pragma once

#include <QString>

// Reads sourcePath, decodes its first frame by content, and writes
// folder + baseName + "_A." + the normalised format text: a byte-for-byte copy when the
// source already is in that format, a new encoding otherwise. "ico" keeps the source's own
// encoder. folder must end with "/". True once the output is written whole; false for every
// failure, with no output left behind and any earlier file of that name untouched.
bool ConvertImage(const QString& format, const QString& sourcePath, const QString& folder, const QString& baseName);

// Converting one image file into one target format, written beside it.
#pragma once

#include <QString>

#include <cstdint>
#include <string>
#include <vector>

// Reads sourcePath, decodes its first frame by content, and writes
// folder + baseName + "_A." + the normalised format text: a byte-for-byte copy when the
// source already is in that format, a new encoding otherwise. "ico" keeps the source's own
// encoder. folder must end with "/". True once the output is written whole; false for every
// failure, with no output left behind and any earlier file of that name untouched.
// The same as PrepareConversion followed by CommitConversion.
bool ConvertImage(const QString& format, const QString& sourcePath, const QString& folder, const QString& baseName);

// A conversion whose work is done and whose output is not written yet.
struct PreparedConversion {
    std::string outputPath;            // empty when the work failed: the commit then fails
    std::vector<std::uint8_t> output;  // the whole output file
};

// The work of ConvertImage: read, decode, turn, encode, or decide a copy. Writes nothing and
// keeps no state, so any number may run at once on any threads. Never throws. cores: how many
// the decoders may use (0: all this process may use).
PreparedConversion PrepareConversion(const QString& format, const QString& sourcePath, const QString& folder,
                                     const QString& baseName, unsigned cores = 0);
// The write of ConvertImage: the output replaces any file of that name all at once. True once
// written whole. Releases the output's memory either way.
bool CommitConversion(PreparedConversion& prepared);

// The path ConvertImage writes for these arguments, known before any work; empty when the
// format text names no target format.
QString OutputPathOf(const QString& format, const QString& folder, const QString& baseName);

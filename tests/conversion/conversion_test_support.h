// A temporary folder to convert in, and what the tests read back from it.
#pragma once

#include <gtest/gtest.h>

#include <QString>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>

#include <unistd.h>

#include "conversion/ImageHelper.h"
#include "imaging/imaging.h"
#include "support/fixtures.h"

class ConversionFolder : public ::testing::Test {
protected:
    std::filesystem::path put(const std::string& name, const imaging::Bytes& bytes)
    {
        const auto path = dir_ / name;
        testsupport::writeFile(path, bytes);
        return path;
    }

    QString folder() const { return QString::fromStdString(dir_.path().string() + "/"); }

    // Converts like the drop handler does: the folder with its final "/", the base name
    // being the name up to its last ".".
    bool convert(const QString& format, const std::filesystem::path& source)
    {
        const QString name = QString::fromStdString(source.filename().string());
        const qsizetype dot = name.lastIndexOf(u'.');
        return ConvertImage(format, QString::fromStdString(source.string()), folder(), dot < 0 ? name : name.left(dot));
    }

    std::set<std::string> entries() const
    {
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
            names.insert(e.path().filename().string());
        return names;
    }

    testsupport::TempDir dir_;
};

inline imaging::DecodedImage decodeFile(const std::filesystem::path& path)
{
    const imaging::Bytes bytes = testsupport::readFile(path);
    auto decoded = imaging::decode(bytes);
    EXPECT_TRUE(decoded.ok()) << path << ": " << decoded.status().message;
    if (!decoded) return {};
    return std::move(decoded).value();
}

// A write seam that fails half-way, as on a full disk: one byte, then ENOSPC.
inline long failAfterFirstByte(int fd, const void* data, unsigned long size)
{
    static thread_local bool wroteOnce = false;
    if (wroteOnce) {
        wroteOnce = false;
        errno = ENOSPC;
        return -1;
    }
    wroteOnce = true;
    return ::write(fd, data, size > 1 ? 1 : size);
}

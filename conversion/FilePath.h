// File names as the file system holds them: bytes, which need not be UTF-8.
#pragma once

#include <QByteArray>
#include <QString>

#include <string>

// Qt's own file-name conversions turn every byte that is not UTF-8 into U+FFFD, so a file
// named in Latin-1 on an old disk could never be opened again. Here such a byte travels in
// the QString as the lone surrogate U+DC80 + (byte - 0x80); valid UTF-8 never decodes to a
// lone surrogate, so the bytes come back unchanged.
QString PathFromNative(const QByteArray& bytes);
std::string NativePath(const QString& path);

// The path as a file manager shows it: readable characters, and U+FFFD for each byte that
// is not UTF-8.
QString DisplayPath(const QString& path);

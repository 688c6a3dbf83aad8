#include "app/PlatformChoice.h"

#include <QFileInfo>
#include <QLibraryInfo>
#include <QString>

#include <cstring>

namespace {

bool givesPlatformArgument(int argc, char** argv)
{
    // Qt takes "-platform NAME" and "--platform NAME".
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0) return true;
    return false;
}

// Where Qt looks for platform plugins: QT_QPA_PLATFORM_PLUGIN_PATH itself, the folder
// "platforms" under each QT_PLUGIN_PATH entry and under Qt's own plugin folder.
bool hasX11Plugin()
{
    QStringList folders;
    if (const QString own = qEnvironmentVariable("QT_QPA_PLATFORM_PLUGIN_PATH"); !own.isEmpty()) folders.append(own);
    for (const QString& base : qEnvironmentVariable("QT_PLUGIN_PATH").split(u':', Qt::SkipEmptyParts))
        folders.append(base + QStringLiteral("/platforms"));
    folders.append(QLibraryInfo::path(QLibraryInfo::PluginsPath) + QStringLiteral("/platforms"));
    for (const QString& folder : folders)
        if (QFileInfo(folder + QStringLiteral("/libqxcb.so")).isFile()) return true;
    return false;
}

}  // namespace

QByteArray ChoosePlatform(const EnvironmentLookup& environment, bool platformArgumentGiven, bool x11PluginPresent)
{
    // Qt itself takes an empty QT_QPA_PLATFORM for no choice.
    if (platformArgumentGiven || !environment("QT_QPA_PLATFORM").isEmpty()) return {};
    const bool wayland = !environment("WAYLAND_DISPLAY").isEmpty() || environment("XDG_SESSION_TYPE") == "wayland";
    if (!wayland || environment("DISPLAY").isEmpty() || !x11PluginPresent) return {};
    // A list: Qt tries each in turn until one connects.
    return QByteArrayLiteral("xcb;wayland");
}

QByteArray ChoosePlatform(int argc, char** argv)
{
    return ChoosePlatform([](const char* name) { return qgetenv(name); }, givesPlatformArgument(argc, argv),
                          hasX11Plugin());
}

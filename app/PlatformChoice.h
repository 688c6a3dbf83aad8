// Which Qt platform plugin the program runs on, decided before QApplication is built.
#pragma once

#include <QByteArray>

#include <functional>

// One environment variable's value; empty when it is unset.
using EnvironmentLookup = std::function<QByteArray(const char* name)>;

// The value to give QT_QPA_PLATFORM, or empty to leave the choice to Qt.
// A native Wayland client can neither stay above other windows nor be placed or centred,
// so in a Wayland session that also offers an X server (XWayland) and where Qt has its X11
// plugin, the window runs on X11, with Wayland to fall back on should the X server not
// answer. A platform the user chose (QT_QPA_PLATFORM, or Qt's -platform argument) stands.
QByteArray ChoosePlatform(const EnvironmentLookup& environment, bool platformArgumentGiven, bool x11PluginPresent);

// The same for this process: its environment, its arguments and Qt's installed plugins.
QByteArray ChoosePlatform(int argc, char** argv);

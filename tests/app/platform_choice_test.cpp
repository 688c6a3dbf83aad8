// The window system the program asks Qt for, from the session it finds itself in.
#include <QMap>
#include <QtTest>

#include "app/PlatformChoice.h"

#include <optional>

using Environment = QMap<QByteArray, QByteArray>;

// Sets (or unsets) one variable of this process for a while.
class EnvironmentOverride {
public:
    EnvironmentOverride(const char* name, std::optional<QByteArray> value) : name_(name)
    {
        if (qEnvironmentVariableIsSet(name)) saved_ = qgetenv(name);
        set(value);
    }
    ~EnvironmentOverride() { set(saved_); }

private:
    void set(const std::optional<QByteArray>& value) const
    {
        if (value)
            qputenv(name_, *value);
        else
            qunsetenv(name_);
    }
    const char* name_;
    std::optional<QByteArray> saved_;
};

class PlatformChoiceTest : public QObject {
    Q_OBJECT

private slots:
    void choosesX11OnlyInAWaylandSessionWithAnXServer_data()
    {
        QTest::addColumn<Environment>("environment");
        QTest::addColumn<bool>("platformArgument");
        QTest::addColumn<bool>("x11Plugin");
        QTest::addColumn<QByteArray>("chosen");
        const QByteArray x11 = "xcb;wayland";
        const Environment wayland{{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_SESSION_TYPE", "wayland"}, {"DISPLAY", ":0"}};
        QTest::newRow("wayland session with xwayland") << wayland << false << true << x11;
        QTest::newRow("wayland display only")
            << Environment{{"WAYLAND_DISPLAY", "w"}, {"DISPLAY", ":1"}} << false << true << x11;
        QTest::newRow("wayland session type only")
            << Environment{{"XDG_SESSION_TYPE", "wayland"}, {"DISPLAY", ":1"}} << false << true << x11;
        QTest::newRow("no x server") << Environment{{"WAYLAND_DISPLAY", "w"}, {"XDG_SESSION_TYPE", "wayland"}} << false
                                     << true << QByteArray();
        QTest::newRow("empty DISPLAY") << Environment{{"WAYLAND_DISPLAY", "w"}, {"DISPLAY", ""}} << false << true
                                       << QByteArray();
        QTest::newRow("no x11 plugin") << wayland << false << false << QByteArray();
        QTest::newRow("x11 session") << Environment{{"XDG_SESSION_TYPE", "x11"}, {"DISPLAY", ":0"}} << false << true
                                     << QByteArray();
        QTest::newRow("empty WAYLAND_DISPLAY, tty session")
            << Environment{{"WAYLAND_DISPLAY", ""}, {"XDG_SESSION_TYPE", "tty"}, {"DISPLAY", ":0"}} << false << true
            << QByteArray();
        QTest::newRow("nothing at all") << Environment{} << false << true << QByteArray();
        Environment chosen = wayland;
        chosen.insert("QT_QPA_PLATFORM", "wayland");
        QTest::newRow("user chose wayland") << chosen << false << true << QByteArray();
        chosen.insert("QT_QPA_PLATFORM", "offscreen");
        QTest::newRow("user chose offscreen") << chosen << false << true << QByteArray();
        chosen.insert("QT_QPA_PLATFORM", "");
        QTest::newRow("empty QT_QPA_PLATFORM is no choice") << chosen << false << true << x11;
        QTest::newRow("user gave -platform") << wayland << true << true << QByteArray();
    }

    void choosesX11OnlyInAWaylandSessionWithAnXServer()
    {
        QFETCH(Environment, environment);
        QFETCH(bool, platformArgument);
        QFETCH(bool, x11Plugin);
        QFETCH(QByteArray, chosen);
        const auto lookUp = [&](const char* name) { return environment.value(name); };
        QCOMPARE(ChoosePlatform(lookUp, platformArgument, x11Plugin), chosen);
    }

    // The arguments as Qt reads them, on this process's own environment.
    void readsThePlatformArgument_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("leftToQt");
        QTest::newRow("none") << QStringList{"parvelin"} << false;
        QTest::newRow("-platform") << QStringList{"parvelin", "-platform", "wayland"} << true;
        QTest::newRow("--platform") << QStringList{"parvelin", "--platform", "wayland"} << true;
        QTest::newRow("-platform without a name") << QStringList{"parvelin", "-platform"} << false;
        QTest::newRow("a file named -platform-x") << QStringList{"parvelin", "-platform-x", "y"} << false;
    }

    void readsThePlatformArgument()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, leftToQt);
        const EnvironmentOverride platform("QT_QPA_PLATFORM", std::nullopt);
        const EnvironmentOverride wayland("WAYLAND_DISPLAY", "wayland-test");
        const EnvironmentOverride display("DISPLAY", ":0");
        QList<QByteArray> bytes;
        std::vector<char*> argv;
        for (const QString& argument : arguments) bytes.append(argument.toLocal8Bit());
        for (QByteArray& argument : bytes) argv.push_back(argument.data());
        const QByteArray chosen = ChoosePlatform(int(argv.size()), argv.data());
        if (leftToQt)
            QCOMPARE(chosen, QByteArray());
        else if (QFileInfo::exists(QLibraryInfo::path(QLibraryInfo::PluginsPath) +
                                   QStringLiteral("/platforms/libqxcb.so")))
            QCOMPARE(chosen, QByteArray("xcb;wayland"));
        else
            QSKIP("Qt's X11 platform plugin is not installed here");
    }
};

QTEST_GUILESS_MAIN(PlatformChoiceTest)
#include "platform_choice_test.moc"

// Test main: a Qt application object (widgets or core) with user defaults in a private folder, so
// tests never read or write the developer's own settings.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#ifdef FLASHKIT_WIDGET_TESTS
#include <QApplication>
using TestApplication = QApplication;
#else
#include <QCoreApplication>
using TestApplication = QCoreApplication;
#endif

#include <cstdlib>

namespace {

QtMessageHandler defaultHandler = nullptr;

// The offscreen platform warns about every window raise; that noise hides what matters.
void quietHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (message.startsWith(QLatin1String("This plugin does not support")))
        return;
    defaultHandler(type, context, message);
}

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    qputenv("HOME", config.path().toLocal8Bit());
    // avrdude's catalogue is cached there: never in the developer's own cache.
    qputenv("XDG_CACHE_HOME", (config.path() + QStringLiteral("/.cache")).toLocal8Bit());
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qunsetenv("FLASHKIT_EXTRA_PORTS");
    defaultHandler = qInstallMessageHandler(quietHandler);
    TestApplication app(argc, argv);
    TestApplication::setOrganizationName(QStringLiteral("FlashkitTests"));
    TestApplication::setApplicationName(QStringLiteral("flashkit-tests"));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

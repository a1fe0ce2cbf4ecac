#include "terminal/plotchart.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibrary>

namespace {

QString &directory()
{
    static QString folder;
    return folder;
}

PlotChartFactory &factory()
{
    static PlotChartFactory function = nullptr;
    return function;
}

} // namespace

void PlotChartLibrary::setDirectory(const QString &folder)
{
    directory() = folder;
}

QString PlotChartLibrary::path()
{
    // A fixed place beside the program: never a name looked up along a search path.
    const QString folder = directory().isEmpty() ? QCoreApplication::applicationDirPath()
                                                           + QStringLiteral("/../lib/flashkit")
                                                 : directory();
    return QDir::cleanPath(folder + u'/' + QLatin1String(fileName));
}

PlotChart *PlotChartLibrary::create(QWidget *parent, QString *error)
{
    if (!factory()) {
        // Kept loaded for the process's life: charts made from it may outlive any one plot.
        static QLibrary library;
        library.setFileName(path());
        library.setLoadHints(QLibrary::PreventUnloadHint);
        const auto function = reinterpret_cast<PlotChartFactory>(
                library.resolve(plotChartFactoryName));
        if (!function) {
            if (error)
                *error = library.errorString();
            return nullptr;
        }
        factory() = function;
    }
    return factory()(parent);
}

bool PlotChartLibrary::loaded()
{
    return factory() != nullptr;
}

/*
 * Enables the clear button of each marked line edit on the current tab now, and on any other tab
 * once it becomes current.
 */
#include "tabfirstshow.h"

#include <QLineEdit>
#include <QTabWidget>

namespace TabFirstShow {

namespace {

void finish(QWidget *page)
{
    if (!page)
        return;
    for (QLineEdit *field : page->findChildren<QLineEdit *>()) {
        if (!field->property(clearButtonProperty).toBool())
            continue;
        // The mark is cleared, so a later visit to the tab leaves the edit alone.
        field->setProperty(clearButtonProperty, false);
        field->setClearButtonEnabled(true);
    }
}

} // namespace

void install(QTabWidget *tabs)
{
    finish(tabs->currentWidget());
    QObject::connect(tabs, &QTabWidget::currentChanged, tabs, [tabs](int index) {
        finish(tabs->widget(index));
    });
}

} // namespace TabFirstShow

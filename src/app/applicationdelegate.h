#pragma once
#include <QObject>
class ApplicationDelegate : public QObject
{
    Q_OBJECT
};

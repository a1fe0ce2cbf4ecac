/*
 * Declares an empty QObject subclass that carries the Q_OBJECT macro.
 */
#pragma once
#include <QObject>
class Dode : public QObject
{
    Q_OBJECT
};

#pragma once

#include <QFile>
#include <QString>

#include <gtest/gtest.h>

// avrdude's standard error as captured from real runs (tests/data/avrdude).
inline QString avrdudeText(const char *name)
{
    QFile file(QStringLiteral(TEST_DATA_DIR "/avrdude/") + QLatin1StringView(name));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
    return QString::fromUtf8(file.readAll());
}

/*
 * Small helpers for the file-operation suites: waitEnded polls the task's state while processing
 * events, for up to a minute, until it reaches FINISHED or any state ordered after it. writeFile
 * is true only when every byte was written. readFile returns an empty array when the file cannot
 * be opened.
 */
#pragma once

// Helpers shared by the file-operation suites.

#include "logcapture.h"
#include "taskspecification.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QTest>
#include <QtGlobal>


inline bool waitEnded(const TaskSpecification& task)
{
    return QTest::qWaitFor([&] { return task.state() >= TaskSpecification::FINISHED; }, 60000);
}

inline bool writeFile(const QString& path, const QByteArray& data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

inline QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

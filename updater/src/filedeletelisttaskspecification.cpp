#include "filedeletelisttaskspecification.h"

#include "configuration.h"
#include "filedeletetaskspecification.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>

namespace {

bool isStrictlyBelow(const QString& dir, const QString& path)
{
    const QString prefix = dir.endsWith(QLatin1Char('/')) ? dir : dir + QLatin1Char('/');
    return path.length() > prefix.length() && path.startsWith(prefix);
}

enum class Location {
    INSIDE,  // below the installation directory, also after resolving links in its parents
    OUTSIDE, // the installation directory itself or anything not below it
    ABSENT,  // lexically inside, but its parent directory does not exist: nothing to delete
};

// Where `path` (already cleaned) lies. The last component is not resolved: a link there is
// deleted itself, not followed. Every directory component is, so that a link to a directory
// elsewhere cannot carry a deletion out of the installation.
Location locate(const QString& installDir, const QString& path)
{
    const QString lexicalInstall = QDir::cleanPath(QDir(installDir).absolutePath());
    if (!isStrictlyBelow(lexicalInstall, QDir::cleanPath(QFileInfo(path).absoluteFilePath())))
        return Location::OUTSIDE;
    const QString realInstall = QFileInfo(installDir).canonicalFilePath();
    if (realInstall.isEmpty())
        return Location::ABSENT;
    const QString realParent = QFileInfo(QFileInfo(path).absolutePath()).canonicalFilePath();
    if (realParent.isEmpty())
        return Location::ABSENT;
    if (realParent != realInstall && !isStrictlyBelow(realInstall, realParent))
        return Location::OUTSIDE;
    return Location::INSIDE;
}

} // namespace

FileDeleteListTaskSpecification::FileDeleteListTaskSpecification(QList<DeleteEntry>* deletes,
                                                                 Configuration* config,
                                                                 QObject* parent, qreal weight)
    : ComposedTaskSpecification(1, parent, weight), m_Deletes(deletes), m_Config(config)
{
}

void FileDeleteListTaskSpecification::execute()
{
    emit message(QObject::tr("Starting deleting files"));
    // Built now rather than at construction: the list is filled after this task is created.
    deleteSubTasks();
    const QString installDir = m_Config->installDir();
    const QList<DeleteEntry> entries = *m_Deletes;
    const qreal weight = entries.isEmpty() ? 0 : 1.0 / entries.size();
    for (const DeleteEntry& entry : entries) {
        const QString path =
            QDir::cleanPath(QFileInfo(QDir(installDir), entry.path).filePath());
        switch (locate(installDir, path)) {
        case Location::INSIDE:
            addSubTask(
                new FileDeleteTaskSpecification(false, path, entry.isDirectory, this, weight));
            break;
        case Location::OUTSIDE:
            qWarning() << "Refusing to delete outside the installation directory" << entry.path
                       << path;
            emit message(
                QObject::tr("Not deleting '%1': it is not inside the installation directory")
                    .arg(entry.path));
            break;
        case Location::ABSENT:
            qDebug() << "Nothing to delete at" << path;
            break;
        }
    }
    startSubTasks();
}

#include "filereplacelisttaskspecification.h"

#include "configuration.h"

FileReplaceListTaskSpecification::FileReplaceListTaskSpecification(
    QList<ReplaceEntry>* replaces, QList<DeleteEntry>* deletes, Configuration* config,
    QObject* parent, qreal weight)
    : ComposedTaskSpecification(2, parent, weight),
      m_Replaces(replaces),
      m_Deletes(deletes),
      m_Config(config)
{
}

void FileReplaceListTaskSpecification::execute() { makeSubtasksAndStart(); }
void FileReplaceListTaskSpecification::reset() { ComposedTaskSpecification::reset(); }
void FileReplaceListTaskSpecification::subtasksDone() { ComposedTaskSpecification::subtasksDone(); }
void FileReplaceListTaskSpecification::makeSubtasksAndStart() { startSubTasks(); }
int FileReplaceListTaskSpecification::deleteEntryFor(const QString&, bool) const { return -1; }
QString FileReplaceListTaskSpecification::asideName(const QString& path, const QStringList&) const
{
    return path;
}

UpdateSelfUnzipTaskSpecification::UpdateSelfUnzipTaskSpecification(QList<ReplaceEntry>* replaces,
                                                                   Configuration* config,
                                                                   QObject* parent, qreal weight)
    : ComposedTaskSpecification(2, parent, weight), m_Replaces(replaces), m_Config(config)
{
}

void UpdateSelfUnzipTaskSpecification::execute() { makeSubtasksAndStart(); }
void UpdateSelfUnzipTaskSpecification::subtasksDone() { ComposedTaskSpecification::subtasksDone(); }
void UpdateSelfUnzipTaskSpecification::makeSubtasksAndStart() { startSubTasks(); }
void UpdateSelfUnzipTaskSpecification::copyTranslations() {}

#include "filereplacetaskspecification.h"

#include "configuration.h"

FileReplaceTaskSpecification::FileReplaceTaskSpecification(const ReplaceEntry& entry,
                                                           RollbackDataList* parentRollbackList,
                                                           Configuration* config,
                                                           QObject* parent, qreal weight)
    : ComposedTaskSpecification(1, parent, weight),
      m_Entry(entry),
      m_ParentRollbackList(parentRollbackList),
      m_Config(config)
{
}

const QStringList& FileReplaceTaskSpecification::executableNames()
{
    static const QStringList s_Names;
    return s_Names;
}

const QStringList& FileReplaceTaskSpecification::librarySuffixes()
{
    static const QStringList s_Suffixes;
    return s_Suffixes;
}

QFileDevice::Permissions FileReplaceTaskSpecification::executablePermissions()
{
    return {};
}

void FileReplaceTaskSpecification::execute() { makeSubtasksAndStart(); }
void FileReplaceTaskSpecification::reset() { ComposedTaskSpecification::reset(); }
void FileReplaceTaskSpecification::subtasksDone() { ComposedTaskSpecification::subtasksDone(); }
void FileReplaceTaskSpecification::makeSingleFileExecutable(const QString&) {}
void FileReplaceTaskSpecification::makeSubtasksAndStart() { startSubTasks(); }
bool FileReplaceTaskSpecification::keepInstalledFile() { return false; }
void FileReplaceTaskSpecification::failBeforeStart(const QString&) { setFailed(); }

#pragma once

// Runs the download/replace computation of both run kinds on one product ini text and checks
// what must hold whatever the text says. Shared by the fuzz target and the test that replays
// its corpus and regression inputs.
#include <QByteArray>
#include <QMap>
#include <QSet>
#include <QString>
#include <QTemporaryDir>

#include <memory>

class Configuration;

class ProductIniHarness
{
public:
    // fixtureDir holds install/ (the installed files) and temp/ (downloads an earlier session
    // left behind). Lays out the scratch directory below scratchParent (default: the system's
    // temporary directory) and sets VLR_CONFIG_DIR to a directory in it, so that no user's
    // update.ini takes part.
    explicit ProductIniHarness(const QString& fixtureDir,
                               const QString& scratchParent = QString());
    ~ProductIniHarness();
    ProductIniHarness(const ProductIniHarness&) = delete;
    ProductIniHarness& operator=(const ProductIniHarness&) = delete;

    // Empty when the scratch directory is ready; otherwise why not.
    QString setUpError() const { return m_SetUpError; }

    // Runs the computation on ini as the product ini of an updater run, then of a client run.
    // Empty when every check held; otherwise the first one broken, with the run kind.
    QString check(const QByteArray& ini);

    // Removes the scratch directory now, for a caller that is about to abort.
    void discardScratch() { m_Scratch.remove(); }

private:
    QString runOnce(int runKind, const QByteArray& ini);
    QString checkScratchTree() const;
    QString checkTempTree(const QString& iniPath, const QByteArray& ini) const;

    QString m_SetUpError;
    QTemporaryDir m_Scratch;
    QString m_Fixture;
    QString m_ConfigDir;
    // Levels between the scratch directory and the directories of the run: a path that climbs
    // out of the temporary or installation directory lands in one of them and is seen.
    QStringList m_Levels;
    QString m_InstallDir;
    QString m_TempDir;
    std::unique_ptr<Configuration> m_Configs[2];
    // Relative path -> kind, permissions and content digest, as laid out.
    QMap<QString, QString> m_InstallTree;
    // Contents a file in the temporary directory may have after a run: an installed file
    // copied over, or a leftover that was already there.
    QSet<QByteArray> m_AllowedTempContents;
    qint64 m_Writes = 0; // gives every product ini written a time of its own
};

// The work lists of a run: product inis written here, against installation and temporary
// directories filled with small fixture files, and the five lists, messages and copies that
// come out.
#include "configuration.h"
#include "logcapture.h"
#include "downloadreplacelists.h"
#include "failedpatchlist.h"
#include "makedownloadreplacelisttaskspecification.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtTest>

// Printers for readable failures.
static QString describe(const DownloadEntry& e)
{
    // The size goes through a second arg() call because the multi-string overload takes only
    // strings. The bar-separated layout is the same one the Case spec strings use, so a failing
    // list reads like the row that produced it.
    return QStringLiteral("download %1|%2|%3|%4").arg(e.section, e.name, e.sha512).arg(e.size);
}
static QString describe(const ReplaceEntry& e)
{
    // Fields are printed in the same order as a replaces spec: section, name, digest, size,
    // target, then patch.
    return QStringLiteral("replace %1|%2|%3|%4|%5|%6")
        .arg(e.section, e.name, e.sha512)
        .arg(e.size)
        .arg(e.target, e.patch);
}
static QString describe(const DeleteEntry& e)
{
    // isDirectory prints as "dir" or "file", the same words deletes() reads back from a spec.
    return QStringLiteral("delete %1|%2").arg(e.path, e.isDirectory ? "dir" : "file");
}
static QString describe(const InstallCommand& e)
{
    // Each argument is wrapped in double quotes by joining with `", "` and adding a quote at both
    // ends, so {"a", "b"} prints as ["a", "b"].
    return QStringLiteral("command %1|%2|[%3]")
        .arg(e.command, e.required ? "required" : "optional",
             e.arguments.join(QStringLiteral("\", \"")).prepend('"').append('"'));
}

// Prints any list of entries for which a describe() overload exists, one indented line per entry.
// COMPARE_LIST calls it for both sides of a comparison.
template <typename T>
static QString describe(const QList<T>& list)
{
    QStringList lines;
    for (const T& entry : list)
        lines << QStringLiteral("    ") + describe(entry);
    // An empty list prints "(none)" so that a missing result is visible in the failure text, not
    // shown as a blank.
    return lines.isEmpty() ? QStringLiteral("    (none)") : lines.join('\n');
}

// Compares whole lists and shows both in full when they differ.
#define COMPARE_LIST(actual, expected)                                                           \
    QVERIFY2((actual) == (expected),                                                             \
             qPrintable(QStringLiteral(#actual "\n  actual:\n%1\n  expected:\n%2")              \
                            .arg(describe(actual), describe(expected))))

namespace {

// The fixture contents: installed releases of one program, its packed download, patches and
// leftovers. Digests in the inis come from these bytes.
const QHash<QString, QByteArray>& contents()
{
    // This is built once, on the first call. Its keys are the names used after "=" in file specs
    // and inside H(), U() and N() placeholders. Its values are the exact bytes written to disk and
    // hashed into the inis.
    static const QHash<QString, QByteArray> s_Contents{
        {"v1", "program, release 1\n"},
        {"v2", "program, release 2\n"},
        {"v3", "program, release 3, the new one\n"},
        {"pack", "stand-in for the packed release 3"},
        {"p1", "patch from release 1 to 3"},
        {"p2", "patch from release 2 to 3, a bit longer"},
        {"doc", "a plain document\n"},
        {"stale", "left behind by an earlier session"},
    };
    return s_Contents;
}

QByteArray sha512(const QString& name)
{
    // The digest is lower-case hex, because toHex() emits lower case. expand() checks that the
    // name exists before calling this.
    return QCryptographicHash::hash(contents().value(name), QCryptographicHash::Sha512).toHex();
}


// One product ini and the directories it meets, with what must come out. Entries are written
// "field|field|..." with the placeholders that expand() resolves.
struct Case
{
    // 0 selects an updater run and 1 a client run. prepare() uses it to pick the ini file name and
    // the command line, and lists() uses it to pick the expected opening message.
    int runKind = 1;
    QString ini;             // null: no product ini at all
    QStringList installed;   // "path=content", "path=content+x" (executable), "dir/"
    QStringList temp;        // the same, in the temporary directory
    QStringList failedPatches; // recorded by an earlier run: section|target|name|sha512
    // This is the expected return of runTask(): true when the task reaches FINISHED. When it is
    // false, lists() checks that the caller's lists are left as they were.
    bool ok = true;
    QStringList downloads;   // section|name|sha512|size
    QStringList replaces;    // section|name|sha512|size|target|patch[|patch sha512]
    QStringList deletes;     // path|dir or path|file
    QStringList preInstall;  // command|required or optional[|argument...]
    QStringList postInstall;
    QStringList messages;    // after the opening "Compiling ..." line
    QStringList tempAfter;   // "path=content[+x]" present, "!path" absent
    QStringList logs;        // lines that must appear in the log
};

} // namespace

// This registration lets Case serve as a QTest data column, for addColumn<Case> and QFETCH.
Q_DECLARE_METATYPE(Case)

class TestWorkLists : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void lists_data();
    void lists();
    void progressCountsOnlyFileAndDeleteLines();
    void upToDateProgramGetsItsFlagBack_data();
    void upToDateProgramGetsItsFlagBack();

private:
    QString expand(const QString& text) const;
    bool putFiles(const QString& base, const QStringList& specs) const;
    QList<DownloadEntry> downloads(const QStringList& specs) const;
    QList<ReplaceEntry> replaces(const QStringList& specs) const;
    QList<DeleteEntry> deletes(const QStringList& specs) const;
    QList<InstallCommand> commands(const QStringList& specs) const;
    bool prepare(const Case& c);
    bool runTask(DownloadReplaceLists* result, qreal weight, QStringList* messages,
                 QList<double>* progress = nullptr);

    // This directory lives as long as the test object. initTestCase() points the configuration
    // environment variable at it once, for every row.
    QTemporaryDir m_ConfigDir;
    // prepare() recreates this for each row and cleanup() drops it, so every row starts with empty
    // inst and tmp directories.
    std::unique_ptr<QTemporaryDir> m_Root;
    std::unique_ptr<Configuration> m_Config;
    // These two paths lie under m_Root. expand() substitutes them for {INST} and {TMP}, so
    // expected paths and log lines match the real directories of the row.
    QString m_Install;
    QString m_Temp;
};

void TestWorkLists::initTestCase()
{
    // Keep the user's own update.ini out of the configuration.
    QVERIFY(m_ConfigDir.isValid());
    // This is set once, before prepare() constructs any Configuration.
    qputenv("VLR_CONFIG_DIR", m_ConfigDir.path().toUtf8());
}

void TestWorkLists::cleanup()
{
    // Work the task left on the global pool is allowed to finish first. That way nothing still
    // running can outlive the configuration or the directory tree freed below.
    QThreadPool::globalInstance()->waitForDone();
    // The configuration goes before the directory tree it was started on, and that tree is removed
    // when m_Root is reset.
    m_Config.reset();
    m_Root.reset();
}

// H(name): digest of a fixture, U(name): the same in upper case, N(name): its size;
// {INST} and {TMP}: the two directories.
QString TestWorkLists::expand(const QString& text) const
{
    // Group 1 is the letter (H, U or N) and group 2 is the fixture name. The static expression is
    // compiled once. For example, "H(v1)::N(v1)" becomes the digest of v1, then "::", then "19",
    // the byte length of "program, release 1\n".
    static const QRegularExpression placeholder(QStringLiteral("([HUN])\\((\\w+)\\)"));
    QString out;
    int at = 0;
    auto it = placeholder.globalMatch(text);
    while (it.hasNext()) {
        const auto match = it.next();
        // This copies the literal text between the end of the previous match and the start of this
        // one.
        out += text.midRef(at, match.capturedStart() - at);
        const QString name = match.captured(2);
        // An unknown name aborts the whole test program, so a typo in a row stops the run instead
        // of producing a wrong digest or size.
        if (!contents().contains(name))
            qFatal("no fixture named %s", qPrintable(name));
        // The expression admits only H, U or N, so the final else handles N.
        const QChar kind = match.captured(1).at(0);
        if (kind == 'H')
            out += QString::fromLatin1(sha512(name));
        else if (kind == 'U')
            out += QString::fromLatin1(sha512(name)).toUpper();
        else
            out += QString::number(contents().value(name).size());
        at = match.capturedEnd();
    }
    // This appends whatever follows the last match, or the whole text when nothing matched.
    out += text.midRef(at);
    // The directories are substituted only after the placeholder pass, so text inside a temporary
    // path is never scanned for H(...) forms.
    out.replace(QStringLiteral("{INST}"), m_Install);
    out.replace(QStringLiteral("{TMP}"), m_Temp);
    return out;
}

bool TestWorkLists::putFiles(const QString& base, const QStringList& specs) const
{
    for (const QString& spec : specs) {
        // A spec ending in '/' creates an empty directory and writes no file, as in "li/" or "a/".
        if (spec.endsWith('/')) {
            if (!QDir().mkpath(base + '/' + spec))
                return false;
            continue;
        }
        // Everything after the first '=' is the fixture name, optionally followed by "+x". For
        // example, "bin/update=v3+x" writes v3's bytes to base/bin/update and sets the
        // owner-execute bit.
        QString name = spec.section('=', 1);
        const bool executable = name.endsWith(QStringLiteral("+x"));
        name.chop(executable ? 2 : 0);
        const QString path = base + '/' + spec.section('=', 0, 0);
        // Parent directories are created as needed. The result of mkpath is not checked; a failure
        // here shows up as the open below failing.
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(contents().value(name)) < 0)
            return false;
        file.close();
        // Permissions are changed only after close, on the finished file. Any failure makes the
        // whole spec list fail.
        if (executable && !file.setPermissions(file.permissions() | QFile::ExeOwner))
            return false;
    }
    return true;
}

QList<DownloadEntry> TestWorkLists::downloads(const QStringList& specs) const
{
    QList<DownloadEntry> list;
    for (const QString& spec : specs) {
        // Fields are positional after placeholder expansion, and every spec must carry at least
        // four of them. A size that is no number reads as 0 through toULongLong().
        const QStringList f = expand(spec).split('|');
        list.append(DownloadEntry{f[0], f[1], f[2], f[3].toULongLong()});
    }
    return list;
}

QList<ReplaceEntry> TestWorkLists::replaces(const QStringList& specs) const
{
    QList<ReplaceEntry> list;
    for (const QString& spec : specs) {
        const QStringList f = expand(spec).split('|');
        ReplaceEntry entry;
        entry.section = f[0];
        entry.name = f[1];
        entry.sha512 = f[2];
        entry.size = f[3].toULongLong();
        entry.target = f[4];
        entry.patch = f[5];
        // The patch digest is optional. "files|doc.txt|H(doc)|N(doc)||" splits into six fields,
        // leaving target and patch empty and patchSha512 at its default.
        if (f.size() > 6)
            entry.patchSha512 = f[6];
        list.append(entry);
    }
    return list;
}

QList<DeleteEntry> TestWorkLists::deletes(const QStringList& specs) const
{
    QList<DeleteEntry> list;
    for (const QString& spec : specs) {
        // Delete specs are not expanded, so their paths are literal. Any second field other than
        // "dir" means a file.
        const QStringList f = spec.split('|');
        list.append(DeleteEntry{f[0], f[1] == QLatin1String("dir")});
    }
    return list;
}

QList<InstallCommand> TestWorkLists::commands(const QStringList& specs) const
{
    QList<InstallCommand> list;
    for (const QString& spec : specs) {
        const QStringList f = expand(spec).split('|');
        // Everything after the second field becomes the arguments. "setup.sh|required" gives none,
        // while "empty.sh|optional|" gives one empty argument. Only the exact word "required" sets
        // the flag.
        list.append(InstallCommand{f[0], f.mid(2), f[1] == QLatin1String("required")});
    }
    return list;
}

bool TestWorkLists::prepare(const Case& c)
{
    // Assigning a new directory destroys the previous row's one, if any, before the paths are
    // rebuilt.
    m_Root = std::make_unique<QTemporaryDir>();
    m_Install = m_Root->path() + QStringLiteral("/inst");
    m_Temp = m_Root->path() + QStringLiteral("/tmp");
    if (!m_Root->isValid() || !QDir().mkpath(m_Install) || !QDir().mkpath(m_Temp))
        return false;
    if (!putFiles(m_Install, c.installed) || !putFiles(m_Temp, c.temp))
        return false;
    // Records from an "earlier run" are stored on the temporary directory before the task starts,
    // so the task finds them there. A record that cannot be added fails prepare().
    FailedPatchList failed(m_Temp);
    for (const QString& spec : c.failedPatches) {
        const QStringList f = expand(spec).split('|');
        if (!failed.add(FailedPatchList::Entry{f[0], f[1], f[2], f[3]}))
            return false;
    }
    // A null ini means no file is written. An empty but non-null string still writes an empty
    // file, which is how the "no product ini" and "empty product ini" rows differ.
    if (!c.ini.isNull()) {
        // The file name depends on the run kind and is written into the temporary directory, which
        // is where initalizeStart is given m_Temp.
        const QString name = c.runKind == 0 ? QStringLiteral("update_linux_amd64.ini")
                                            : QStringLiteral("vlr_client_linux_amd64.ini");
        QFile ini(m_Temp + '/' + name);
        if (!ini.open(QIODevice::WriteOnly) || ini.write(expand(c.ini).toUtf8()) < 0)
            return false;
    }
    m_Config = std::make_unique<Configuration>();
    // The client form adds --clientupdate and one more trailing argument after the product name.
    const QStringList args = c.runKind == 0
        ? QStringList{"update", "update_linux_amd64", "100"}
        : QStringList{"update", "--clientupdate", "client_linux_amd64", "100", "1.0"};
    // The parsed run kind must equal the row's, so a row cannot silently run as the other kind.
    // initalizeStart is reached only after parsing succeeded.
    return m_Config->parseCommandLineOptions(args) && m_Config->runKind() == c.runKind
        && m_Config->initalizeStart(m_Temp, m_Install);
}

// Runs the task to its end; true when it finished.
bool TestWorkLists::runTask(DownloadReplaceLists* result, qreal weight, QStringList* messages,
                            QList<double>* progress)
{
    // The task lives on the stack for this call only. Its connections die with it, which is why
    // the lambdas may capture messages and progress by reference.
    MakeDownloadReplaceListTaskSpecification task(m_Config.get(), result, nullptr, weight);
    connect(&task, &TaskSpecification::message, this, [&](const QString& m) { *messages << m; });
    if (progress)
        connect(&task, &TaskSpecification::updateProgress, this,
                [&](double p) { *progress << p; });
    task.execute();
    // qWaitFor runs the event loop until the state reaches FINISHED or any later state, waiting at
    // most 60000 ms. A timeout aborts the test program.
    if (!QTest::qWaitFor([&] { return task.state() >= TaskSpecification::FINISHED; }, 60000))
        qFatal("the work-list task did not end");
    // Only FINISHED itself counts as success. A state past FINISHED is reported as false.
    return task.state() == TaskSpecification::FINISHED;
}

void TestWorkLists::lists_data()
{
    // Each row carries one whole Case; the inputs and all the expected outputs travel together.
    QTest::addColumn<Case>("c");

    // A packed file with a patch from release 1 (and one from release 2 where rows need it).
    const QString packed = QStringLiteral("[files]\n"
                                          "app._lzma2_=H(pack)::N(pack)::H(v3)::N(v3)::app\n"
                                          "app.1_patch_=H(p1)::N(p1)::H(v1)::N(v1)::app\n");
    // A replace with an empty patch field and no patch digest: the target is rebuilt from the
    // whole packed download.
    const QString fullReplace = QStringLiteral("files|app._lzma2_|H(v3)|N(v3)|app|");
    const QString fullDownload = QStringLiteral("files|app._lzma2_|H(pack)|N(pack)");
    {
        Case c;
        c.ini = packed;
        // Nothing is installed, so no patch source can match. The packed file is fetched even
        // though the ini offers a patch.
        c.downloads = QStringList{fullDownload};
        c.replaces = QStringList{fullReplace};
        c.logs = QStringList{R"~(CHECK PATCH "app" dest doesn't exist ; patches do contain)~",
                             R"~(Queueing download: "app._lzma2_")~"};
        QTest::newRow("installed file missing: whole download although a patch exists") << c;
    }
    {
        Case c;
        c.ini = packed;
        c.installed = QStringList{"app=v1"};
        // Only the patch is fetched. The replace entry still names the packed key and the v3
        // digest, and adds the patch name and the patch digest.
        c.downloads = QStringList{"files|app.1_patch_|H(p1)|N(p1)"};
        c.replaces = QStringList{"files|app._lzma2_|H(v3)|N(v3)|app|app.1_patch_|H(p1)"};
        c.logs = QStringList{R"~(Check Sig "{INST}/app" "H(v1)" => true)~",
                             R"~(Found patch for "app._lzma2_" "{INST}/app")~"};
        QTest::newRow("installed file matches a patch source: the patch is downloaded") << c;
    }
    {
        Case c;
        c.ini = packed;
        c.installed = QStringList{"app=v2"};
        // v2's bytes match only v1-source patches, of which there are none for v2, so the run
        // falls back to the whole download.
        c.downloads = QStringList{fullDownload};
        c.replaces = QStringList{fullReplace};
        QTest::newRow("installed file matches nothing: whole download") << c;
    }
    {
        Case c;
        // Both patch lines name v2 as their source. The expected choice is the 2 patch, the later
        // of the two lines.
        c.ini = QStringLiteral("[files]\n"
                               "app._lzma2_=H(pack)::N(pack)::H(v3)::N(v3)::app\n"
                               "app.1_patch_=H(p1)::N(p1)::H(v2)::N(v2)::app\n"
                               "app.2_patch_=H(p2)::N(p2)::H(v2)::N(v2)::app\n");
        c.installed = QStringList{"app=v2"};
        c.downloads = QStringList{"files|app.2_patch_|H(p2)|N(p2)"};
        c.replaces = QStringList{"files|app._lzma2_|H(v3)|N(v3)|app|app.2_patch_|H(p2)"};
        QTest::newRow("two patches for one target: the later line is tried first") << c;
    }
    {
        Case c;
        // The log shows the later line, with source v2, checked first and failing, then v1
        // matching. So the 1 patch is chosen.
        c.ini = QStringLiteral("[files]\n"
                               "app._lzma2_=H(pack)::N(pack)::H(v3)::N(v3)::app\n"
                               "app.1_patch_=H(p1)::N(p1)::H(v1)::N(v1)::app\n"
                               "app.2_patch_=H(p2)::N(p2)::H(v2)::N(v2)::app\n");
        c.installed = QStringList{"app=v1"};
        c.downloads = QStringList{"files|app.1_patch_|H(p1)|N(p1)"};
        c.replaces = QStringList{"files|app._lzma2_|H(v3)|N(v3)|app|app.1_patch_|H(p1)"};
        c.logs = QStringList{R"~(Check Sig "{INST}/app" "H(v2)" => false)~",
                             R"~(Check Sig "{INST}/app" "H(v1)" => true)~"};
        QTest::newRow("two patches for one target: the first matching source wins") << c;
    }
    {
        Case c;
        c.ini = packed;
        c.installed = QStringList{"app=v1"};
        // The record matches in section, target, patch name and digest, so the patch is skipped
        // and the packed file is fetched instead.
        c.failedPatches = QStringList{"files|app|app.1_patch_|H(p1)"};
        c.downloads = QStringList{fullDownload};
        c.replaces = QStringList{fullReplace};
        c.logs = QStringList{R"~(Skipping patch that failed before: "app.1_patch_" for "{INST}/app")~",
                             R"~(Queueing download: "app._lzma2_")~"};
        QTest::newRow("a patch that failed in an earlier run: whole download instead") << c;
    }
    {
        // Neither a patch published again with other content, nor one of another section or
        // target, is the one that failed.
        Case c;
        c.ini = packed;
        c.installed = QStringList{"app=v1"};
        // Each record differs from the real patch in exactly one field: the digest, the section or
        // the target. Since none counts, the patch is still used.
        c.failedPatches = QStringList{"files|app|app.1_patch_|H(p2)", "other|app|app.1_patch_|H(p1)",
                                      "files|lib|app.1_patch_|H(p1)"};
        c.downloads = QStringList{"files|app.1_patch_|H(p1)|N(p1)"};
        c.replaces = QStringList{"files|app._lzma2_|H(v3)|N(v3)|app|app.1_patch_|H(p1)"};
        QTest::newRow("a failed patch of other content, section or target does not count") << c;
    }
    {
        // The ini lists the digest in upper case; the record has it in lower case.
        Case c;
        // The skipped 2 patch is recorded in lower case but listed with U(p2). The failed record
        // still matches it, and the 1 patch, checked next, is used.
        c.ini = QStringLiteral("[files]\n"
                               "app._lzma2_=H(pack)::N(pack)::H(v3)::N(v3)::app\n"
                               "app.1_patch_=H(p1)::N(p1)::H(v1)::N(v1)::app\n"
                               "app.2_patch_=U(p2)::N(p2)::H(v1)::N(v1)::app\n");
        c.installed = QStringList{"app=v1"};
        c.failedPatches = QStringList{"files|app|app.2_patch_|H(p2)"};
        c.downloads = QStringList{"files|app.1_patch_|H(p1)|N(p1)"};
        c.replaces = QStringList{"files|app._lzma2_|H(v3)|N(v3)|app|app.1_patch_|H(p1)"};
        QTest::newRow("of two matching patches the one that failed is skipped") << c;
    }
    {
        Case c;
        // The patch sits under [other] while its packed file is under [files]. No patch is used,
        // and the whole file is fetched.
        c.ini = QStringLiteral("[files]\n"
                               "app._lzma2_=H(pack)::N(pack)::H(v3)::N(v3)::app\n"
                               "[other]\n"
                               "app.1_patch_=H(p1)::N(p1)::H(v1)::N(v1)::app\n");
        c.installed = QStringList{"app=v1"};
        c.downloads = QStringList{fullDownload};
        c.replaces = QStringList{fullReplace};
        QTest::newRow("a patch in another section is never used") << c;
    }
    {
        Case c;
        // packed ends inside [files], so the appended doc.txt line belongs to that section.
        c.ini = packed + QStringLiteral("doc.txt=H(doc)::N(doc)\n");
        c.installed = QStringList{"app=v3", "doc.txt=doc"};
        // Every installed file already matches its final digest. Nothing is listed, and the
        // temporary directory receives none of the files.
        c.tempAfter = QStringList{"!app", "!doc.txt", "!app._lzma2_"};
        QTest::newRow("up to date in a client run: nothing to do, nothing copied") << c;
    }
    {
        Case c;
        c.runKind = 0;
        c.ini = QStringLiteral("[update]\n"
                               "bin/update=H(v3)::N(v3)\n"
                               "lib/x._lzma2_=H(pack)::N(pack)::H(v1)::N(v1)::lib/x\n");
        // The "+x" makes the installed updater program executable. The temporary copy is later
        // checked for the same bit.
        c.installed = QStringList{"bin/update=v3+x", "lib/x=v1"};
        c.temp = QStringList{"bin/update=stale"};
        // In an updater run, the up-to-date files are copied from the installation into the
        // temporary directory, overwriting the stale bin/update. lib/x arrives under its target
        // name, never under the packed key.
        c.tempAfter = QStringList{"bin/update=v3+x", "lib/x=v1", "!lib/x._lzma2_"};
        c.logs = QStringList{
            R"~(Copying updater files: "{INST}/bin/update" to "{TMP}/bin/update" true)~",
            R"~(Copying updater files: "{INST}/lib/x" to "{TMP}/lib/x" true)~"};
        QTest::newRow("up to date in an updater run: copied over a stale file") << c;
    }
    {
        // Regression: a copy that failed (on a full disk; here a directory is in the way) was
        // only logged, and the new updater was started without the file.
        Case c;
        c.runKind = 0;
        c.ini = QStringLiteral("[update]\n"
                               "bin/update=H(v3)::N(v3)\n"
                               "lib/x._lzma2_=H(pack)::N(pack)::H(v1)::N(v1)::lib/x\n");
        c.installed = QStringList{"bin/update=v3+x", "lib/x=v1"};
        // A file inside bin/update turns that temporary path into a directory, so copying the
        // installed file onto it fails.
        c.temp = QStringList{"bin/update/in the way=stale"};
        c.ok = false;
        c.messages = QStringList{"Could not copy '{INST}/bin/update' to '{TMP}/bin/update'"};
        QTest::newRow("up to date in an updater run: the copy fails") << c;
    }
    {
        Case c;
        c.ini = QStringLiteral("[files]\n"
                               "app._lzma2_=H(pack)::N(pack)::H(v3)::N(v3)::app\n"
                               "doc.txt=H(doc)::N(doc)\n"
                               "[more]\n"
                               "lib._lzma2_=H(pack)::N(pack)::H(v3)::N(v3)::lib\n"
                               "lib.1_patch_=H(p1)::N(p1)::H(v1)::N(v1)::lib\n");
        c.installed = QStringList{"lib=v1"};
        // The packed app and the lib patch are already in temp with the right bytes, but doc.txt
        // holds the wrong content. Only doc.txt is fetched, yet all three still appear as
        // replaces, in ini order.
        c.temp = QStringList{"app._lzma2_=pack", "lib.1_patch_=p1", "doc.txt=stale"};
        c.downloads = QStringList{"files|doc.txt|H(doc)|N(doc)"};
        c.replaces = QStringList{fullReplace, "files|doc.txt|H(doc)|N(doc)||",
                                 "more|lib._lzma2_|H(v3)|N(v3)|lib|lib.1_patch_|H(p1)"};
        QTest::newRow("downloads intact in the temporary directory are not fetched again") << c;
    }
    {
        // What a run killed mid-download leaves lies under the temporary name only; even when
        // its content happens to be complete, it is no download.
        Case c;
        c.ini = packed;
        // The complete packed bytes lie only under the ".part" name, so the packed key is still
        // fetched.
        c.temp = QStringList{"app._lzma2_.part=pack"};
        c.downloads = QStringList{fullDownload};
        c.replaces = QStringList{fullReplace};
        QTest::newRow("a download's temporary file is not taken for the download") << c;
    }
    {
        Case c;
        // With an empty fifth field, the key itself is the installed path and is checked against
        // the first digest. doc.gz holds v3, not pack, so it is fetched. up.gz holds pack and
        // needs nothing. The patch whose source is v3 is ignored.
        c.ini = QStringLiteral("[files]\n"
                               "doc.gz=H(pack)::N(pack)::H(v3)::N(v3)::\n"
                               "doc.gz.1_patch_=H(p1)::N(p1)::H(v3)::N(v3)::\n"
                               "up.gz=H(pack)::N(pack)::H(v3)::N(v3)::\n");
        c.installed = QStringList{"doc.gz=v3", "up.gz=pack"};
        c.downloads = QStringList{"files|doc.gz|H(pack)|N(pack)"};
        c.replaces = QStringList{"files|doc.gz|H(pack)|N(pack)||"};
        QTest::newRow("empty fifth field: installed as the key, first digest, never patched")
            << c;
    }
    {
        Case c;
        // The first field is empty, so the installed bytes cannot match it. The file is fetched
        // and listed with an empty digest.
        c.ini = QStringLiteral("[files]\ndoc.txt=::N(doc)\n");
        c.installed = QStringList{"doc.txt=doc"};
        c.downloads = QStringList{"files|doc.txt||N(doc)"};
        c.replaces = QStringList{"files|doc.txt||N(doc)||"};
        QTest::newRow("two fields with an empty digest: signature check fails, downloaded") << c;
    }
    {
        Case c;
        // "Delete" with a capital letter is read as a file section, and its size "many" becomes 0.
        // app is listed in upper case yet matches the installed v3, so it produces no entry.
        c.ini = QStringLiteral("[Delete]\n"
                               "doc.txt=H(doc)::many\n"
                               "[files]\n"
                               "app=U(v3)::N(v3)\n");
        c.installed = QStringList{"app=v3"};
        c.downloads = QStringList{"Delete|doc.txt|H(doc)|0"};
        c.replaces = QStringList{"Delete|doc.txt|H(doc)|0||"};
        QTest::newRow("\"Delete\" is a file section; a size that is no number reads 0; "
                      "upper-case digest matches")
            << c;
    }
    {
        Case c;
        // Expected outcome by code: 9 and 12 delete a file, 2 deletes a directory, and "abc" a
        // file. 10, 11 and 13 produce nothing. gone.txt is not installed, and the patch line is
        // not read as a delete.
        c.ini = QStringLiteral("[delete]\n"
                               "c9.txt=9\n"
                               "gone.txt=0\n"
                               "keep.txt=11\n"
                               "lib.1_patch_=H(p1)::N(p1)::H(v1)::N(v1)::lib\n"
                               "old.txt=12\n"
                               "olddir=2\n"
                               "skip10.txt=10\n"
                               "skip13.txt=13\n"
                               "x.dat=abc\n");
        c.installed = QStringList{"c9.txt=doc",     "keep.txt=doc",   "lib.1_patch_=doc",
                                  "old.txt=doc",    "olddir/sub=doc", "skip10.txt=doc",
                                  "skip13.txt=doc", "x.dat=doc"};
        c.deletes = QStringList{"c9.txt|file", "old.txt|file", "olddir|dir", "x.dat|file"};
        QTest::newRow("delete codes; missing paths and patch lines are no deletes") << c;
    }
    {
        Case c;
        // Platforms are "::"-separated and matched without regard to case. Arguments are
        // "::"-separated, and __VLR_DIR__ becomes the installation path. An empty platform or one
        // without linux64 drops the line. Only the lower-case "optional" marks a command optional,
        // so post.sh's "Optional" stays required. Its duplicate linux64 platform yields two
        // entries.
        c.ini = QStringLiteral("[preinstall]\n"
                               "empty.sh=LINUX64,,optional\n"
                               "none.sh=,--x\n"
                               "opt.sh=linux64::win32,--dir=__VLR_DIR__::__VLR_DIR__/a::x,optional\n"
                               "setup.sh=Linux64\n"
                               "win.exe=win64::mac,--x\n"
                               "[postinstall]\n"
                               "post.sh=linux64::LiNuX64,a::b,Optional\n");
        c.preInstall = QStringList{"empty.sh|optional|", "opt.sh|optional|--dir={INST}|{INST}/a|x",
                                   "setup.sh|required"};
        c.postInstall = QStringList{"post.sh|required|a|b", "post.sh|required|a|b"};
        QTest::newRow("command lists") << c;
    }
    {
        Case c;
        // run.sh is not installed, so it is fetched and stays absent from temp. setup.sh matches
        // its digest and is copied from the installation over the stale temporary file, keeping
        // its execute bit. Section order in the ini does not change the lists.
        c.ini = QStringLiteral("[files]\n"
                               "run.sh=H(v2)::N(v2)\n"
                               "setup.sh=H(v3)::N(v3)\n"
                               "[postinstall]\n"
                               "setup.sh=linux64,again\n"
                               "[preinstall]\n"
                               "run.sh=linux64\n"
                               "setup.sh=linux64\n");
        c.installed = QStringList{"setup.sh=v3+x"};
        c.temp = QStringList{"setup.sh=stale"};
        c.downloads = QStringList{"files|run.sh|H(v2)|N(v2)"};
        c.replaces = QStringList{"files|run.sh|H(v2)|N(v2)||"};
        c.preInstall = QStringList{"run.sh|required", "setup.sh|required"};
        c.postInstall = QStringList{"setup.sh|required|again"};
        c.tempAfter = QStringList{"setup.sh=v3+x", "!run.sh"};
        c.logs = QStringList{R"~(Copying install command from the installation: )~"
                             R"~("{INST}/setup.sh" to "{TMP}/setup.sh" true)~"};
        QTest::newRow("a command program that is up to date is taken from the installation")
            << c;
    }
    {
        Case c;
        // app, lib and top are dropped because the release installs app, lib/./x and top/f, the
        // last from another section. li is only a name prefix of lib and is kept. other is
        // installed and is not a release path.
        c.ini = QStringLiteral("[base]\n"
                               "top/f=H(doc)::N(doc)\n"
                               "[delete]\n"
                               "app=0\n"
                               "li=2\n"
                               "lib=2\n"
                               "other=0\n"
                               "top=2\n"
                               "[files]\n"
                               "app=H(v3)::N(v3)\n"
                               "lib/x._lzma2_=H(pack)::N(pack)::H(v3)::N(v3)::lib/./x\n");
        c.installed = QStringList{"app=v3", "li/", "lib/", "other=doc", "top/f=doc"};
        c.downloads = QStringList{"files|lib/x._lzma2_|H(pack)|N(pack)"};
        c.replaces = QStringList{"files|lib/x._lzma2_|H(v3)|N(v3)|lib/./x|"};
        c.deletes = QStringList{"li|dir", "other|file"};
        c.logs = QStringList{R"~(Not deleting "app" - the release installs "app")~",
                             R"~(Not deleting "lib" - the release installs "lib/x")~",
                             R"~(Not deleting "top" - the release installs "top/f")~"};
        QTest::newRow("a delete of an installed path or its directory is dropped") << c;
    }
    {
        // A file turned into a directory and the reverse: the installation moves the old one
        // aside, so its delete entry must reach it.
        Case c;
        // cfg is installed as a file but the release installs cfg/x, so the file delete is kept.
        // old is installed as a directory but the release installs a file old, so the directory
        // delete is kept.
        c.ini = QStringLiteral("[delete]\n"
                               "cfg=0\n"
                               "old=2\n"
                               "[files]\n"
                               "cfg/x=H(doc)::N(doc)\n"
                               "old=H(doc)::N(doc)\n");
        c.installed = QStringList{"cfg=v1", "old/y=v1"};
        c.downloads = QStringList{"files|cfg/x|H(doc)|N(doc)", "files|old|H(doc)|N(doc)"};
        c.replaces = QStringList{"files|cfg/x|H(doc)|N(doc)||", "files|old|H(doc)|N(doc)||"};
        c.deletes = QStringList{"cfg|file", "old|dir"};
        QTest::newRow("a delete of a path in the way of the new layout is kept") << c;
    }
    {
        Case c;
        // a/../b resolves to b inside the directory, so it is listed with the key unchanged.
        c.ini = QStringLiteral("[files]\na/../b=H(doc)::N(doc)\n");
        c.downloads = QStringList{"files|a/../b|H(doc)|N(doc)"};
        c.replaces = QStringList{"files|a/../b|H(doc)|N(doc)||"};
        QTest::newRow("a path that stays inside with \"..\" is accepted") << c;
    }

    // Paths leading out of their directory: the run stops before anything is touched, even in
    // an updater run that would copy an up-to-date file of an earlier section.
    const struct
    {
        // row is the test name. section and key build the bad ini line, and value is its
        // right-hand side. path is what the error message is expected to quote, which is the
        // target for target rows.
        const char* row;
        const char* section;
        const char* key;
        const char* path;
        const char* value;
    } outside[] = {
        {"absolute key", "files", "/etc/passwd", "/etc/passwd", "H(doc)::N(doc)"},
        {"key above the directory", "files", "../x", "../x", "H(doc)::N(doc)"},
        {"patch key above the directory", "files", "../x.1_patch_", "../x.1_patch_",
         "H(p1)::N(p1)::H(v1)::N(v1)::x"},
        {"target leaving through a subdirectory", "files", "x._lzma2_", "a/../../x",
         "H(pack)::N(pack)::H(v3)::N(v3)::a/../../x"},
        {"absolute target", "files", "x._lzma2_", "/usr/bin/x",
         "H(pack)::N(pack)::H(v3)::N(v3)::/usr/bin/x"},
        {"delete above the directory", "delete", "../..", "../..", "2"},
        {"delete of the directory itself", "delete", "a/..", "a/..", "2"},
    };
    // Each row puts an up-to-date app in an earlier section, [aaa], before the offending line. The
    // updater run would copy app, so its absence afterwards shows the run stopped before copying
    // anything.
    for (const auto& row : outside) {
        Case c;
        c.runKind = 0;
        c.ini = QStringLiteral("[aaa]\napp=H(v3)::N(v3)\n[%1]\n%2=%3\n")
                    .arg(row.section, row.key, row.value);
        // The "a/" directory exists so that paths such as "a/.." have something to resolve
        // through.
        c.installed = QStringList{"app=v3", "a/"};
        c.ok = false;
        c.messages = QStringList{
            QStringLiteral("Error: product ini section %1, key %2: the path %3 leads outside its "
                           "directory")
                .arg(row.section, row.key, row.path)};
        c.tempAfter = QStringList{"!app"};
        QTest::newRow(row.row) << c;
    }

    {
        Case c;
        // The patch line has no target field. Only the warning for section files is expected, so
        // the bad line in [zzz] never produces a second message.
        c.ini = QStringLiteral("[a]\n"
                               "app=H(v3)::N(v3)\n"
                               "[files]\n"
                               "app.1_patch_=H(p1)::N(p1)::H(v1)::N(v1)\n"
                               "doc.txt=H(doc)::N(doc)\n"
                               "[zzz]\n"
                               "bad=H(doc)\n");
        c.installed = QStringList{"app=v3"};
        c.ok = false;
        c.messages = QStringList{"Warning: product ini contains invalid line in section files"};
        QTest::newRow("patch line with four fields fails at once") << c;
    }
    {
        Case c;
        // The empty fourth field makes this a three-field file line. It is skipped with a warning,
        // but the run continues and lists doc.txt.
        c.ini = QStringLiteral("[files]\n"
                               "bad=H(doc)::N(doc)::\n"
                               "doc.txt=H(doc)::N(doc)\n");
        c.downloads = QStringList{"files|doc.txt|H(doc)|N(doc)"};
        c.replaces = QStringList{"files|doc.txt|H(doc)|N(doc)||"};
        c.messages = QStringList{"Warning: product ini contains invalid line in section files"};
        QTest::newRow("file line with three fields is skipped") << c;
    }
    {
        Case c;
        // A run with only a patch line still succeeds (ok keeps its default true), with all lists
        // empty.
        c.ini = QStringLiteral("[files]\napp.1_patch_=H(p1)::N(p1)::H(v1)::N(v1)::app\n");
        c.installed = QStringList{"app=v1"};
        QTest::newRow("only patch lines: nothing to do") << c;
    }
    const struct
    {
        const char* row;
        const char* ini;
    } noFiles[] = {
        {"no product ini", nullptr},
        {"empty product ini", ""},
        {"sections without keys", "[files]\n[delete]\n"},
        {"keys outside any section", "top=H(doc)::N(doc)\n[General]\napp=H(v3)::N(v3)\n"},
    };
    for (const auto& row : noFiles) {
        Case c;
        // nullptr becomes a null QString, so prepare() writes no file; "" writes an empty one.
        c.ini = row.ini ? QString::fromLatin1(row.ini) : QString();
        c.ok = false;
        c.messages = QStringList{"No files in product ini"};
        QTest::newRow(row.row) << c;
    }
}

void TestWorkLists::lists()
{
    QFETCH(Case, c);
    QVERIFY(prepare(c));

    // Capture starts before the task runs, so every log line of the run is collected.
    LogCapture log;
    // The caller's lists are replaced on success and left alone on failure.
    DownloadReplaceLists result;
    // The result is seeded with entries before the run. On success they must all be replaced; on
    // failure, downloads and deletes must still equal these seeded values.
    result.deletes.append(DeleteEntry{"from an earlier computation", true});
    result.downloads.append(DownloadEntry{"s", "n", "d", 1});
    const DownloadReplaceLists before = result;
    QStringList messages;
    const bool ok = runTask(&result, 0.05, &messages);
    const QStringList logLines = log.lines();

    // The opening "Compiling ..." message is always present and is removed before the remaining
    // messages are compared with the row's.
    QVERIFY(!messages.isEmpty());
    QCOMPARE(messages.takeFirst(), c.runKind == 0
                                       ? QStringLiteral("Compiling download and replace list for updater")
                                       : QStringLiteral("Compiling download and replace list for client"));
    QStringList expectedMessages;
    // Expected messages are expanded so that {INST} and {TMP} match this row's directories.
    for (const QString& m : qAsConst(c.messages))
        expectedMessages << expand(m);
    QCOMPARE(messages, expectedMessages);
    QCOMPARE(ok, c.ok);

    if (ok) {
        COMPARE_LIST(result.downloads, downloads(c.downloads));
        COMPARE_LIST(result.replaces, replaces(c.replaces));
        COMPARE_LIST(result.deletes, deletes(c.deletes));
        COMPARE_LIST(result.preInstall, commands(c.preInstall));
        COMPARE_LIST(result.postInstall, commands(c.postInstall));
    } else {
        // Replaces and the command lists were empty before the run, so emptiness is the "left
        // alone" check for them.
        COMPARE_LIST(result.downloads, before.downloads);
        COMPARE_LIST(result.deletes, before.deletes);
        QVERIFY(result.replaces.isEmpty() && result.preInstall.isEmpty()
                && result.postInstall.isEmpty());
    }

    // A leading '!' means the path must not exist in temp. Otherwise the spec is read like
    // putFiles(): content must equal the fixture, and "+x" requires the owner-execute bit.
    for (const QString& spec : qAsConst(c.tempAfter)) {
        if (spec.startsWith('!')) {
            QVERIFY2(!QFileInfo::exists(m_Temp + '/' + spec.mid(1)), qPrintable(spec));
            continue;
        }
        QString name = spec.section('=', 1);
        const bool executable = name.endsWith(QStringLiteral("+x"));
        name.chop(executable ? 2 : 0);
        QFile file(m_Temp + '/' + spec.section('=', 0, 0));
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(spec + ": " + file.errorString()));
        QVERIFY2(file.readAll() == contents().value(name), qPrintable(spec));
        if (executable)
            QVERIFY2(file.permissions() & QFile::ExeOwner, qPrintable(spec));
    }
    for (const QString& line : qAsConst(c.logs)) {
        // A log line must match a captured line exactly after expansion; a substring is not
        // enough.
        QVERIFY2(logLines.contains(expand(line)),
                 qPrintable(QStringLiteral("missing log line:\n  %1\nlog:\n  %2")
                                .arg(expand(line), logLines.join(QStringLiteral("\n  ")))));
    }
}

// Regression: a run killed between writing a program into the installation and setting its
// flag left the right bytes without it, and no later run would replace the file.
void TestWorkLists::upToDateProgramGetsItsFlagBack_data()
{
    // runKind selects client (1) or updater (0). executable is the state the installed program
    // must have afterwards.
    QTest::addColumn<int>("runKind");
    QTest::addColumn<bool>("executable");
    QTest::newRow("client run repairs") << 1 << true;
    QTest::newRow("updater run leaves the installation alone") << 0 << false;
}

void TestWorkLists::upToDateProgramGetsItsFlagBack()
{
    QFETCH(int, runKind);
    QFETCH(bool, executable);
    Case c;
    c.runKind = runKind;
    c.ini = QStringLiteral("[files]\n"
                           "update=H(v3)::N(v3)\n"
                           "readme.txt=H(doc)::N(doc)\n");
    // Both files are written without an execute bit and both match their digests, so there is
    // nothing to replace.
    c.installed = QStringList{"update=v3", "readme.txt=doc"};
    QVERIFY(prepare(c));
    DownloadReplaceLists result;
    QStringList messages;
    QList<double> progress;
    QVERIFY(runTask(&result, 1.0, &messages, &progress));
    QVERIFY(result.replaces.isEmpty());
    // Only update is expected to change, and only in a client run; readme.txt must stay
    // non-executable in both kinds of run.
    QCOMPARE(QFileInfo(m_Install + "/update").isExecutable(), executable);
    QVERIFY(!QFileInfo(m_Install + "/readme.txt").isExecutable());
}

void TestWorkLists::progressCountsOnlyFileAndDeleteLines()
{
    // Four lines; the patch and the command line count but do not advance.
    Case c;
    // Four lines are counted in total. old.txt and doc.txt each advance progress, while the patch
    // line and setup.sh count without advancing it.
    c.ini = QStringLiteral("[delete]\n"
                           "old.txt=0\n"
                           "[files]\n"
                           "doc.1_patch_=H(p1)::N(p1)::H(v1)::N(v1)::doc\n"
                           "doc.txt=H(doc)::N(doc)\n"
                           "[preinstall]\n"
                           "setup.sh=linux64\n");
    // old.txt is installed, so its delete line has a real path to work on.
    c.installed = QStringList{"old.txt=doc"};
    QVERIFY(prepare(c));
    DownloadReplaceLists result;
    QStringList messages;
    QList<double> progress;
    QVERIFY(runTask(&result, 2.0, &messages, &progress));
    // With weight 2 and four counted lines: after the delete, 2 × 1/4 = 0.5. After doc.txt, 2 ×
    // 2/4 = 1.0. At the end, 2.0, the full weight.
    const QList<double> expected{0.5, 1.0, 2.0}; // a quarter, a half, then finished (weight 2)
    QCOMPARE(progress, expected);
}

// This creates a QCoreApplication without a GUI. The event loop that qWaitFor spins, and the
// queued signal delivery, both need it.
QTEST_GUILESS_MAIN(TestWorkLists)
#include "tst_worklists.moc"

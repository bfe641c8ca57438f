// The updater's fuzz targets, replayed: each seed of their corpora and each input that once made
// one of them fail goes through the checks the target applies. An input that failed is kept
// here under a name that says what it showed.
#include "productiniharness.h"
#include "versionanswercheck.h"

#include <google/protobuf/stubs/logging.h>

#include <QDir>
#include <QFile>
#include <QtTest>

#include <memory>

class TestFuzzRegressions : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void productIni_data();
    void productIni();
    void versionAnswer_data();
    void versionAnswer();

private:
    std::unique_ptr<ProductIniHarness> m_Harness;
};

namespace {

// One row per file: the target's seeds, then its regression inputs.
void addInputs(const QString& target)
{
    QTest::addColumn<QString>("path");
    const QPair<QString, QString> dirs[] = {
        {QStringLiteral("seed "), QStringLiteral(VLR_FUZZ_DIR "/corpus/") + target},
        {QStringLiteral("regression "), QStringLiteral(VLR_FUZZ_REGRESSION_DIR "/") + target},
    };
    int rows = 0;
    for (const auto& dir : dirs) {
        const QStringList names = QDir(dir.second).entryList(QDir::Files, QDir::Name);
        for (const QString& name : names) {
            QTest::newRow(qPrintable(dir.first + name)) << dir.second + QLatin1Char('/') + name;
            ++rows;
        }
    }
    if (rows == 0)
        qFatal("no inputs for %s", qPrintable(target));
}

// The computation logs every line it reads and warns of every digest that does not match: keep
// the test's output to what went wrong.
QtMessageHandler s_TestHandler = nullptr;
void withoutDebugLines(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (type != QtDebugMsg && type != QtInfoMsg && type != QtWarningMsg)
        s_TestHandler(type, context, text);
}

QByteArray read(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("cannot read %s", qPrintable(path));
    return file.readAll();
}

} // namespace

void TestFuzzRegressions::initTestCase()
{
    google::protobuf::SetLogHandler(nullptr);
    s_TestHandler = qInstallMessageHandler(withoutDebugLines);
    m_Harness = std::make_unique<ProductIniHarness>(QStringLiteral(VLR_FUZZ_DIR "/fixture"));
    QVERIFY2(m_Harness->setUpError().isEmpty(), qPrintable(m_Harness->setUpError()));
}

void TestFuzzRegressions::productIni_data()
{
    addInputs(QStringLiteral("product_ini"));
}

void TestFuzzRegressions::productIni()
{
    QFETCH(QString, path);
    const QString problem = m_Harness->check(read(path));
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
}

void TestFuzzRegressions::versionAnswer_data()
{
    addInputs(QStringLiteral("version_answer"));
}

void TestFuzzRegressions::versionAnswer()
{
    QFETCH(QString, path);
    const QString problem = checkVersionAnswer(read(path));
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
}

QTEST_GUILESS_MAIN(TestFuzzRegressions)
#include "tst_fuzzregressions.moc"

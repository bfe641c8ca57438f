// Reads arbitrary bytes as the product ini of an updater run and of a client run, against a
// small fixed installation (tests/fuzz/fixture), and aborts when the download/replace
// computation breaks what must hold for any product ini: failures leave the lists empty, no
// listed path leaves its directory, nothing is written but copies in the temporary directory.
#include "productiniharness.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QtGlobal>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

ProductIniHarness* s_Harness = nullptr;

// The computation logs every line it reads; only a fatal message is of interest here.
void quietHandler(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    if (type == QtFatalMsg) {
        std::fprintf(stderr, "%s\n", qPrintable(text));
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    qInstallMessageHandler(quietHandler);
    static QCoreApplication app(*argc, *argv);
    // Every input rewrites the temporary directory twice: in memory where the system has it.
    const QString memory = QStringLiteral("/dev/shm");
    static ProductIniHarness harness(QStringLiteral(VLR_FUZZ_FIXTURE_DIR),
                                     QFileInfo(memory).isWritable() ? memory : QString());
    if (!harness.setUpError().isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(harness.setUpError()));
        std::abort();
    }
    s_Harness = &harness;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString problem =
        s_Harness->check(QByteArray(reinterpret_cast<const char*>(data), int(size)));
    if (!problem.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(problem));
        s_Harness->discardScratch();
        std::abort();
    }
    return 0;
}

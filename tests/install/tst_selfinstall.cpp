/*
 * Declares a self-install test class with no test slots, run headless.
 */
#include <QtTest>

class TestSelfInstall : public QObject
{
    Q_OBJECT
};

QTEST_GUILESS_MAIN(TestSelfInstall)
#include "tst_selfinstall.moc"

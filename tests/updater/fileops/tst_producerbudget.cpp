/*
 * Tests ProducerBudget, which grants byte reservations within a limit. Holder reserves on its own
 * thread and keeps the Grant until told to let go, so a test can arrange which requests are held
 * or waiting and read granted() from the test thread. The rows pin the following behaviour:
 * requests that fit together are granted side by side, and one that does not fit waits. Waiting
 * requests are served in arrival order, and the default limit is fixed for several memory sizes.
 * Pooled producers share the process-wide budget and return all of it.
 */
#include "producerbudget.h"
#include "slowfileopspecification.h"

#include <QThread>
#include <QThreadPool>
#include <QtTest>

#include <atomic>
#include <memory>
#include <vector>

namespace {

constexpr quint64 kMiB = 1024 * 1024;

// Starts a thread that reserves bytes and holds them until told to let go.
class Holder
{
public:
    // m_Granted and m_LetGo are declared before m_Thread, so they are initialised before the
    // thread exists, and the thread starts only in the body. The Grant lives inside the lambda, so
    // its bytes are returned when the loop ends and the lambda returns.
    Holder(ProducerBudget& budget, quint64 bytes)
        : m_Thread(QThread::create([this, &budget, bytes] {
              ProducerBudget::Grant grant = budget.reserve(bytes);
              m_Granted = true;
              while (!m_LetGo)
                  QThread::msleep(1);
          }))
    {
        m_Thread->start();
    }
    ~Holder()
    {
        // Lets go before joining. Once wait() returns for a thread that held its grant, its bytes
        // are back in the budget.
        m_LetGo = true;
        m_Thread->wait();
    }

    bool granted() const { return m_Granted; }
    void letGo() { m_LetGo = true; }
    // Polls for up to five seconds while processing events.
    bool waitGranted() { return QTest::qWaitFor([this] { return granted(); }, 5000); }

private:
    std::atomic<bool> m_Granted{false};
    std::atomic<bool> m_LetGo{false};
    std::unique_ptr<QThread> m_Thread;
};

// A producer that makes nothing but notes how many of its kind work at the same time.
class CountingProducer : public SlowFileOpFunc
{
public:
    CountingProducer(std::atomic<int>* running, std::atomic<int>* most)
        : SlowFileOpFunc(QString(), QString()), m_Running(running), m_Most(most)
    {
    }

protected:
    bool produce() override
    {
        // now is the number of producers running at this moment, this one included. The loop
        // raises *m_Most to now unless it is already at least that; on failure
        // compare_exchange_weak reloads most and retries. For example, now 3 against most 2 stores
        // 3.
        const int now = ++*m_Running;
        int most = *m_Most;
        while (now > most && !m_Most->compare_exchange_weak(most, now)) {
        }
        // The pause makes producers that are allowed to overlap really overlap, so most can reach
        // 2 or more.
        QThread::msleep(30);
        --*m_Running;
        return true;
    }
    // Four bytes of memory per output byte, the factor the share rows are built around.
    quint64 memoryPerOutputByte() const override { return 4; }

private:
    std::atomic<int>* m_Running;
    std::atomic<int>* m_Most;
};

} // namespace

class TestProducerBudget : public QObject
{
    Q_OBJECT

private slots:
    void requestsThatFitAreGrantedSideBySide();
    void requestWaitsForRoom_data();
    void requestWaitsForRoom();
    void requestsAreGrantedInTheOrderTheyCame();
    void defaultLimit_data();
    void defaultLimit();
    void producersShareTheProcessBudget_data();
    void producersShareTheProcessBudget();
};

void TestProducerBudget::requestsThatFitAreGrantedSideBySide()
{
    // 60 + 40 fills the budget of 100 exactly and is still granted without waiting, and a zero
    // request is granted with zero bytes. Leaving the scope destroys the grants, which brings held
    // back to 0.
    ProducerBudget budget(100);
    {
        ProducerBudget::Grant a = budget.reserve(60);
        ProducerBudget::Grant b = budget.reserve(40);
        ProducerBudget::Grant none = budget.reserve(0);
        QCOMPARE(budget.held(), quint64(100));
        QCOMPARE(none.bytes(), quint64(0));
    }
    QCOMPARE(budget.held(), quint64(0));
}

void TestProducerBudget::requestWaitsForRoom_data()
{
    QTest::addColumn<quint64>("held");
    QTest::addColumn<quint64>("requested");
    // 70 + 40 = 110 exceeds 100.
    QTest::newRow("does not fit beside") << quint64(70) << quint64(40);
    // 500 is above the whole budget: it waits until nothing else is held and is then granted
    // alone.
    QTest::newRow("above the budget, beside anything") << quint64(10) << quint64(500);
    // A request above the budget, once granted alone, holds back even a one-byte request until it
    // is returned.
    QTest::newRow("anything, beside one above the budget") << quint64(500) << quint64(1);
}

// Within a budget of 100, the second request is granted only once the first is given back.
void TestProducerBudget::requestWaitsForRoom()
{
    QFETCH(quint64, held);
    QFETCH(quint64, requested);
    ProducerBudget budget(100);
    Holder first(budget, held);
    // The first grant must be in place before the second request is made.
    QVERIFY(first.waitGranted());
    Holder second(budget, requested);
    // Gives the second request 50 ms in which a wrong grant would show.
    QTest::qWait(50);
    QVERIFY2(!second.granted(), "granted beside work it does not fit with");
    first.letGo();
    QVERIFY2(second.waitGranted(), "never granted after the other work ended");
    // Only the second grant is held now, the first having been returned.
    QCOMPARE(budget.held(), requested);
}

void TestProducerBudget::requestsAreGrantedInTheOrderTheyCame()
{
    ProducerBudget budget(100);
    Holder first(budget, 60);
    QVERIFY(first.waitGranted());
    // 80 cannot fit beside 60 (140 > 100), so this request waits; the pause lets it queue before
    // small is made.
    Holder large(budget, 80);
    QTest::qWait(30);
    // Would fit beside the first, but the large request came before it.
    Holder small(budget, 30);
    QTest::qWait(50);
    QVERIFY2(!small.granted(), "a later small request overtook a waiting large one");
    first.letGo();
    QVERIFY(large.waitGranted());
    // After first leaves, large holds 80, and small would make 110, so it must still wait.
    QVERIFY2(!small.granted(), "80 + 30 bytes were held within a budget of 100");
    large.letGo();
    QVERIFY(small.waitGranted());
}

void TestProducerBudget::defaultLimit_data()
{
    QTest::addColumn<quint64>("physical");
    QTest::addColumn<quint64>("limit");
    // The rows fix these points: an unknown size (0) and 256 MiB give 128 MiB, 1 GiB gives 256
    // MiB, and 4 GiB and 64 GiB both give 512 MiB.
    QTest::newRow("unknown") << quint64(0) << 128 * kMiB;
    QTest::newRow("256 MiB") << 256 * kMiB << 128 * kMiB;
    QTest::newRow("1 GiB") << 1024 * kMiB << 256 * kMiB;
    QTest::newRow("4 GiB") << 4096 * kMiB << 512 * kMiB;
    QTest::newRow("64 GiB") << 65536 * kMiB << 512 * kMiB;
}

void TestProducerBudget::defaultLimit()
{
    QFETCH(quint64, physical);
    QFETCH(quint64, limit);
    QCOMPARE(ProducerBudget::defaultLimit(physical), limit);
}

void TestProducerBudget::producersShareTheProcessBudget_data()
{
    QTest::addColumn<double>("shareOfBudget");
    QTest::addColumn<bool>("alone");
    // Each reserves four times its output: two of a third of the budget do not fit together.
    QTest::newRow("large files one at a time") << 1.0 / 3 << true;
    QTest::newRow("oversized files one at a time") << 2.0 << true;
    QTest::newRow("small files side by side") << 1.0 / 16 << false;
}

void TestProducerBudget::producersShareTheProcessBudget()
{
    QFETCH(double, shareOfBudget);
    QFETCH(bool, alone);
    // Output sizes come from the shared, process-wide budget's limit: a share of 1/16 makes each
    // output a sixteenth of it.
    const quint64 outputSize = quint64(ProducerBudget::shared().limit() * shareOfBudget);
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    QThreadPool pool;
    // Three threads for six producers, so at most three can run at once.
    pool.setMaxThreadCount(3);
    for (int i = 0; i < 6; ++i) {
        auto* producer = new CountingProducer(&running, &most);
        producer->setOutputSize(outputSize);
        pool.start([producer] {
            producer->run();
            delete producer;
        });
    }
    pool.waitForDone();
    // The one-at-a-time rows demand that most never passed 1.
    if (alone)
        QCOMPARE(int(most), 1);
    else
        QVERIFY2(most >= 2, "small files were produced one after the other");
    // Every producer must have returned its reservation to the shared budget.
    QCOMPARE(ProducerBudget::shared().held(), quint64(0));
}

QTEST_GUILESS_MAIN(TestProducerBudget)
#include "tst_producerbudget.moc"

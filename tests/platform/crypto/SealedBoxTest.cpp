/*
 * Checks that sealed bytes open to the same plaintext for three key lengths, and that altered,
 * shortened or wrongly keyed input gives a specific error and no bytes. The two table-driven tests
 * take their rows from the _data method of the same name. The byte positions in the refusal table
 * rely on one layout: nonce, then ciphertext, then tag.
 */
#include "platform/crypto/SealedBox.h"

#include <QTest>

class SealedBoxTest : public QObject {
    Q_OBJECT

    static QByteArray key(int length) { return QByteArray(length, '\x5a'); }

private slots:
    void sealsAndOpensEveryKeyLength_data()
    {
        QTest::addColumn<int>("keyLength");
        QTest::addColumn<int>("plaintextLength");
        // Three key lengths by six plaintext lengths make 18 rows; 0 covers an empty message, and
        // 15, 16 and 17 the lengths around 16 bytes.
        for (int k : {16, 24, 32})
            for (int n : {0, 1, 15, 16, 17, 4096})
                QTest::addRow("key %d, %d bytes", k, n) << k << n;
    }
    void sealsAndOpensEveryKeyLength()
    {
        QFETCH(int, keyLength);
        QFETCH(int, plaintextLength);
        QByteArray plaintext(plaintextLength, Qt::Uninitialized);
        // The cast wraps the product to one byte, so the pattern repeats every 256 bytes: i = 37
        // gives 259, stored as 3.
        for (int i = 0; i < plaintextLength; ++i)
            plaintext[i] = static_cast<char>(i * 7);
        const SealedBox box(key(keyLength));
        const SealedBox::Result sealed = box.seal(plaintext);
        QVERIFY(sealed.ok());
        QCOMPARE(sealed.bytes.size(), plaintextLength + SealedBox::Overhead);
        // Shorter plaintexts are left out because an empty array is contained in any other, and a
        // single byte can turn up in the sealed bytes by chance.
        if (plaintextLength >= 16)
            QVERIFY(!sealed.bytes.contains(plaintext));
        const SealedBox::Result opened = box.open(sealed.bytes);
        QVERIFY(opened.ok());
        QCOMPARE(opened.bytes, plaintext);
    }

    void everySealHasItsOwnNonce()
    {
        const SealedBox box(key(24));
        const QByteArray a = box.seal("same text").bytes;
        const QByteArray b = box.seal("same text").bytes;
        QCOMPARE(a.size(), b.size());
        QVERIFY(a.left(SealedBox::NonceSize) != b.left(SealedBox::NonceSize));
        // The rest must differ too: a new nonce that did not change the ciphertext and tag would
        // pass the check above.
        QVERIFY(a.mid(SealedBox::NonceSize) != b.mid(SealedBox::NonceSize));
    }

    void refusesWhatDoesNotAuthenticate_data()
    {
        QTest::addColumn<QByteArray>("openKey");
        QTest::addColumn<int>("flipAt"); // -1: no byte changed
        QTest::addColumn<int>("keepBytes");
        QTest::addColumn<int>("expected");
        // The 40 plaintext bytes plus the overhead. With the nonce at 0 to 11, the ciphertext
        // starts at 12, so offset 30 falls inside it, and the last 16 bytes are the tag.
        const int n = 40 + SealedBox::Overhead;
        const int auth = int(SealedBox::Error::AuthenticationFailure);
        QTest::newRow("nonce first byte") << key(24) << 0 << n << auth;
        QTest::newRow("nonce last byte") << key(24) << 11 << n << auth;
        QTest::newRow("ciphertext") << key(24) << 30 << n << auth;
        QTest::newRow("tag first byte") << key(24) << n - 16 << n << auth;
        QTest::newRow("tag last byte") << key(24) << n - 1 << n << auth;
        // Same length as the sealing key but other bytes, so the refusal comes from authentication
        // and not from the key size.
        QTest::newRow("other key") << QByteArray(24, '\x01') << -1 << n << auth;
        QTest::newRow("27 bytes") << key(24) << -1 << 27
                                  << int(SealedBox::Error::IncorrectParameterSize);
        QTest::newRow("empty") << key(24) << -1 << 0
                               << int(SealedBox::Error::IncorrectParameterSize);
        QTest::newRow("key of 20 bytes")
            << key(20) << -1 << n << int(SealedBox::Error::IncorrectKeySize);
    }
    void refusesWhatDoesNotAuthenticate()
    {
        QFETCH(QByteArray, openKey);
        QFETCH(int, flipAt);
        QFETCH(int, keepBytes);
        QFETCH(int, expected);
        // Sealing uses the valid 24-byte key in each row; openKey is used only to open, so a bad
        // key length is met by open() alone.
        QByteArray sealed = SealedBox(key(24)).seal(QByteArray(40, 'p')).bytes.left(keepBytes);
        if (flipAt >= 0)
            sealed[flipAt] = static_cast<char>(sealed[flipAt] ^ 0x01);
        const SealedBox::Result opened = SealedBox(openKey).open(sealed);
        QCOMPARE(int(opened.error), expected);
        QVERIFY(opened.bytes.isEmpty());
        QVERIFY(!SealedBox::describe(opened.error).isEmpty());
    }

    void aWrongKeyLengthCannotSeal()
    {
        // One byte more than the longest key length that the round trip accepts.
        const SealedBox::Result sealed = SealedBox(key(33)).seal("text");
        QCOMPARE(sealed.error, SealedBox::Error::IncorrectKeySize);
        QVERIFY(sealed.bytes.isEmpty());
    }
};

QTEST_GUILESS_MAIN(SealedBoxTest)
#include "SealedBoxTest.moc"

// Loading a firmware file with "Load File": checksum, version, descrambling,
// the temporary image file, and every way a load can fail.

#include "edit_box.h"
#include "file_dialog_settings.h"
#include "firmware_image.h"
#include "label.h"
#include "test_support.h"

#include <QProcess>

#include <sys/stat.h>
#include <QRandomGenerator>

using namespace padflash;
using namespace padflash::test;

namespace {

// Seeding makes every row's file content the same on every run; each byte is drawn from 0 to 255,
// so any byte value, including the mark letters, can occur.
QByteArray randomBytes(qsizetype size, quint32 seed) {
    QRandomGenerator generator(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (auto& b : bytes) b = static_cast<char>(generator.bounded(256));
    return bytes;
}

// The scrambler of the firmware tools: the first `blocks` blocks XOR the table.
QByteArray scrambled(QByteArray plain, int blocks) {
    // Block b covers offsets b*256 to b*256+255. With 255 blocks the XOR reaches offset 65279, so
    // it covers the version bytes at 0xF7FC (block 247) but never the mark at 0xFFF0. The argument
    // is taken by value, so the caller's plain image stays as it was.
    for (int b = 0; b < blocks; ++b)
        for (int k = 0; k < 256; ++k) plain[b * 256 + k] = static_cast<char>(plain[b * 256 + k] ^ ScrambleTable[k]);
    // The mark is written after the XOR: 'E', 'n', then the block count as one byte, so a count of
    // 0 still makes a mark. Needs an image of at least 0xFFF3 bytes, which every caller passes as
    // 65536.
    plain[0xFFF0] = 'E';
    plain[0xFFF1] = 'n';
    plain[0xFFF2] = static_cast<char>(blocks);
    return plain;
}

// Builds the expected temporary image: the load zeroes these three bytes whether or not they
// formed a mark, as the row "plain, mark bytes not zero" shows.
QByteArray withMarkCleared(QByteArray image) {
    image[0xFFF0] = image[0xFFF1] = image[0xFFF2] = 0;
    return image;
}

// Expected Label7 text: the sum of all bytes as unsigned values, cut to its low 16 bits and
// printed as four upper-case hex digits. For example, bytes 0xFF and 0x02 sum to 0x101, which
// shows as "0101".
QString checksumOf(const QByteArray& bytes) {
    unsigned sum = 0;
    for (char c : bytes) sum += static_cast<unsigned char>(c);
    return QStringLiteral("%1").arg(sum & 0xFFFF, 4, 16, QLatin1Char('0')).toUpper();
}

// A whole 65536-byte image with the version at 0xF7FC and 0xF7FD. For example, 0x0C and 0xA0 read
// as "12.A0": the major part is decimal and the minor part is two hex digits.
QByteArray plainImage(quint32 seed, char major, char minor) {
    QByteArray image = randomBytes(65536, seed);
    image[0xF7FC] = major;
    image[0xF7FD] = minor;
    return image;
}

} // namespace

// Each slot gets a fresh FormFixture from init() and drops it in cleanup(), so no image buffer,
// temporary image, queued dialog answer or recorded message carries over from one test to the
// next; the private helpers act only on that current fixture.
class FirmwareLoadTest : public QObject {
    Q_OBJECT
private slots:
    void init() { fixture_ = std::make_unique<FormFixture>(); }
    void cleanup() { fixture_.reset(); }

    void versionText_data();
    void versionText();
    void loadsAFile_data();
    void loadsAFile();
    void shortFileAfterAScrambledOne();
    void cancelChangesNothing();
    void emptyFileIsRefused();
    void twoLoadsInARow();
    void fileThatCannotBeOpened_data();
    void fileThatCannotBeOpened();
    void temporaryFileThatCannotBeCreated_data();
    void temporaryFileThatCannotBeCreated();
    void symbolicLinkIsReplacedNotFollowed();
    void tooLargeFileIsRefused_data();
    void tooLargeFileIsRefused();

private:
    TForm1& form() { return *fixture_->form; }
    // A failed write ends the whole run with qFatal rather than failing one check, because every
    // later step of the test would read a file that is not there.
    QString put(const QString& name, const QByteArray& bytes) {
        const QString path = QDir(fixture_->filesDir.path()).filePath(name);
        if (!writeAll(path, bytes)) qFatal("cannot write %s", qPrintable(path));
        return path;
    }
    // Queues the path as the answer to the next open dialog, then clicks Button1, so the load runs
    // to its end before this returns. An empty answer acts as Cancel, as in cancelChangesNothing.
    void load(const QString& path) {
        fixture_->prompts.answers.push_back(path);
        form().Button1Click(form().Button1);
    }
    std::unique_ptr<FormFixture> fixture_;
};

// The rows cover both ends of a byte. 0 gives "0.00" and 255 gives "255.FF", so the major part has
// no padding and the minor part is padded to two hex digits.
void FirmwareLoadTest::versionText_data() {
    QTest::addColumn<int>("major");
    QTest::addColumn<int>("minor");
    QTest::addColumn<QString>("text");
    QTest::newRow("1.05") << 0x01 << 0x05 << "1.05";
    QTest::newRow("12.A0") << 0x0C << 0xA0 << "12.A0";
    QTest::newRow("0.00") << 0 << 0 << "0.00";
    QTest::newRow("255.FF") << 0xFF << 0xFF << "255.FF";
}

void FirmwareLoadTest::versionText() {
    QFETCH(int, major);
    QFETCH(int, minor);
    QFETCH(QString, text);
    // Calls versionText directly on a zeroed array, without the form; only the two version bytes
    // are set.
    std::array<std::uint8_t, 65536> image{};
    image[0xF7FC] = static_cast<std::uint8_t>(major);
    image[0xF7FD] = static_cast<std::uint8_t>(minor);
    QCOMPARE(padflash::versionText(image), text);
}

void FirmwareLoadTest::loadsAFile_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QByteArray>("image"); // the temporary image file expected
    QTest::addColumn<QString>("version");

    QByteArray plain = plainImage(1, 0x01, 0x05);
    // These bytes are no mark, so nothing is descrambled, yet the expected image still has them
    // zeroed.
    plain[0xFFF0] = 0x12;
    plain[0xFFF1] = 0x34;
    plain[0xFFF2] = 0x56;
    QTest::newRow("plain, mark bytes not zero") << plain << withMarkCleared(plain) << "1.05";

    const QByteArray p3 = plainImage(2, 0x0C, char(0xA0));
    QTest::newRow("scrambled, 3 blocks") << scrambled(p3, 3) << withMarkCleared(p3) << "12.A0";

    // Block 247 holds the version, so it is read from descrambled bytes.
    const QByteArray p255 = plainImage(3, 0x02, 0x31);
    // Guards the row: the scramble must change the version bytes, so a load that read the version
    // before descrambling would show a different text than "2.31".
    QVERIFY(scrambled(p255, 255).mid(0xF7FC, 2) != p255.mid(0xF7FC, 2));
    QTest::newRow("scrambled, 255 blocks") << scrambled(p255, 255) << withMarkCleared(p255) << "2.31";

    const QByteArray p0 = plainImage(4, 0x03, 0x00);
    QTest::newRow("mark En, 0 blocks") << scrambled(p0, 0) << withMarkCleared(p0) << "3.00";

    // The comparison is case-sensitive, so "EN" is no mark and the file is taken as plain. With
    // only 3 blocks scrambled, the version at 0xF7FC is untouched and still reads "4.10".
    QByteArray upper = scrambled(plainImage(5, 0x04, 0x10), 3);
    upper[0xFFF1] = 'N';
    QTest::newRow("EN is no mark") << upper << withMarkCleared(upper) << "4.10";

    QByteArray lower = scrambled(plainImage(6, 0x04, 0x11), 3);
    lower[0xFFF0] = 'e';
    QTest::newRow("en is no mark") << lower << withMarkCleared(lower) << "4.11";

    // A file that ends before 0xF7FC keeps the zeroed buffer's version bytes, so it reads "0.00".
    // Its mark offsets lie beyond the file, so the temporary image equals the file byte for byte.
    const QByteArray shortFile = randomBytes(1000, 7);
    QTest::newRow("1,000 bytes") << shortFile << shortFile << "0.00";
    QTest::newRow("1 byte") << QByteArray(1, '\x7F') << QByteArray(1, '\x7F') << "0.00";
}

void FirmwareLoadTest::loadsAFile() {
    QFETCH(QByteArray, file);
    QFETCH(QByteArray, image);
    QFETCH(QString, version);

    const QString path = put(QStringLiteral("firmware.bin"), file);
    load(path);

    QVERIFY2(fixture_->prompts.messages.empty(), qPrintable(fixture_->prompts.texts().join('|')));
    // Exactly one open dialog was shown, with this one filter string.
    QCOMPARE(fixture_->prompts.openFilters, QStringList{QStringLiteral("bin file (*.bin);;All file (*)")});
    QCOMPARE(form().Edit1->text(), path);
    // After a load the box shows the path in clear text; the fixture starts it with a '*' password
    // character, as cancelChangesNothing checks.
    QCOMPARE(form().Edit1->passwordChar(), QChar());
    QCOMPARE(form().Edit1->displayText(), path);
    QCOMPARE(form().Label7->text(), checksumOf(file));
    QCOMPARE(form().ISPVer->text(), version);
    QCOMPARE(QString::fromStdString(state().TempImagePath), fixture_->tempImage());
    QVERIFY(QFileInfo(fixture_->tempImage()).isFile());
    QCOMPARE(readAll(fixture_->tempImage()), image);
    QCOMPARE(QFileInfo(fixture_->tempImage()).size(), image.size());
    // 0x0077 masks the group and other permission bits, so the temporary image must be open to its
    // owner alone.
    QCOMPARE(QFile::permissions(fixture_->tempImage()) & 0x0077, QFileDevice::Permissions{});
}

void FirmwareLoadTest::shortFileAfterAScrambledOne() {
    // The mark bytes of the buffer lie beyond a short file and were zeroed by
    // the load before, so nothing of the short file is descrambled; the
    // version stays that of the longer file.
    const QByteArray plain = plainImage(10, 0x07, 0x42);
    // The first load leaves the version 7.42 and a zeroed mark in the buffer; 4 blocks is more
    // than the 1000-byte second file covers.
    load(put(QStringLiteral("a.bin"), scrambled(plain, 4)));
    const QByteArray shortFile = randomBytes(1000, 11);
    load(put(QStringLiteral("b.bin"), shortFile));

    QVERIFY(fixture_->prompts.messages.empty());
    QCOMPARE(form().Label7->text(), checksumOf(shortFile));
    QCOMPARE(form().ISPVer->text(), QStringLiteral("7.42"));
    QCOMPARE(readAll(fixture_->tempImage()), shortFile);
    // The buffer beyond the short file keeps the previous image.
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(state().ImageBuffer.data()) + 1000, 65536 - 1000),
             withMarkCleared(plain).mid(1000));
}

void FirmwareLoadTest::emptyFileIsRefused() {
    // An empty file would flash a blank image: refused, and the image
    // loaded before is forgotten, as after any failed load.
    const QByteArray good = plainImage(30, 0x01, 0x02);
    load(put(QStringLiteral("good.bin"), good));
    QVERIFY(state().ImageLoaded);
    const QString empty = put(QStringLiteral("empty.bin"), QByteArray());
    load(empty);
    // Exactly one message, and it is an error.
    QCOMPARE(fixture_->prompts.texts(), QStringList{QStringLiteral("File is empty")});
    QCOMPARE(fixture_->prompts.messages.front().kind, MessageKind::Error);
    // The box takes the refused file's path even though nothing of it is loaded.
    QCOMPARE(form().Edit1->text(), empty);
    QVERIFY(!state().ImageLoaded);
    // The file of the load before is not touched; it is just no longer this window's image.
    QCOMPARE(readAll(fixture_->tempImage()), withMarkCleared(good));
}

void FirmwareLoadTest::cancelChangesNothing() {
    // The typed text and the '*' password character must both survive the cancel.
    form().Edit1->setText(QStringLiteral("typed"));
    fixture_->prompts.answers.push_back(QString());
    form().Button1Click(form().Button1);

    QCOMPARE(fixture_->prompts.openFilters.size(), 1);
    QCOMPARE(form().Edit1->text(), QStringLiteral("typed"));
    QCOMPARE(form().Edit1->passwordChar(), QChar(u'*'));
    QCOMPARE(form().Edit1->displayText(), QStringLiteral("*****"));
    // "0000" and " " are the texts before any load; a cancel touches neither of them.
    QCOMPARE(form().Label7->text(), QStringLiteral("0000"));
    QCOMPARE(form().ISPVer->text(), QStringLiteral(" "));
    QVERIFY(state().TempImagePath.empty());
    QVERIFY(!QFileInfo::exists(fixture_->tempImage()));
    // With no load done, the buffer is still all zero and no temporary image exists.
    QVERIFY(std::ranges::all_of(state().ImageBuffer, [](auto b) { return b == 0; }));
    QVERIFY(fixture_->prompts.messages.empty());
}

void FirmwareLoadTest::twoLoadsInARow() {
    const QByteArray first = plainImage(20, 0x01, 0x01);
    const QByteArray second = scrambled(plainImage(21, 0x09, char(0x99)), 2);
    const QString firstPath = put(QStringLiteral("first.bin"), first);
    load(firstPath);
    load(put(QStringLiteral("second.bin"), second));

    QVERIFY(fixture_->prompts.messages.empty());
    // The first dialog opens at the home folder.
    QCOMPARE(fixture_->prompts.openInitialPaths.value(0), QDir::homePath()); // not the program's folder
    QCOMPARE(fixture_->prompts.openInitialPaths.value(1), firstPath);        // the dialog starts at the last file
    QCOMPARE(form().Label7->text(), checksumOf(second));
    QCOMPARE(form().ISPVer->text(), QStringLiteral("9.99"));
    // The second load's file is scrambled, so its expected image is the descrambled plain bytes
    // with the mark cleared.
    QCOMPARE(readAll(fixture_->tempImage()), withMarkCleared(plainImage(21, 0x09, char(0x99))));
}

void FirmwareLoadTest::fileThatCannotBeOpened_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind");
    QTest::newRow("missing") << "missing.bin"
                             << "missing";
    QTest::newRow("a directory") << "folder.bin"
                                 << "directory";
    // Nobody writes into it: an open that waited for a writer would never return.
    QTest::newRow("a FIFO") << "fifo.bin"
                            << "fifo";
}

void FirmwareLoadTest::fileThatCannotBeOpened() {
    QFETCH(QString, name);
    QFETCH(QString, kind);
    const QByteArray good = plainImage(30, 0x05, 0x06);
    load(put(QStringLiteral("good.bin"), good));
    // A copy of the buffer after the good load, to prove byte for byte that the failed open leaves
    // it as it was.
    const auto before = state().ImageBuffer;

    const QString path = QDir(fixture_->filesDir.path()).filePath(name);
    if (kind == QLatin1String("directory")) QVERIFY(QDir().mkdir(path));
    // mkfifo returns 0 on success; mode 0600 gives access to the owner alone.
    if (kind == QLatin1String("fifo")) QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    load(path);

    QCOMPARE(fixture_->prompts.texts(), QStringList{QStringLiteral("Cannot open file ") + path});
    QCOMPARE(fixture_->prompts.messages[0].kind, MessageKind::Error);
    // Unlike a refused large file, a file that cannot be opened still puts its path in the box,
    // while the checksum, version and image stay those of good.bin.
    QCOMPARE(form().Edit1->text(), path);
    QCOMPARE(form().Edit1->passwordChar(), QChar());
    QCOMPARE(form().Label7->text(), checksumOf(good));
    QCOMPARE(form().ISPVer->text(), QStringLiteral("5.06"));
    QCOMPARE(QString::fromStdString(state().TempImagePath), fixture_->tempImage());
    QCOMPARE(readAll(fixture_->tempImage()), withMarkCleared(good));
    QVERIFY(state().ImageBuffer == before);
}

void FirmwareLoadTest::temporaryFileThatCannotBeCreated_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("Temp runs through a regular file") << "through-file";
    QTest::newRow("~Ace.tmp is a directory") << "directory";
}

void FirmwareLoadTest::temporaryFileThatCannotBeCreated() {
    QFETCH(QString, how);
    const QDir temp(fixture_->tempDir.path());
    QString expectedPath = fixture_->tempImage();
    // Points Temp at a regular file, so the form builds its image path as plain/~Ace.tmp under a
    // parent that is not a directory.
    if (how == QLatin1String("through-file")) {
        QVERIFY(writeAll(temp.filePath(QStringLiteral("plain")), "x"));
        qputenv("Temp", temp.filePath(QStringLiteral("plain")).toLocal8Bit());
        expectedPath = temp.filePath(QStringLiteral("plain/~Ace.tmp"));
    } else {
        // A directory already at the image path blocks the file from being created there.
        QVERIFY(temp.mkdir(QStringLiteral("~Ace.tmp")));
    }

    const QByteArray file = scrambled(plainImage(40, 0x06, 0x07), 1);
    const QString path = put(QStringLiteral("f.bin"), file);
    load(path);

    // The error names the exact path it tried to create.
    QCOMPARE(fixture_->prompts.texts(), QStringList{QStringLiteral("Cannot create file ") + expectedPath});
    // Everything before the write holds the new file's values.
    QCOMPARE(form().Edit1->text(), path);
    QCOMPARE(form().Label7->text(), checksumOf(file));
    QCOMPARE(form().ISPVer->text(), QStringLiteral("6.07"));
    QCOMPARE(QString::fromStdString(state().TempImagePath), expectedPath);
    // The temporary name it was written under is gone again.
    QCOMPARE(
        QDir(fixture_->tempDir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
        QStringList{how == QLatin1String("directory") ? QStringLiteral("~Ace.tmp") : QStringLiteral("plain")});
}

void FirmwareLoadTest::symbolicLinkIsReplacedNotFollowed() {
    const QDir temp(fixture_->tempDir.path());
    const QString linkTarget = temp.filePath(QStringLiteral("target"));
    QVERIFY(writeAll(linkTarget, "older image"));
    // Before the load, the image path is a symbolic link to another file.
    QVERIFY(QFile::link(linkTarget, fixture_->tempImage()));

    const QByteArray file = plainImage(41, 0x06, 0x08);
    load(put(QStringLiteral("f.bin"), file));

    QVERIFY2(fixture_->prompts.messages.empty(), qPrintable(fixture_->prompts.texts().join('|')));
    // The link's target keeps its content, so the write did not go through the link.
    QCOMPARE(readAll(linkTarget), QByteArray("older image"));
    QVERIFY(!QFileInfo(fixture_->tempImage()).isSymLink());
    QCOMPARE(readAll(fixture_->tempImage()), withMarkCleared(file));
}

void FirmwareLoadTest::tooLargeFileIsRefused_data() {
    QTest::addColumn<int>("size");
    // One byte over the limit, and well over it.
    QTest::newRow("65,537 bytes") << 65537;
    QTest::newRow("70,000 bytes") << 70000;
}

void FirmwareLoadTest::tooLargeFileIsRefused() {
    QFETCH(int, size);
    const QByteArray good = plainImage(50, 0x01, 0x02);
    load(put(QStringLiteral("good.bin"), good));
    // Changes the box after the good load, to prove that a refused file leaves the box alone.
    form().Edit1->setPasswordChar(QLatin1Char('*'));
    form().Edit1->setText(QStringLiteral("abc"));
    const auto before = state().ImageBuffer;

    const QString path = put(QStringLiteral("large.bin"), randomBytes(size, 51));
    load(path);

    QCOMPARE(fixture_->prompts.texts(),
             QStringList{QStringLiteral("File too large: ") + path + QStringLiteral(" is longer than 65536 bytes")});
    // The size check comes before the box is updated, so both the text and the '*' password
    // character stay.
    QCOMPARE(form().Edit1->text(), QStringLiteral("abc"));
    QCOMPARE(form().Edit1->passwordChar(), QChar(u'*'));
    QCOMPARE(form().Label7->text(), checksumOf(good));
    QCOMPARE(form().ISPVer->text(), QStringLiteral("1.02"));
    QCOMPARE(readAll(fixture_->tempImage()), withMarkCleared(good));
    QVERIFY(state().ImageBuffer == before);

    // Exactly 65,536 bytes is a whole image, not too large.
    fixture_->prompts.messages.clear();
    // The boundary case: a file of exactly 65536 bytes loads without any message.
    load(put(QStringLiteral("exact.bin"), randomBytes(65536, 52)));
    QVERIFY(fixture_->prompts.messages.empty());
}

QTEST_MAIN(FirmwareLoadTest)
#include "tst_firmware_load.moc"

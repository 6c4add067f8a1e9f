// "Load File" while the chosen file is being replaced. The handler judges
// and reads the file it opened, so a FIFO put under the name right after the
// flasher's first look at it neither stalls the window nor passes for the
// checked file. name_swap.c makes that moment exact.

#include "firmware_image.h"
#include "label.h"
#include "name_swap.h"
#include "test_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <span>
#include <thread>

using namespace padflash;
using namespace padflash::test;

class LoadRaceTest : public QObject {
    Q_OBJECT
private slots:
    void fifoSwappedInAfterTheFirstLook();
};

void LoadRaceTest::fifoSwappedInAfterTheFirstLook() {
    FormFixture fixture;
    const QDir files(fixture.filesDir.path());
    const QString path = files.filePath(QStringLiteral("firmware.bin"));
    QByteArray image(65536, Qt::Uninitialized);
    for (qsizetype i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 13 + i / 256);
    image[0xF7FC] = 0x02;
    image[0xF7FD] = 0x10;
    image[0xFFF0] = image[0xFFF1] = image[0xFFF2] = 0;
    QVERIFY(writeAll(path, image));
    const QByteArray fifo = QFile::encodeName(files.filePath(QStringLiteral("fifo")));
    QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);

    // Should the handler ever open the FIFO blocking, this writer lets that
    // open return and the read end at once, so the test fails instead of
    // hanging. It reaches the FIFO through a path descriptor, whatever its name.
    const int fifoPath = ::open(fifo.constData(), O_PATH | O_CLOEXEC);
    QVERIFY(fifoPath >= 0);
    const std::string viaProc = "/proc/self/fd/" + std::to_string(fifoPath);
    std::thread writer([&] {
        const int fd = ::open(viaProc.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
    });

    name_swap_arm(QFile::encodeName(path).constData(), fifo.constData());
    fixture.prompts.answers.push_back(path);
    fixture.form->Button1Click(fixture.form->Button1);
    const bool swapped = name_swap_done();

    // Release the writer if nobody opened the FIFO for reading.
    const int reader = ::open(viaProc.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer.join();
    if (reader >= 0) ::close(reader);
    ::close(fifoPath);

    QVERIFY2(swapped, "the FIFO was not put in place during the load");
    QVERIFY(QFileInfo(path).exists() && !QFileInfo(path).isFile());
    QVERIFY2(fixture.prompts.messages.empty(), qPrintable(fixture.prompts.texts().join('|')));
    QCOMPARE(fixture.form->Label7->text(),
             checksumText(imageChecksum(std::span(reinterpret_cast<const std::uint8_t*>(image.constData()), 65536))));
    QCOMPARE(fixture.form->ISPVer->text(), QStringLiteral("2.10"));
    QCOMPARE(readAll(fixture.tempImage()), image);
}

QTEST_MAIN(LoadRaceTest)
#include "tst_load_race.moc"

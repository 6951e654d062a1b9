// SPDX-License-Identifier: MIT
// A report whose log fails under it (rewritten while its chooser is open, or
// more than the memory limit lets it hold) closes alone: every other report
// keeps its rows.
#include "ShellTestKit.h"

#include "source/StringList.h"

#include <QProcess>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <memory>

namespace {

// A log of `lines` GET requests of `values` distinct URLs.
QByteArray LogOf(int lines, int values, const char* prefix) {
    QByteArray log = "#Fields: date time c-ip cs-method cs-uri-stem sc-status\n";
    for (int i = 0; i < lines; ++i) {
        log += "2024-01-01 00:00:00 10.0.0.1 GET /" + QByteArray(prefix) +
               QByteArray::number(i % values) + " 200\n";
    }
    return log;
}

// Writes `bytes` over the file at `path` in place, as copy-and-truncate
// rotation or `cp` does: the same file, truncated and written anew.
bool RewriteInPlace(const QString& path, const QByteArray& bytes) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool ok = ::write(fd, bytes.constData(), static_cast<std::size_t>(bytes.size())) ==
                    static_cast<ssize_t>(bytes.size());
    return ::close(fd) == 0 && ok;
}

// CRC-32 (IEEE), which guards an xz block header.
std::uint32_t Crc32(const char* data, int size) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (int i = 0; i < size; ++i) {
        crc ^= static_cast<unsigned char>(data[i]);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

// An xz file whose block header asks for a 1.5 GiB dictionary, which the
// decoder must have before it decodes a byte.
QByteArray XzAskingForADictionaryOf1_5GiB(const QString& dir) {
    const QString plain = WriteFile(dir + "/small.log", LogOf(3, 3, "x"));
    QProcess xz;
    xz.start("xz", {"-c", "--lzma2=dict=8MiB", plain});
    if (!xz.waitForFinished(60000) || xz.exitCode() != 0) {
        return {};
    }
    QByteArray data = xz.readAllStandardOutput();
    constexpr int kHeader = 12; // the block header follows the stream header
    const int size = (static_cast<unsigned char>(data[kHeader]) + 1) * 4;
    if (data.size() < kHeader + size || data[kHeader + 2] != 0x21) {
        return {};
    }
    data[kHeader + 4] = 37; // (2 | 1) << (37 / 2 + 11) = 1.5 GiB
    const std::uint32_t crc = Crc32(data.constData() + kHeader, size - 4);
    for (int i = 0; i < 4; ++i) {
        data[kHeader + size - 4 + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
    }
    return data;
}

bool UnderSanitizer() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#endif
#endif
    return false;
}

// Lowers this process's address-space limit to what it uses now plus
// `room` until destroyed.
class AddressSpaceLimit {
public:
    explicit AddressSpaceLimit(std::size_t room) {
        ::getrlimit(RLIMIT_AS, &before_);
        const long long used = varnoki::memory::ProcessStatusBytes("VmSize:");
        rlimit lowered = before_;
        lowered.rlim_cur = static_cast<rlim_t>(used) + room;
        set_ = used > 0 && ::setrlimit(RLIMIT_AS, &lowered) == 0;
    }
    ~AddressSpaceLimit() {
        if (set_) {
            ::setrlimit(RLIMIT_AS, &before_);
        }
    }
    AddressSpaceLimit(const AddressSpaceLimit&) = delete;
    AddressSpaceLimit& operator=(const AddressSpaceLimit&) = delete;
    bool Set() const { return set_; }

private:
    rlimit before_{};
    bool set_ = false;
};

} // namespace

class SurvivalTest : public QObject {
    Q_OBJECT

private slots:
    void init() {
        forms_ = std::make_unique<Forms>();
        dir_ = std::make_unique<QTemporaryDir>();
        QVERIFY(dir_->isValid());
        // The report that must survive.
        ModalDriver driver;
        driver.Then(PickField(kSmallLogUriStem));
        survivor_ = MainForm->OpenLogWindow(WriteFile(dir_->filePath("kept.log"), SmallLog()));
        QVERIFY(survivor_);
        QCOMPARE(RowTexts(survivor_), (QStringList{"/a(2)", "/b(1)"}));
    }
    void cleanup() {
        varnoki::TStringList::UseReadLeases(true);
        forms_.reset();
        FlushDeferredDeletes();
        dir_.reset();
    }

    void rewrittenWhileChoosingClosesTheReport_data();
    void rewrittenWhileChoosingClosesTheReport();
    void logBeyondTheMemoryLimitClosesTheReport();

private:
    void CheckSurvivorAlone() {
        FlushDeferredDeletes();
        QVERIFY(survivor_);
        QCOMPARE(MainForm->MDIChildCount(), 1);
        QCOMPARE(RowTexts(survivor_), (QStringList{"/a(2)", "/b(1)"}));
        QCOMPARE(survivor_->StatusText(), QString("cs-uri-stem( total:3)"));
    }

    std::unique_ptr<Forms> forms_;
    std::unique_ptr<QTemporaryDir> dir_;
    QPointer<TMDIChild> survivor_;
};

void SurvivalTest::rewrittenWhileChoosingClosesTheReport_data() {
    QTest::addColumn<bool>("leases");
    QTest::addColumn<int>("newLines");
    // A file the system grants a read lease on is watched by it; one it
    // grants none on, by its size and times.
    QTest::newRow("lease, same size") << true << 200000;
    QTest::newRow("lease, longer") << true << 300000;
    QTest::newRow("no lease, longer") << false << 300000;
}

// The log is rewritten in place between the load and the count: the count
// would see the new bytes at the old lines' places, a tally of neither.
void SurvivalTest::rewrittenWhileChoosingClosesTheReport() {
    QFETCH(bool, leases);
    QFETCH(int, newLines);
    varnoki::TStringList::UseReadLeases(leases);
    const QString name = WriteFile(dir_->filePath("rotated.log"), LogOf(200000, 50, "a"));
    bool rewritten = false;
    ModalDriver driver;
    driver.Then([&](QWidget* dialog) {
        rewritten = RewriteInPlace(name, LogOf(newLines, 7, "b"));
        PickField(kSmallLogUriStem)(dialog);
    });
    QPointer<TMDIChild> child = MainForm->OpenLogWindow(name);
    QCOMPARE(driver.Handled(), 1);
    QVERIFY(rewritten);
    QVERIFY(!child || child->isHidden());
    CheckSurvivorAlone();
    QVERIFY(!child);
}

// A log whose decoder asks for more memory than the limit leaves: that
// report closes as a failed load does, and the program lives on.
void SurvivalTest::logBeyondTheMemoryLimitClosesTheReport() {
    if (UnderSanitizer()) {
        QSKIP("a sanitizer build cannot run under an address-space limit");
    }
    const QByteArray xz = XzAskingForADictionaryOf1_5GiB(dir_->path());
    QVERIFY(!xz.isEmpty());
    const QString name = WriteFile(dir_->filePath("dictionary.log.xz"), xz);
    QPointer<TMDIChild> child;
    {
        AddressSpaceLimit limit(std::size_t{512} << 20);
        QVERIFY(limit.Set());
        ModalDriver driver;
        driver.Then(PickField(kSmallLogUriStem));
        child = MainForm->OpenLogWindow(name);
        QCOMPARE(driver.Handled(), 0); // fails while loading, before the chooser
    }
    QVERIFY(!child || child->isHidden());
    CheckSurvivorAlone();
}

QTEST_MAIN(SurvivalTest)
#include "survival_test.moc"

#include "platform/runtime.h"

#include "platform/blocking_step.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {
std::function<double()>& monotonicClock()
{
    static std::function<double()> clock;
    return clock;
}
}  // namespace

QByteArray ToAnsi(const QString& text)
{
    QByteArray bytes;
    bytes.reserve(text.size());
    for (QChar c : text) bytes.append(c.unicode() <= 0xFF ? char(c.unicode()) : '?');
    return bytes;
}

QString FromAnsi(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes);
}

QString FromAnsi(const char* bytes)
{
    return bytes ? QString::fromLatin1(bytes) : QString();
}

QString ExecutableDirectory()
{
    // The command line runs without an application object.
    if (QCoreApplication::instance()) return QCoreApplication::applicationDirPath();
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath().section('/', 0, -2);
}

double MonotonicSeconds()
{
    if (monotonicClock()) return monotonicClock()();
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void SetMonotonicClock(std::function<double()> clock)
{
    NoteScriptedSeam(Seam::Clock, bool(clock));
    monotonicClock() = std::move(clock);
}

RecordFile::RecordFile(const QString& path, int recordLength) : recordLength_(recordLength)
{
    // O_NOFOLLOW: a link planted in the file's place would make reads and
    // writes land in a file of the link's choosing. O_NONBLOCK: a FIFO or a
    // device there must not hang the open; it is refused just below.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
        ::close(fd);
        return;
    }
    file_.open(fd, QIODevice::ReadWrite, QFileDevice::AutoCloseHandle);
}

bool RecordFile::isOpen() const
{
    return file_.isOpen();
}

bool RecordFile::read(qint64 recordNumber, QByteArray& record)
{
    if (!file_.isOpen() || !file_.seek((recordNumber - 1) * recordLength_)) return false;
    record = file_.read(recordLength_);
    return record.size() == recordLength_;
}

bool RecordFile::write(qint64 recordNumber, const QByteArray& record)
{
    if (!file_.isOpen() || record.size() != recordLength_) return false;
    if (!file_.seek((recordNumber - 1) * recordLength_)) return false;
    return file_.write(record) == recordLength_;
}

}  // namespace platform

/*
 * Turns the bytes of a pending crash report into a CrashReport and prints one as a plain text log.
 * Parsing refuses bytes in stages: total size, magic, protobuf unpacking, version and required
 * parts, then counts and text lengths. Only a record that passes them all is copied into Qt types,
 * and the unpacked record is freed on every way out. Printing works from the copied fields alone
 * and relies on parsing to have put each frame's image index in range or at -1.
 */
#include "platform/crash/CrashReport.h"

#include "platform/crash/CrashRecordFormat.h"

#include "CrashRecord.pb-c.h"

#include <QFileInfo>
#include <QTimeZone>

#include <csignal>
#include <cstring>

namespace {

// An absent protobuf string is null and becomes a null QString. fromUtf8 copies the bytes, so the
// result outlives the unpacked record.
QString str(const char *s)
{
    return s ? QString::fromUtf8(s) : QString();
}

// `width` counts digits without the "0x": 0x1f at the default width gives 0x000000000000001f, and
// width 0 adds no zeros.
QString hex(quint64 value, int width = 16)
{
    return QStringLiteral("0x%1").arg(value, width, 16, QLatin1Char('0'));
}

// Text longer than `width` is kept whole, so a long name pushes the columns after it along instead
// of being cut.
QString padded(const QString &s, int width)
{
    return s.leftJustified(width, QLatin1Char(' '));
}

// A damaged report may hold any 64-bit number of seconds; only those that make a date
// (years 1 to 9999, far inside what milliseconds in 64 bits can hold) give one.
QDateTime timeOf(qint64 seconds, qint32 nanoseconds)
{
    constexpr qint64 kFirst = -62135596800; // 0001-01-01T00:00:00Z
    constexpr qint64 kLast = 253402300799;  // 9999-12-31T23:59:59Z
    if (seconds < kFirst || seconds > kLast || nanoseconds < 0 || nanoseconds >= 1000000000)
        return {};
    // Nanoseconds count forward from the second, also before 1970: -1 s and 500000000 ns give
    // -1000 + 500 = -500 ms. What is left below a millisecond is cut off.
    return QDateTime::fromMSecsSinceEpoch(seconds * 1000 + nanoseconds / 1000000, Qt::UTC);
}

// Absent text passes. The limit is in UTF-8 bytes without the terminator, so exactly
// kMaxTextLength still fits.
bool fits(const char *text)
{
    return !text || std::strlen(text) <= crashrecord::kMaxTextLength;
}

// Needs a record whose crashed_thread is known to be set, as it is read here without a test;
// process and system may be missing. Run it after the count limits, which bound both loops.
bool textsFit(const K7crash__CrashRecord *record)
{
    bool ok = fits(record->incident_id) && fits(record->code_type);
    if (const K7crash__ProcessInfo *p = record->process)
        ok = ok && fits(p->name) && fits(p->path) && fits(p->parent_name) && fits(p->identifier) &&
             fits(p->version);
    if (const K7crash__SystemInfo *s = record->system)
        ok = ok && fits(s->os_name) && fits(s->os_release) && fits(s->os_version) &&
             fits(s->machine);
    const K7crash__ThreadInfo *t = record->crashed_thread;
    ok = ok && fits(t->name);
    for (size_t i = 0; ok && i < t->n_registers; ++i)
        ok = fits(t->registers[i]->name);
    for (size_t i = 0; ok && i < record->n_images; ++i)
        ok = fits(record->images[i]->path);
    return ok;
}

} // namespace

std::optional<CrashReport> CrashReport::fromData(const QByteArray &data, QString *error,
                                                 bool *overLimit)
{
    // Cleared before any test so that a flag left over from an earlier call can't be taken for
    // this one's result. `error` is written on failure only.
    if (overLimit)
        *overLimit = false;
    auto fail = [error](const QString &why) {
        if (error)
            *error = why;
        return std::nullopt;
    };
    auto tooLarge = [&fail, overLimit](const QString &what) {
        if (overLimit)
            *overLimit = true;
        return fail(QStringLiteral("the crash report holds more %1 than a report can").arg(what));
    };
    // Tested before anything is unpacked, so an oversized input costs no allocation. The most that
    // passes is 8 + 524288 = 524296 bytes.
    if (static_cast<std::size_t>(data.size()) > crashrecord::kMaxFileSize)
        return tooLarge(QStringLiteral("bytes"));
    // The length test has to come first, because memcmp reads kMagicSize bytes. The magic alone
    // passes here and is refused further down for want of a signal.
    if (data.size() < static_cast<qsizetype>(crashrecord::kMagicSize) ||
        std::memcmp(data.constData(), crashrecord::kMagic, crashrecord::kMagicSize) != 0)
        return fail(QStringLiteral("not a crash report of this program"));

    const auto *bytes = reinterpret_cast<const uint8_t *>(data.constData());
    // The record and all it points to belong to this function. The null allocator selects the
    // library's default, and the same null must be given when freeing.
    K7crash__CrashRecord *record = k7crash__crash_record__unpack(
        nullptr, static_cast<size_t>(data.size()) - crashrecord::kMagicSize,
        bytes + crashrecord::kMagicSize);
    if (!record)
        return fail(QStringLiteral("the crash report is damaged"));
    // Submessages missing from the input are null after unpacking. Past this test signal and
    // crashed_thread can be read freely, and the signal number is positive, which text() needs to
    // print anything.
    if (record->format_version != crashrecord::kFormatVersion || !record->signal ||
        !record->crashed_thread || record->signal->number <= 0) {
        k7crash__crash_record__free_unpacked(record, nullptr);
        return fail(QStringLiteral("the crash report is of an unknown version"));
    }

    const K7crash__ThreadInfo *t = record->crashed_thread;
    // Names the first limit exceeded; 256 frames pass and 257 don't. The counts are tested before
    // the text, so textsFit() walks at most 32 registers and 1024 images. The names are literals
    // and stay valid once the record is freed.
    const char *overflowing = nullptr;
    if (t->n_frames > crashrecord::kMaxFrames)
        overflowing = "frames";
    else if (record->n_images > crashrecord::kMaxImages)
        overflowing = "binary images";
    else if (t->n_registers > crashrecord::kMaxRegisters)
        overflowing = "registers";
    else if (!textsFit(record))
        overflowing = "text";
    if (overflowing) {
        k7crash__crash_record__free_unpacked(record, nullptr);
        return tooLarge(QString::fromLatin1(overflowing));
    }

    CrashReport r;
    r.incidentId = str(record->incident_id);
    // Without a time the field stays invalid and text() prints "unknown"; missing nanoseconds
    // alone count as 0.
    if (record->has_time_sec)
        r.time = timeOf(record->time_sec, record->has_time_nsec ? record->time_nsec : 0);
    r.codeType = str(record->code_type);
    // A report without process details is still accepted: the fields keep their defaults, empty
    // text and process id 0.
    if (const K7crash__ProcessInfo *p = record->process) {
        r.processName = str(p->name);
        r.processPath = str(p->path);
        r.processId = p->has_pid ? p->pid : 0;
        r.parentProcessId = p->has_parent_pid ? p->parent_pid : 0;
        r.parentProcessName = str(p->parent_name);
        r.identifier = str(p->identifier);
        r.version = str(p->version);
    }
    if (const K7crash__SystemInfo *s = record->system) {
        r.osName = str(s->os_name);
        r.osRelease = str(s->os_release);
        r.osVersion = str(s->os_version);
        r.machine = str(s->machine);
    }
    const K7crash__SignalInfo *sig = record->signal;
    r.signal = sig->number;
    r.signalCode = sig->has_code ? sig->code : 0;
    // Kept optional because 0 is a real fault address, that of a null pointer access, and must
    // stay distinct from no address at all.
    if (sig->has_address)
        r.faultAddress = sig->address;
    if (sig->has_sender_pid)
        r.senderProcessId = sig->sender_pid;

    r.threadId = t->thread_id;
    r.threadName = str(t->name);
    // Images are copied in order with none skipped, since frames refer to them by position. They
    // must be in place before the frames, whose indexes are checked against this list.
    for (size_t i = 0; i < record->n_images; ++i)
        r.images.append({record->images[i]->load_address, record->images[i]->size,
                         str(record->images[i]->path)});
    for (size_t i = 0; i < t->n_frames; ++i) {
        int index = t->frames[i]->image_index;
        // text() indexes the image list with any value that isn't negative, so one out of range is
        // turned into -1 here. With 3 images, 0 to 2 are kept, while 3 or -5 becomes -1; the frame
        // keeps its address either way.
        if (index < -1 || index >= r.images.size())
            index = -1;
        r.frames.append({t->frames[i]->address, index});
    }
    for (size_t i = 0; i < t->n_registers; ++i)
        r.registers.append({str(t->registers[i]->name), t->registers[i]->value});

    // Nothing may read `record`, `t` or `sig` after this; the report holds its own copies.
    k7crash__crash_record__free_unpacked(record, nullptr);
    return r;
}

QString CrashReport::signalName(int signal)
{
    switch (signal) {
    case SIGSEGV:
        return QStringLiteral("SIGSEGV");
    case SIGBUS:
        return QStringLiteral("SIGBUS");
    case SIGILL:
        return QStringLiteral("SIGILL");
    case SIGFPE:
        return QStringLiteral("SIGFPE");
    case SIGABRT:
        return QStringLiteral("SIGABRT");
    case SIGTRAP:
        return QStringLiteral("SIGTRAP");
    default:
        return QStringLiteral("SIG%1").arg(signal);
    }
}

QString CrashReport::signalCodeName(int signal, int code)
{
    struct Name {
        int signal;
        int code;
        const char *name;
    };
    // Codes are only unique within a signal: 1 is SEGV_MAPERR for SIGSEGV but BUS_ADRALN for
    // SIGBUS. An entry therefore has to match on both numbers, unless its signal is 0.
    static const Name names[] = {
        {0, SI_USER, "SI_USER"},
        {0, SI_KERNEL, "SI_KERNEL"},
        {0, SI_QUEUE, "SI_QUEUE"},
        {0, SI_TKILL, "SI_TKILL"},
        {SIGSEGV, SEGV_MAPERR, "SEGV_MAPERR"},
        {SIGSEGV, SEGV_ACCERR, "SEGV_ACCERR"},
        {SIGBUS, BUS_ADRALN, "BUS_ADRALN"},
        {SIGBUS, BUS_ADRERR, "BUS_ADRERR"},
        {SIGBUS, BUS_OBJERR, "BUS_OBJERR"},
        {SIGILL, ILL_ILLOPC, "ILL_ILLOPC"},
        {SIGILL, ILL_ILLOPN, "ILL_ILLOPN"},
        {SIGILL, ILL_ILLADR, "ILL_ILLADR"},
        {SIGILL, ILL_ILLTRP, "ILL_ILLTRP"},
        {SIGILL, ILL_PRVOPC, "ILL_PRVOPC"},
        {SIGILL, ILL_PRVREG, "ILL_PRVREG"},
        {SIGILL, ILL_COPROC, "ILL_COPROC"},
        {SIGILL, ILL_BADSTK, "ILL_BADSTK"},
        {SIGFPE, FPE_INTDIV, "FPE_INTDIV"},
        {SIGFPE, FPE_INTOVF, "FPE_INTOVF"},
        {SIGFPE, FPE_FLTDIV, "FPE_FLTDIV"},
        {SIGFPE, FPE_FLTOVF, "FPE_FLTOVF"},
        {SIGFPE, FPE_FLTUND, "FPE_FLTUND"},
        {SIGFPE, FPE_FLTRES, "FPE_FLTRES"},
        {SIGFPE, FPE_FLTINV, "FPE_FLTINV"},
        {SIGFPE, FPE_FLTSUB, "FPE_FLTSUB"},
        {SIGTRAP, TRAP_BRKPT, "TRAP_BRKPT"},
        {SIGTRAP, TRAP_TRACE, "TRAP_TRACE"},
    };
    for (const Name &n : names) {
        // Entries without a signal are the sender codes, the same for every signal.
        if (n.code == code && (n.signal == 0 || n.signal == signal))
            return QString::fromLatin1(n.name);
    }
    return QString::number(code);
}

QString CrashReport::text() const
{
    if (signal <= 0)
        return {};
    QString out;
    auto line = [&out](const QString &s) {
        out += s;
        out += QLatin1Char('\n');
    };
    auto field = [&line](const char *label, const QString &value) {
        // The column is 21 wide because the longest label, "Incident Identifier:", takes 20 and so
        // keeps one space before its value.
        line(padded(QString::fromLatin1(label) + QLatin1Char(':'), 21) + value);
    };

    field("Incident Identifier", incidentId);
    field("Process", QStringLiteral("%1 [%2]").arg(processName).arg(processId));
    field("Path", processPath);
    field("Identifier", identifier);
    field("Version", version);
    field("Code Type", codeType);
    field("Parent Process", QStringLiteral("%1 [%2]").arg(parentProcessName).arg(parentProcessId));
    line(QString());
    const QDateTime local = time.toLocalTime();
    const int offset = local.offsetFromUtc();
    // The sign comes from the whole offset, not from the hours, so that -1800 s gives "-0030". An
    // offset of -12600 s gives 3 hours and 1800 / 60 = 30 minutes, "-0330".
    const QString zone = QStringLiteral("%1%2%3")
                             .arg(offset < 0 ? QLatin1Char('-') : QLatin1Char('+'))
                             .arg(qAbs(offset) / 3600, 2, 10, QLatin1Char('0'))
                             .arg(qAbs(offset) % 3600 / 60, 2, 10, QLatin1Char('0'));
    field("Date/Time", time.isValid()
                           ? local.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz ")) + zone
                           : QStringLiteral("unknown"));
    field("OS Version", QStringLiteral("%1 %2 (%3)").arg(osName, osRelease, osVersion));
    field("Report Version", QStringLiteral("1"));
    line(QString());

    line(QStringLiteral("Exception Type:  %1").arg(signalName(signal)));
    QString codes = signalCodeName(signal, signalCode);
    // Tests whether an address was recorded, not whether it is nonzero, so a fault at address 0 is
    // printed too.
    if (faultAddress)
        codes += QStringLiteral(" at ") + hex(*faultAddress);
    if (senderProcessId)
        codes += QStringLiteral(" from process %1").arg(*senderProcessId);
    line(QStringLiteral("Exception Codes: %1").arg(codes));
    // A report holds the crashed thread alone, so its number is fixed at 0; the system's thread id
    // follows in the heading of the frames.
    line(QStringLiteral("Crashed Thread:  0"));
    line(QString());

    line(threadName.isEmpty() ? QStringLiteral("Thread 0 Crashed (thread id %1):").arg(threadId)
                              : QStringLiteral("Thread 0 Crashed (thread id %1, name: %2):")
                                    .arg(threadId)
                                    .arg(threadName));
    for (int i = 0; i < frames.size(); ++i) {
        const Frame &f = frames[i];
        const QString number = padded(QString::number(i), 4);
        if (f.imageIndex < 0) {
            line(number + padded(QStringLiteral("???"), 32) + hex(f.address));
        } else {
            const Image &image = images[f.imageIndex];
            // The base is printed in hex and the offset in decimal: 0x401234 in an image loaded at
            // 0x400000 ends in "0x400000 + 4660". The offset stays the same wherever the image
            // gets loaded, so it can be matched to the binary later.
            line(number + padded(QFileInfo(image.path).fileName(), 32) + hex(f.address) +
                 QStringLiteral(" 0x%1 + %2")
                     .arg(image.loadAddress, 0, 16)
                     .arg(f.address - image.loadAddress));
        }
    }
    line(QString());

    if (!registers.isEmpty()) {
        line(QStringLiteral("Thread 0 crashed with %1 Thread State:").arg(codeType));
        QString row;
        for (int i = 0; i < registers.size(); ++i) {
            row +=
                QStringLiteral("%1: %2  ").arg(registers[i].name, 6).arg(hex(registers[i].value));
            // A row ends after four registers or at the last one, so 10 registers print as rows of
            // 4, 4 and 2. Without the second condition a short last row would be lost.
            if (i % 4 == 3 || i == registers.size() - 1) {
                line(row.trimmed().prepend(QStringLiteral("  ")));
                row.clear();
            }
        }
        line(QString());
    }

    line(QStringLiteral("Binary Images:"));
    for (const Image &image : images) {
        // The end address is inclusive: an image at 0x400000 of size 0x1000 ends at 0x400fff.
        // Width 18 holds "0x" and the 16 digits of the largest address, and the shorter ones are
        // aligned to the right.
        line(QStringLiteral("%1 - %2 %3 %4  %5")
                 .arg(hex(image.loadAddress, 0), 18)
                 .arg(hex(image.loadAddress + image.size - 1, 0), 18)
                 .arg(QFileInfo(image.path).fileName(), machine, image.path));
    }
    return out;
}

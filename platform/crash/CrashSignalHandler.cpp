#include "platform/crash/CrashSignalHandler.h"

#include "platform/crash/CrashRecordFormat.h"
#include "platform/crash/ThreadSignalStack.h"

#include "CrashRecord.pb-c.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
constexpr size_t kMaxFrames = crashrecord::kMaxFrames;
constexpr size_t kMaxImages = crashrecord::kMaxImages;
constexpr size_t kMaxRegisters = crashrecord::kMaxRegisters;
constexpr size_t kMapsCapacity = 1u << 20;
constexpr size_t kPackCapacity = crashrecord::kMaxPackedSize;

#if defined(__x86_64__)
constexpr const char *kCodeType = "X86-64";
#elif defined(__aarch64__)
constexpr const char *kCodeType = "ARM-64";
#else
constexpr const char *kCodeType = "unknown";
#endif

// Strings of one install, kept alive for as long as a handler may read them.
struct TargetStrings {
    int directory = -1;
    std::string processName, processPath, parentName, identifier, version, incidentId, osName,
        osRelease, osVersion, machine;
};

// Everything the handler writes into is allocated here before any crash.
struct HandlerMemory {
    void *addresses[kMaxFrames + 1];
    K7crash__Frame frames[kMaxFrames];
    K7crash__Frame *framePointers[kMaxFrames];
    K7crash__Register registers[kMaxRegisters];
    K7crash__Register *registerPointers[kMaxRegisters];
    K7crash__BinaryImage images[kMaxImages];
    K7crash__BinaryImage *imagePointers[kMaxImages];
    bool imageExecutable[kMaxImages];
    K7crash__CrashRecord record;
    K7crash__ProcessInfo process;
    K7crash__SystemInfo system;
    K7crash__SignalInfo signal;
    K7crash__ThreadInfo thread;
    char threadName[32];
    char maps[kMapsCapacity];
    uint8_t pack[kPackCapacity];
};

HandlerMemory *g_memory = nullptr;
std::atomic<const TargetStrings *> g_target{nullptr};
std::atomic<pid_t> g_handlingThread{0};

char *text(const std::string &s)
{
    return const_cast<char *>(s.c_str());
}

pid_t currentThreadId()
{
    return static_cast<pid_t>(syscall(SYS_gettid));
}

bool writeAll(int fd, const void *data, size_t size)
{
    auto *p = static_cast<const uint8_t *>(data);
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// --- the report file, made without following or reusing a name -----------------------

constexpr unsigned kTemporaryAttempts = 16;
constexpr size_t kNameCapacity = 96;

// Appends the decimal digits of `value` at `out`; gives the end.
char *appendNumber(char *out, unsigned long value)
{
    char digits[24];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0)
        *out++ = digits[--n];
    return out;
}

char *appendText(char *out, const char *text)
{
    while (*text)
        *out++ = *text++;
    return out;
}

// The n-th name a temporary of this crash may take: ".pending.k7crash.tmp.<pid>.<ns>", then
// with ".1", ".2"... appended. The process and the time make it one no other crash used, so
// names left behind by earlier crashes never stand in the way.
void temporaryName(unsigned long stamp, unsigned n, char (&name)[kNameCapacity])
{
    char *end = appendText(name, crashrecord::kTemporaryName);
    *end++ = '.';
    end = appendNumber(end, static_cast<unsigned long>(getpid()));
    *end++ = '.';
    end = appendNumber(end, stamp);
    if (n > 0) {
        *end++ = '.';
        end = appendNumber(end, n);
    }
    *end = '\0';
}

bool writeRecord(int fd, const uint8_t *pack, size_t size)
{
    return writeAll(fd, crashrecord::kMagic, crashrecord::kMagicSize) && writeAll(fd, pack, size) &&
           fsync(fd) == 0;
}

// Writes the record into a new file of the folder and gives it a name no file had: an
// unnamed file is linked in once complete, and where the file system has none, the name is
// created exclusively without following a link. Either way a planted name only makes it
// take the next one. Gives true with the name in `name`.
bool writeNewFile(int directory, const uint8_t *pack, size_t size, char (&name)[kNameCapacity])
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const unsigned long stamp = static_cast<unsigned long>(now.tv_sec) * 1000000000ul +
                                static_cast<unsigned long>(now.tv_nsec);
    int fd = openat(directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
        char procPath[kNameCapacity];
        *appendNumber(appendText(procPath, "/proc/self/fd/"), static_cast<unsigned long>(fd)) =
            '\0';
        bool linked = false;
        if (writeRecord(fd, pack, size)) {
            for (unsigned n = 0; n < kTemporaryAttempts && !linked; ++n) {
                temporaryName(stamp, n, name);
                linked = linkat(AT_FDCWD, procPath, directory, name, AT_SYMLINK_FOLLOW) == 0;
                if (!linked && errno != EEXIST)
                    break;
            }
        }
        close(fd);
        if (linked)
            return true;
        // No /proc to link through, or no room: a named file may still be made.
    }
    for (unsigned n = 0; n < kTemporaryAttempts; ++n) {
        temporaryName(stamp, n, name);
        fd = openat(directory, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return false;
        }
        const bool written = writeRecord(fd, pack, size);
        close(fd);
        if (!written)
            unlinkat(directory, name, 0);
        return written;
    }
    return false;
}

// --- /proc/self/maps, parsed without allocating ---------------------------------------

bool parseHex(const char *&p, const char *end, uint64_t &value)
{
    value = 0;
    const char *start = p;
    while (p < end) {
        const char c = *p;
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            break;
        value = value * 16 + static_cast<uint64_t>(digit);
        ++p;
    }
    return p != start;
}

void skipField(const char *&p, const char *end)
{
    while (p < end && *p != ' ')
        ++p;
    while (p < end && *p == ' ')
        ++p;
}

size_t readMappings(HandlerMemory &m)
{
    const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    size_t used = 0;
    while (used < kMapsCapacity - 1) {
        const ssize_t n = read(fd, m.maps + used, kMapsCapacity - 1 - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        used += static_cast<size_t>(n);
    }
    close(fd);
    m.maps[used] = '\0';

    size_t count = 0;
    char *line = m.maps;
    char *const bufferEnd = m.maps + used;
    while (line < bufferEnd && count < kMaxImages) {
        char *lineEnd = line;
        while (lineEnd < bufferEnd && *lineEnd != '\n')
            ++lineEnd;
        if (lineEnd == bufferEnd) // a cut-off last line is left out
            break;
        *lineEnd = '\0';

        const char *p = line;
        uint64_t start = 0, end = 0, offset = 0;
        bool executable = false;
        bool ok =
            parseHex(p, lineEnd, start) && p < lineEnd && *p++ == '-' && parseHex(p, lineEnd, end);
        if (ok) {
            while (p < lineEnd && *p == ' ')
                ++p;
            executable = lineEnd - p > 2 && p[2] == 'x';
            skipField(p, lineEnd); // permissions
            ok = parseHex(p, lineEnd, offset);
            skipField(p, lineEnd); // rest of offset
            skipField(p, lineEnd); // device
            skipField(p, lineEnd); // inode
        }
        const char *path = p;
        const bool named = ok && (*path == '/' || std::strcmp(path, "[vdso]") == 0);
        if (named) {
            K7crash__BinaryImage *found = nullptr;
            for (size_t i = count; i-- > 0;) {
                if (std::strcmp(m.images[i].path, path) == 0) {
                    found = &m.images[i];
                    break;
                }
            }
            if (found && offset != 0) {
                const uint64_t top = found->load_address + found->size;
                if (end > top)
                    found->size = end - found->load_address;
                m.imageExecutable[found - m.images] |= executable;
            } else {
                m.imageExecutable[count] = executable;
                K7crash__BinaryImage &image = m.images[count];
                k7crash__binary_image__init(&image);
                image.load_address = start - offset;
                image.size = end - image.load_address;
                image.path = const_cast<char *>(path);
                m.imagePointers[count] = &image;
                ++count;
            }
        }
        line = lineEnd + 1;
    }
    // Only files with code are binary images; data files mapped by the process are not.
    size_t kept = 0;
    for (size_t i = 0; i < count; ++i) {
        if (!m.imageExecutable[i])
            continue;
        m.images[kept] = m.images[i];
        m.imagePointers[kept] = &m.images[kept];
        ++kept;
    }
    return kept;
}

int imageIndexFor(const HandlerMemory &m, size_t imageCount, uint64_t address)
{
    for (size_t i = 0; i < imageCount; ++i) {
        const K7crash__BinaryImage &image = m.images[i];
        if (address >= image.load_address && address - image.load_address < image.size)
            return static_cast<int>(i);
    }
    return -1;
}

// --- registers ----------------------------------------------------------------------

size_t readRegisters(HandlerMemory &m, const void *context, uint64_t &pc)
{
    pc = 0;
    if (!context)
        return 0;
    const auto *uc = static_cast<const ucontext_t *>(context);
    size_t n = 0;
    auto add = [&](const char *name, uint64_t value) {
        if (n >= kMaxRegisters)
            return;
        k7crash__register__init(&m.registers[n]);
        m.registers[n].name = const_cast<char *>(name);
        m.registers[n].value = value;
        m.registerPointers[n] = &m.registers[n];
        ++n;
    };
#if defined(__x86_64__)
    const greg_t *g = uc->uc_mcontext.gregs;
    static const struct {
        const char *name;
        int index;
    } names[] = {{"rax", REG_RAX}, {"rbx", REG_RBX},    {"rcx", REG_RCX}, {"rdx", REG_RDX},
                 {"rdi", REG_RDI}, {"rsi", REG_RSI},    {"rbp", REG_RBP}, {"rsp", REG_RSP},
                 {"r8", REG_R8},   {"r9", REG_R9},      {"r10", REG_R10}, {"r11", REG_R11},
                 {"r12", REG_R12}, {"r13", REG_R13},    {"r14", REG_R14}, {"r15", REG_R15},
                 {"rip", REG_RIP}, {"rflags", REG_EFL}, {"err", REG_ERR}, {"trapno", REG_TRAPNO}};
    for (const auto &r : names)
        add(r.name, static_cast<uint64_t>(g[r.index]));
    pc = static_cast<uint64_t>(g[REG_RIP]);
#elif defined(__aarch64__)
    static const char *const names[] = {"x0",  "x1",  "x2",  "x3",  "x4",  "x5",  "x6",  "x7",
                                        "x8",  "x9",  "x10", "x11", "x12", "x13", "x14", "x15",
                                        "x16", "x17", "x18", "x19", "x20", "x21", "x22", "x23",
                                        "x24", "x25", "x26", "x27", "x28", "fp",  "lr"};
    for (int i = 0; i < 31; ++i)
        add(names[i], uc->uc_mcontext.regs[i]);
    add("sp", uc->uc_mcontext.sp);
    pc = uc->uc_mcontext.pc;
#endif
    return n;
}

// --- the handler -------------------------------------------------------------------

void writeReport(int number, const siginfo_t *info, void *context)
{
    HandlerMemory &m = *g_memory;
    const TargetStrings *target = g_target.load(std::memory_order_acquire);
    if (!target)
        return;

    k7crash__crash_record__init(&m.record);
    k7crash__process_info__init(&m.process);
    k7crash__system_info__init(&m.system);
    k7crash__signal_info__init(&m.signal);
    k7crash__thread_info__init(&m.thread);

    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    m.record.format_version = crashrecord::kFormatVersion;
    m.record.incident_id = text(target->incidentId);
    m.record.has_time_sec = m.record.has_time_nsec = true;
    m.record.time_sec = now.tv_sec;
    m.record.time_nsec = static_cast<int32_t>(now.tv_nsec);
    m.record.code_type = const_cast<char *>(kCodeType);

    m.process.name = text(target->processName);
    m.process.path = text(target->processPath);
    m.process.has_pid = m.process.has_parent_pid = true;
    m.process.pid = getpid();
    m.process.parent_pid = getppid();
    m.process.parent_name = text(target->parentName);
    m.process.identifier = text(target->identifier);
    m.process.version = text(target->version);
    m.record.process = &m.process;

    m.system.os_name = text(target->osName);
    m.system.os_release = text(target->osRelease);
    m.system.os_version = text(target->osVersion);
    m.system.machine = text(target->machine);
    m.record.system = &m.system;

    m.signal.number = number;
    if (info) {
        m.signal.has_code = true;
        m.signal.code = info->si_code;
        if (info->si_code > 0 && (number == SIGSEGV || number == SIGBUS || number == SIGILL ||
                                  number == SIGFPE || number == SIGTRAP)) {
            m.signal.has_address = true;
            m.signal.address = reinterpret_cast<uint64_t>(info->si_addr);
        } else if (info->si_code <= 0) {
            m.signal.has_sender_pid = true;
            m.signal.sender_pid = info->si_pid;
        }
    }
    m.record.signal = &m.signal;

    uint64_t pc = 0;
    m.thread.n_registers = readRegisters(m, context, pc);
    m.thread.registers = m.registerPointers;
    m.thread.thread_id = currentThreadId();
    m.threadName[0] = '\0';
    prctl(PR_GET_NAME, m.threadName, 0, 0, 0);
    m.threadName[sizeof m.threadName - 1] = '\0';
    m.thread.name = m.threadName;

    // The unwinder runs through the signal frame into the interrupted code; frames up to
    // the interrupted instruction belong to this handler and are dropped.
    const int depth = backtrace(m.addresses, static_cast<int>(kMaxFrames));
    int first = 0;
    if (pc != 0) {
        first = -1;
        for (int i = 0; i < depth; ++i) {
            if (reinterpret_cast<uint64_t>(m.addresses[i]) == pc) {
                first = i;
                break;
            }
        }
    }
    size_t frameCount = 0;
    if (first < 0 && pc != 0) { // the interrupted instruction alone, then what we have
        m.frames[frameCount].address = pc;
        ++frameCount;
        first = 0;
    }
    for (int i = first; i < depth && frameCount < kMaxFrames; ++i)
        m.frames[frameCount++].address = reinterpret_cast<uint64_t>(m.addresses[i]);

    const size_t imageCount = readMappings(m);
    for (size_t i = 0; i < frameCount; ++i) {
        const uint64_t address = m.frames[i].address;
        k7crash__frame__init(&m.frames[i]);
        m.frames[i].address = address;
        m.frames[i].has_image_index = true;
        m.frames[i].image_index = imageIndexFor(m, imageCount, address);
        m.framePointers[i] = &m.frames[i];
    }
    m.thread.n_frames = frameCount;
    m.thread.frames = m.framePointers;
    m.record.crashed_thread = &m.thread;
    m.record.n_images = imageCount;
    m.record.images = m.imagePointers;

    // Leave out images (from the end) rather than the whole report when it does not fit.
    size_t size = k7crash__crash_record__get_packed_size(&m.record);
    while (size > kPackCapacity && m.record.n_images > 0) {
        m.record.n_images = m.record.n_images > 16 ? m.record.n_images - 16 : 0;
        for (size_t i = 0; i < frameCount; ++i)
            if (m.frames[i].image_index >= static_cast<int>(m.record.n_images))
                m.frames[i].image_index = -1;
        size = k7crash__crash_record__get_packed_size(&m.record);
    }
    if (size > kPackCapacity)
        return;
    size = k7crash__crash_record__pack(&m.record, m.pack);

    char name[kNameCapacity];
    if (!writeNewFile(target->directory, m.pack, size, name))
        return;
    // A name at the report's place, a link or not, is replaced, never followed.
    if (renameat(target->directory, name, target->directory, crashrecord::kPendingName) != 0) {
        unlinkat(target->directory, name, 0);
        return;
    }
    fsync(target->directory);
}

void restoreDefaultAndRaise(int number)
{
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    // Other crash signals that were sent while the report was written are dropped, so the
    // process ends by the signal the report names. A fault is never ignored: the kernel
    // takes the default action for it all the same.
    action.sa_handler = SIG_IGN;
    for (int other : kSignals)
        if (other != number)
            sigaction(other, &action, nullptr);
    action.sa_handler = SIG_DFL;
    sigaction(number, &action, nullptr);
    // Blocked while this handler runs; delivered with the default action once it returns.
    syscall(SYS_tgkill, getpid(), currentThreadId(), number);
}

void handleCrash(int number, siginfo_t *info, void *context)
{
    const int savedErrno = errno;
    const pid_t self = currentThreadId();
    pid_t expected = 0;
    if (!g_handlingThread.compare_exchange_strong(expected, self)) {
        if (expected != self) {
            // Another thread is writing the report and will end the process.
            for (;;)
                pause();
        }
        // This thread wrote the report already; it ends the process now.
        restoreDefaultAndRaise(number);
        return;
    }
    writeReport(number, info, context);
    restoreDefaultAndRaise(number);
    errno = savedErrno;
}

} // namespace

bool CrashSignalHandler::install(const Target &target, QString *error)
{
    static std::mutex mutex;
    // Every target ever installed stays alive: a handler running on another thread may
    // still read the previous one.
    static std::vector<std::unique_ptr<TargetStrings>> targets;
    const std::lock_guard lock(mutex);

    if (!g_memory) {
        g_memory = new HandlerMemory;
        // backtrace loads the unwinder on first use; do that now, not inside a handler.
        void *warmUp[4];
        backtrace(warmUp, 4);
    }

    // The handler needs the folder for as long as this target may be read: it keeps a
    // descriptor of its own, shared with the previous target when both name one folder.
    int directory = -1;
    const TargetStrings *previous = g_target.load(std::memory_order_relaxed);
    struct stat now {};
    struct stat before {};
    if (previous && fstat(target.directoryFd, &now) == 0 &&
        fstat(previous->directory, &before) == 0 && now.st_dev == before.st_dev &&
        now.st_ino == before.st_ino) {
        directory = previous->directory;
    } else {
        directory = fcntl(target.directoryFd, F_DUPFD_CLOEXEC, 0);
        if (directory < 0) {
            if (error)
                *error = QStringLiteral("storage folder: %1")
                             .arg(QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
    }
    auto strings = std::make_unique<TargetStrings>(
        TargetStrings{directory, target.processName.toStdString(), target.processPath.toStdString(),
                      target.parentProcessName.toStdString(), target.identifier.toStdString(),
                      target.version.toStdString(), target.incidentId.toStdString(),
                      target.osName.toStdString(), target.osRelease.toStdString(),
                      target.osVersion.toStdString(), target.machine.toStdString()});
    g_target.store(strings.get(), std::memory_order_release);
    targets.push_back(std::move(strings));

    if (!ThreadSignalStack::install(error))
        return false;

    for (int number : kSignals) {
        struct sigaction current {};
        sigaction(number, nullptr, &current);
        if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == handleCrash)
            continue; // already ours: installing again would change nothing
        struct sigaction action {};
        action.sa_sigaction = handleCrash;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        // Another crash signal sent while the report is written (a kill of SIGABRT beside a
        // SIGSEGV) waits until it is done, instead of cutting it short as a fault inside the
        // handler would. A fault of the handler itself is still fatal: the kernel ends a
        // thread whose fault signal is blocked.
        sigemptyset(&action.sa_mask);
        for (int other : kSignals)
            sigaddset(&action.sa_mask, other);
        if (sigaction(number, &action, nullptr) != 0) {
            if (error)
                *error = QStringLiteral("sigaction(%1): %2")
                             .arg(number)
                             .arg(QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
    }
    return true;
}

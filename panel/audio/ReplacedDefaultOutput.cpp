/*
 * Remembers which default output the desktop had before the virtual device replaced it, and puts a
 * real output back. makeDefault queues takeNow, which stores the server's state in memory and in a
 * JSON record before switching. giveBackLater and giveBack queue giveBackNow, which gets those
 * values through kept(), makes a series of choices on the server and calls forget() once they have
 * gone through. Memory takes precedence over the record, which serves a process that has not
 * stored anything itself. The mutex covers the stored value and the report flags, and is not held
 * during server calls.
 */
#include "panel/audio/ReplacedDefaultOutput.h"

#include "platform/foundation/BaseDirectories.h"
#include "platform/foundation/Console.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kConfiguredKey = QStringLiteral("configured");
const QString kEffectiveKey = QStringLiteral("effective");
const QString kOursKey = QStringLiteral("ours");
const QString kFormerKey = QStringLiteral("choice"); // the user's choice, as earlier runs kept it

// The session manager keeps 16 earlier choices; one place stays for the last choice.
constexpr int kMostOutputsChosen = 15;

// Reads errno as it is now, so call it straight after the failed call, before another one can
// change it.
QString errnoText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

QString shown(const QString &choice)
{
    return choice.isEmpty() ? QStringLiteral("none") : QStringLiteral("\"%1\"").arg(choice);
}

} // namespace

QString ReplacedDefaultOutput::defaultPath()
{
    return baseDirectories::stateHome() + QStringLiteral("/k7/replaced-default-output.json");
}

std::shared_ptr<ReplacedDefaultOutput> ReplacedDefaultOutput::shared()
{
    // Owned by a shared_ptr because the queuing methods call shared_from_this(), which throws on
    // an object that no shared_ptr owns.
    static const std::shared_ptr<ReplacedDefaultOutput> one =
        std::make_shared<ReplacedDefaultOutput>();
    return one;
}

ReplacedDefaultOutput::ReplacedDefaultOutput(QString path) : m_path(std::move(path)) {}

QString ReplacedDefaultOutput::path() const
{
    return m_path.isEmpty() ? defaultPath() : m_path;
}

void ReplacedDefaultOutput::makeDefault(const std::shared_ptr<AudioSystem> &system,
                                        AudioObjectID device)
{
    const std::optional<QString> ours = system->defaultOutputChoiceNaming(device);
    if (!ours)
        return;
    // The queued step holds this object strongly but the audio system weakly, so waiting work does
    // not keep the system alive; if it is gone by then, the step does nothing.
    std::weak_ptr<AudioSystem> weak = system;
    system->postDefaultOutputWork([self = shared_from_this(), weak, ours = *ours] {
        if (const std::shared_ptr<AudioSystem> s = weak.lock())
            self->takeNow(*s, ours);
    });
}

void ReplacedDefaultOutput::giveBackLater(const std::shared_ptr<AudioSystem> &system)
{
    std::weak_ptr<AudioSystem> weak = system;
    // Off the end nothing waits for this, so a server slow to answer (a busy start, a session
    // manager just restarted) gets a few more tries before the record waits for the next run.
    system->postDefaultOutputWork([self = shared_from_this(), weak] {
        constexpr int kTries = 3;
        for (int i = 0; i < kTries; ++i) {
            // Locked anew for each try, so a system that goes away between tries ends the loop.
            // giveBackNow also returns true when nothing is kept, which ends it at the first try.
            const std::shared_ptr<AudioSystem> s = weak.lock();
            if (!s || self->giveBackNow(*s))
                return;
        }
    });
}

void ReplacedDefaultOutput::giveBack(const std::shared_ptr<AudioSystem> &system)
{
    // With nothing in memory and no usable record, the end returns here without waiting for the
    // worker.
    if (!kept())
        return;
    // No step begins after this, and a step waits for the server 2 s at most.
    constexpr int kStepMs = 2000;
    // 6000 - 2000 puts the deadline 4 s after this call: a choice begun at 3.9 s and taking the
    // full 2 s ends at 5.9 s, still inside the 6 s wait below.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kEndWaitMs - kStepMs);
    // Shared with the queued step, because the wait below may give up first and the worker must
    // still have a live promise to set.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::weak_ptr<AudioSystem> weak = system;
    system->postDefaultOutputWork([self = shared_from_this(), weak, done, deadline] {
        if (const std::shared_ptr<AudioSystem> s = weak.lock()) {
            // The end's read must be the server's state, even if our copy stopped following
            // it (a session manager stopped and continued meanwhile).
            s->refreshDefaultOutputState();
            self->giveBackNow(*s, deadline);
        }
        // Set even when the system is gone or the give-back failed, so the waiting thread is
        // released as soon as the step is over.
        done->set_value();
    });
    if (finished.wait_for(std::chrono::milliseconds(kEndWaitMs)) != std::future_status::ready)
        console::log(QStringLiteral("the audio server did not finish within %1 s: the default "
                                    "output is given back at the next start")
                         .arg(kEndWaitMs / 1000));
}

OSStatus ReplacedDefaultOutput::takeNow(AudioSystem &system, const QString &ours)
{
    const std::optional<AudioSystem::DefaultOutputState> state = system.defaultOutputState();
    if (!state) {
        console::log(QStringLiteral("the audio server does not answer: the virtual device is "
                                    "not made the default output"));
        return kAudioHardwareNotRunningError;
    }
    // Already ours (an earlier run never reached its end): what it kept stays.
    const std::optional<Replaced> earlier = kept();
    // Takes a new snapshot unless the virtual device is already the choice and something is kept.
    // With A kept and the virtual device configured, A stays; if the user has since chosen B, B
    // replaces A.
    if (state->configured != ours || !earlier) {
        Replaced replaced;
        // The virtual device is stored as empty, so it cannot later be taken for the output to
        // give back.
        replaced.configured = state->configured == ours ? QString() : state->configured;
        replaced.effective = state->effective == ours ? QString() : state->effective;
        replaced.ours = ours;
        {
            // Memory is set before the file is written, so a failed write still leaves this run
            // able to give the output back.
            std::lock_guard lock(m_mutex);
            m_replaced = replaced;
        }
        // An empty `earlier` compares unequal, so a first snapshot is written; values equal to the
        // kept ones cause no write.
        if (replaced != earlier)
            writeRecord(replaced);
    } else {
        // Brings a record read from the file into memory with the current name of the virtual
        // device. A record without "ours" reads as empty there, and giveBackNow would do nothing
        // with it.
        Replaced replaced = *earlier;
        replaced.ours = ours;
        std::lock_guard lock(m_mutex);
        m_replaced = replaced;
    }
    // Comes after the keeping: if the process dies once the switch is made, the next start already
    // finds what was replaced.
    const OSStatus status = system.setDefaultOutputChoice(ours);
    if (status == kAudioHardwareUnspecifiedError)
        console::log(QStringLiteral("another program chose the default output meanwhile: it "
                                    "stays the default"));
    else if (status != noErr)
        console::log(QStringLiteral("the audio server does not answer: the virtual device may not "
                                    "be the default output (status %1)")
                         .arg(status));
    return status;
}

bool ReplacedDefaultOutput::giveBackNow(AudioSystem &system,
                                        std::chrono::steady_clock::time_point deadline)
{
    const std::optional<Replaced> replaced = kept();
    // Without the name of the virtual device it cannot be told apart from real outputs, so nothing
    // is chosen and the record stays.
    if (!replaced || replaced->ours.isEmpty())
        return true;
    const QString &ours = replaced->ours;
    // Each failure leaves through here, before forget(), so the kept values remain for another
    // try.
    const auto notAnswering = [] {
        console::log(QStringLiteral("the audio server does not answer: the default output is "
                                    "given back when the panel starts or ends next time"));
        return false;
    };
    const std::optional<AudioSystem::DefaultOutputState> state = system.defaultOutputState();
    if (!state)
        return notAnswering();

    // The user's choice: one made while the panel ran, else the one it replaced.
    const QString last = !state->configured.isEmpty() && state->configured != ours
                             ? state->configured
                             : replaced->configured;
    // The virtual device is taken out first, so that no candidate below can match it.
    QStringList present = state->outputs;
    present.removeAll(ours);
    QString target;
    // The first candidate that is present wins. If the choice A is unplugged and the desktop
    // played to B before, B is the target. value(0) is an empty string for an empty list, which
    // the test skips.
    for (const QString &candidate :
         {last, replaced->configured, replaced->effective, state->effective, present.value(0)})
        if (!candidate.isEmpty() && present.contains(candidate)) {
            target = candidate;
            break;
        }

    // Each output there chosen once, the one given back last, so that the session manager's
    // memory of earlier choices has all of them before the virtual device.
    QStringList choices;
    // Runs backwards so that the front of the list is chosen latest. With A, B, C present and B
    // the target, the choices are C, A, B; if the user's choice X is unplugged, X follows B. With
    // 20 outputs it starts at index 14, and with none it does not run.
    for (int i = int(std::min<qsizetype>(present.size(), kMostOutputsChosen)) - 1; i >= 0; --i)
        if (present[i] != target)
            choices.append(present[i]);
    if (!target.isEmpty())
        choices.append(target);
    if (last != target)
        choices.append(last); // one that is not there, or none: the server plays to the target
    for (const QString &choice : choices) {
        // The deadline is checked before each choice, so a long list can stop halfway, with the
        // earlier choices already made.
        if (std::chrono::steady_clock::now() > deadline ||
            system.setDefaultOutputChoice(choice) != noErr)
            return notAnswering();
    }

    // What the server itself picked.
    std::optional<AudioSystem::DefaultOutputState> after = system.defaultOutputState();
    if (!after)
        return notAnswering();
    // Choosing an absent output last relies on the server falling back to the target. If it still
    // plays to the virtual device or to nothing, the target itself is chosen, in place of the
    // absent one.
    if (!target.isEmpty() && (after->effective == ours || after->effective.isEmpty())) {
        console::log(QStringLiteral("the audio server still plays to the virtual device: %1 is "
                                    "made the default output")
                         .arg(shown(target)));
        // The state is read again so that the message below shows the result of this extra choice.
        if (system.setDefaultOutputChoice(target) != noErr ||
            !(after = system.defaultOutputState()))
            return notAnswering();
    }
    if (target.isEmpty())
        console::log(QStringLiteral("no other output is there: the desktop plays to the virtual "
                                    "device until one is plugged in (chosen: %1)")
                         .arg(shown(last)));
    else
        console::log(QStringLiteral("the default output is given back: the desktop plays to %1 "
                                    "(chosen: %2)")
                         .arg(shown(after->effective), shown(after->configured)));
    // Reached even when no other output is there: the user's choice has been passed to the server
    // by then, so the record has done its work.
    forget();
    return true;
}

std::optional<ReplacedDefaultOutput::Replaced> ReplacedDefaultOutput::kept() const
{
    {
        // The lock ends before readRecord(), which takes the same non-recursive mutex to report a
        // bad record. What the file holds is not copied into memory here.
        std::lock_guard lock(m_mutex);
        if (m_replaced)
            return m_replaced;
    }
    return readRecord();
}

std::optional<ReplacedDefaultOutput::Replaced> ReplacedDefaultOutput::readRecord() const
{
    const QString file = path();
    const QByteArray name = QFile::encodeName(file);
    // Never through a link, never waiting on a FIFO, never more than a record's size.
    const int fd = ::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // A missing record is the normal case and is not reported. Other failures are, such as the
    // error O_NOFOLLOW gives for a link.
    if (fd < 0 && errno == ENOENT)
        return std::nullopt;
    QString bad;
    QByteArray text;
    if (fd < 0) {
        bad = errnoText();
    } else {
        struct stat st {};
        // Checks the opened descriptor rather than the path, so the file examined is the one that
        // is read.
        if (::fstat(fd, &st) != 0)
            bad = errnoText();
        else if (!S_ISREG(st.st_mode))
            bad = QStringLiteral("not a regular file");
        else if (st.st_size > kMaxRecordBytes)
            bad = QStringLiteral("longer than %1 bytes").arg(kMaxRecordBytes);
        else {
            // One byte more than allowed, to notice a file that grew after fstat: 4097 bytes read
            // means it is too long.
            text.resize(kMaxRecordBytes + 1);
            qint64 got = 0;
            for (ssize_t n = 0; got < text.size(); got += n) {
                n = ::read(fd, text.data() + got, size_t(text.size() - got));
                if (n < 0 && errno == EINTR) {
                    // The loop still adds n after `continue`, so the -1 must become 0 or the
                    // position would step back.
                    n = 0;
                    continue;
                }
                if (n <= 0) {
                    if (n < 0)
                        bad = errnoText();
                    break;
                }
            }
            text.truncate(int(got));
            if (bad.isEmpty() && got > kMaxRecordBytes)
                bad = QStringLiteral("longer than %1 bytes").arg(kMaxRecordBytes);
        }
        ::close(fd);
    }
    std::optional<Replaced> replaced;
    if (bad.isEmpty()) {
        // Text that is not valid JSON gives an empty object, so "configured" is undefined and the
        // record is refused below.
        const QJsonObject object = QJsonDocument::fromJson(text).object();
        const QJsonValue configured =
            object.contains(kFormerKey) ? object.value(kFormerKey) : object.value(kConfiguredKey);
        const QJsonValue effective = object.value(kEffectiveKey);
        const QJsonValue ours = object.value(kOursKey);
        // Only the configured choice is required. {"choice":"A"} gives A with the other two empty,
        // while a number in any of the three fields refuses the whole record.
        if (configured.isString() && (effective.isString() || effective.isUndefined()) &&
            (ours.isString() || ours.isUndefined()))
            replaced = Replaced{configured.toString(), effective.toString(), ours.toString()};
        else
            bad = QStringLiteral("it does not hold a default output");
    }
    if (!bad.isEmpty()) {
        std::lock_guard lock(m_mutex);
        if (!m_recordReported)
            console::log(QStringLiteral("%1 is ignored: %2").arg(file, bad));
        m_recordReported = true;
    }
    return replaced;
}

void ReplacedDefaultOutput::writeRecord(const Replaced &replaced) const
{
    const QString file = path();
    const QString folder = QFileInfo(file).absolutePath();
    const QByteArray text = QJsonDocument(QJsonObject{{kConfiguredKey, replaced.configured},
                                                      {kEffectiveKey, replaced.effective},
                                                      {kOursKey, replaced.ours}})
                                .toJson();
    // A new file in the same folder renamed over the record: a link planted there is replaced,
    // never followed, and a dangling one creates nothing.
    QString why;
    // mkostemp replaces the XXXXXX in this array, so afterwards it holds the real name that rename
    // and unlink need.
    QByteArray temporary =
        QFile::encodeName(folder + QStringLiteral("/.replaced-default-output.XXXXXX"));
    int fd = -1;
    if (!QDir().mkpath(folder))
        why = QStringLiteral("cannot make the folder");
    else if ((fd = ::mkostemp(temporary.data(), O_CLOEXEC)) < 0)
        why = errnoText();
    if (fd >= 0) {
        // The data is flushed before the rename, so that a crash does not leave the record's name
        // on incomplete contents. A short write counts as a failure.
        const bool written =
            ::write(fd, text.constData(), size_t(text.size())) == text.size() && ::fsync(fd) == 0;
        if (!written)
            why = errnoText();
        // Closed in either case, but a close error does not hide an earlier reason.
        if (::close(fd) != 0 && why.isEmpty())
            why = errnoText();
        if (why.isEmpty() &&
            ::rename(temporary.constData(), QFile::encodeName(file).constData()) != 0)
            why = errnoText();
        // On failure only the temporary file is removed; an earlier record keeps its contents.
        if (!why.isEmpty())
            ::unlink(temporary.constData());
    }
    if (why.isEmpty())
        return;
    std::lock_guard lock(m_mutex);
    if (!m_unwritableReported)
        console::log(QStringLiteral("cannot write %1 (%2): the replaced default output is kept "
                                    "in memory only and given back at the end of this run")
                         .arg(file, why));
    m_unwritableReported = true;
}

void ReplacedDefaultOutput::forget()
{
    {
        // Both copies must go: with memory alone cleared, kept() would find the record again and
        // the next give-back would repeat.
        std::lock_guard lock(m_mutex);
        m_replaced.reset();
    }
    // The name itself goes, whatever it is (a link is not followed).
    ::unlink(QFile::encodeName(path()).constData());
}

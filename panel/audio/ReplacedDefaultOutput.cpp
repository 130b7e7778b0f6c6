#include "panel/audio/ReplacedDefaultOutput.h"

#include "platform/foundation/BaseDirectories.h"
#include "platform/foundation/Console.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

namespace {

const QString kChoiceKey = QStringLiteral("choice");

} // namespace

QString ReplacedDefaultOutput::defaultPath()
{
    return baseDirectories::stateHome() + QStringLiteral("/k7/replaced-default-output.json");
}

ReplacedDefaultOutput::ReplacedDefaultOutput(QString path) : m_path(std::move(path)) {}

OSStatus ReplacedDefaultOutput::makeDefault(AudioSystem &system, AudioObjectID device)
{
    // Kept before the default changes: an end in between (a crash, a kill) loses nothing.
    const std::optional<QString> ours = system.defaultOutputChoiceNaming(device);
    const std::optional<QString> before = ours ? system.defaultOutputChoice() : std::nullopt;
    if (before && *before != *ours && kept() != before)
        keep(*before);
    if (ours)
        m_ours = ours;
    return system.setDefaultOutputDevice(device);
}

void ReplacedDefaultOutput::giveBack(AudioSystem &system)
{
    if (!m_ours)
        return;
    const std::optional<QString> replaced = kept();
    if (!replaced)
        return;
    const std::optional<QString> now = system.defaultOutputChoice();
    if (!now || (*now == *m_ours && system.setDefaultOutputChoice(*replaced) != noErr)) {
        console::log(QStringLiteral("the audio server does not answer: the default output is "
                                    "given back when the panel ends next time"));
        return;
    }
    QFile::remove(m_path);
}

std::optional<QString> ReplacedDefaultOutput::kept() const
{
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QJsonObject object = QJsonDocument::fromJson(file.readAll()).object();
    const QJsonValue choice = object.value(kChoiceKey);
    if (!choice.isString()) {
        console::log(
            QStringLiteral("%1 does not hold a default output; none is given back").arg(m_path));
        return std::nullopt;
    }
    return choice.toString();
}

void ReplacedDefaultOutput::keep(const QString &choice) const
{
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    QSaveFile file(m_path);
    if (file.open(QIODevice::WriteOnly)) {
        file.write(QJsonDocument(QJsonObject{{kChoiceKey, choice}}).toJson());
        if (file.commit())
            return;
    }
    console::log(QStringLiteral("cannot keep the replaced default output in %1: %2; it is not "
                                "given back when the panel ends")
                     .arg(m_path, file.errorString()));
}

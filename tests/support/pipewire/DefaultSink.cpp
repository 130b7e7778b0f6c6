/*
 * Runs the pw-metadata tool as a child for each query or change of object 0, and takes the answer
 * from the lines it prints.
 */
#include "tests/support/pipewire/DefaultSink.h"

#include "tests/support/SpawnedProcess.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace DefaultSink {

std::optional<QString> read(const char *key)
{
    QByteArray said;
    if (SpawnedProcess::run(QStringLiteral("pw-metadata"),
                            {QStringLiteral("0"), QString::fromLatin1(key)}, &said) != 0)
        return std::nullopt;
    // "update: id:0 key:'<key>' value:'<json>' type:'Spa:String:JSON'"
    static const QRegularExpression update(QStringLiteral("key:'([^']*)' value:'(.*)' type:"));
    // The key is compared whole, because "default.audio.sink" and the configured key are separate
    // entries. A line that does not match is passed over.
    for (const QString &line : QString::fromUtf8(said).split(u'\n')) {
        const QRegularExpressionMatch m = update.match(line);
        if (m.hasMatch() && m.captured(1) == QLatin1String(key))
            return QJsonDocument::fromJson(m.captured(2).toUtf8())
                .object()
                .value(QStringLiteral("name"))
                .toString();
    }
    return QString();
}

bool choose(const QString &node)
{
    // Building the value as a JSON document escapes quotes and backslashes in the node name.
    const QString value = QString::fromUtf8(
        QJsonDocument(QJsonObject{{QStringLiteral("name"), node}}).toJson(QJsonDocument::Compact));
    return SpawnedProcess::run(QStringLiteral("pw-metadata"),
                               {QStringLiteral("0"), QString::fromLatin1(kConfigured), value,
                                QStringLiteral("Spa:String:JSON")}) == 0;
}

} // namespace DefaultSink

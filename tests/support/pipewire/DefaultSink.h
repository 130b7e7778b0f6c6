#pragma once

#include <QString>

#include <optional>

/** The default output as the tests' server keeps it in its "default" metadata, read and written
    with pw-metadata, from outside the process under test. Any thread. */
namespace DefaultSink {

/** The user's choice, which the server keeps across its restarts. */
inline constexpr const char *kConfigured = "default.configured.audio.sink";
/** The session manager's pick: the choice while its node is there, else one of its own. */
inline constexpr const char *kEffective = "default.audio.sink";

/** The node named by `key`; empty when the key is not set, std::nullopt when pw-metadata did not
    answer. */
std::optional<QString> read(const char *key);

/** Records `node` as the user's choice. False when pw-metadata failed. */
bool choose(const QString &node);

} // namespace DefaultSink

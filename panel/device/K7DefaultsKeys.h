#pragma once

#include <QLatin1String>
#include <QString>

/** User-defaults keys of the program, spelled as stored files already have them. Keys that
    carry a number or a title are a prefix and a function that forms the whole key. */
namespace K7DefaultsKey {

inline constexpr QLatin1String channelK7MapArray{"channelK7MapArray"};
inline constexpr QLatin1String hpVolume{"HPVolume"};
inline constexpr QLatin1String otgOutVolume{"OTGOutVolume"};
inline constexpr QLatin1String startup{"startup"};

inline constexpr QLatin1String channelRowNamePrefix{"channelRowName"};
inline constexpr QLatin1String channelNamePrefix{"channelName"};
inline constexpr QLatin1String volumePrefix{"volume"};
inline constexpr QLatin1String voicePrefix{"voice"};
inline constexpr QLatin1String enableMutePrefix{"enableMute"};
inline constexpr QLatin1String outputPrefix{"Output"};
inline constexpr QLatin1String linearPrefix{"linear"};

/** Name of the input pair whose second source is n (2, 4, ..., 14). */
inline QString channelRowName(int n) { return channelRowNamePrefix + QString::number(n); }
/** Name of the output pair whose second destination is n (2, 4, ..., 12). */
inline QString channelName(int n) { return channelNamePrefix + QString::number(n); }
/** Link state of the strip-layout output strip with this title. */
inline QString voice(const QString &title) { return voicePrefix + title; }
/** Mute state of the strip-layout output strip with this title. */
inline QString enableMute(const QString &title) { return enableMutePrefix + title; }
/** Mute flag of output mixer n (1-based), written by the strip-layout output strips. */
inline QString output(int n) { return outputPrefix + QString::number(n); }
/** Linear master volume of output mixer i (0-based), as text, written by the strip layout. */
inline QString linear(int i) { return linearPrefix + QString::number(i); }

} // namespace K7DefaultsKey

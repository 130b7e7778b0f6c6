#pragma once

#include <QLatin1String>

/** Names of the main program's notifications on the default centre, spelled as the program
    has always spelled them (their misspellings are part of the name). The distributed
    notification between the panel and its launch helper is in
    platform/login/BundleIdentifiers.h, which both programs link. */
namespace K7Notification {

inline constexpr QLatin1String rawDeviceAdded{"rawDeviceAdded"};
inline constexpr QLatin1String rawDeviceRemoved{"rawDeviceRemoved"};
inline constexpr QLatin1String initFinish{"initFinish"};
inline constexpr QLatin1String changeSampeRate{"changeSampeRate"};
inline constexpr QLatin1String deviceNameGet{"deviceNameGet"};
inline constexpr QLatin1String entranceFileSuccesName{"entranceFileSuccesName"};
inline constexpr QLatin1String gridViewBtnIsOnName{"gridViewBtnIsOnName"};
inline constexpr QLatin1String dropZoneAddDragName{"dropZoneAddDragName"};
inline constexpr QLatin1String dropZoneRemoveDragName{"dropZoneRemoveDragName"};
inline constexpr QLatin1String mouseEnteredChannelLabel{"mouseEnteredChannelLabel"};
inline constexpr QLatin1String mouseExitedChannelLabel{"mouseExitedChannelLabel"};
inline constexpr QLatin1String indexQuoteAdditionName{"indexQuoteAdditionName"};
inline constexpr QLatin1String indexQuoteSubtractionName{"indexQuoteSubtractionName"};
inline constexpr QLatin1String leftBtnClickName{"leftBtnClickName"};
inline constexpr QLatin1String rightBtnClickName{"rightBtnClickName"};
inline constexpr QLatin1String mouseEnteredColChannelLabel{"mouseEnteredColChannelLabel"};
inline constexpr QLatin1String mouseExitedColChannelLabel{"mouseExitedColChannelLabel"};

/** Keys of the routing dictionary {"row": source, "col": destination} carried as object. */
inline constexpr QLatin1String rowKey{"row"};
inline constexpr QLatin1String colKey{"col"};
/** User-info key of "rawDeviceAdded": the audio device's unique id. */
inline constexpr QLatin1String uidKey{"uid"};

} // namespace K7Notification

#pragma once

#include <QUrl>

#include <functional>

/** A save or open panel for the settings file, as the export and import flows see it.
    The program uses a file dialog (ZYLFileDialogPanel); tests put in panels that answer
    without showing anything. */
class ZYLFilePanel {
public:
    enum class Mode { Save, Open };
    /** The response of a panel the user confirmed; any other value means cancelled. */
    static constexpr int OK = 1;

    virtual ~ZYLFilePanel() = default;

    /** Shows the panel and returns without waiting. `completion` runs once, on the main
        thread, with the response when the user closes the panel. Main thread. */
    virtual void begin(std::function<void(int response)> completion) = 0;

    /** The chosen file; an empty URL when there is none. Main thread. */
    virtual QUrl url() const = 0;
};

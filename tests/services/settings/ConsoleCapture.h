#pragma once

#include <QStringList>

#include <functional>

/** Runs `work` with standard output sent to a temporary file and returns the lines it
    printed. Kept to the call so that test failures still reach the real output. */
QStringList printedBy(const std::function<void()> &work);

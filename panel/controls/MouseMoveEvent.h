#pragma once

#include <cstdint>

/** The last hover event of a control: the mouse left it or came into it. */
enum class MouseMoveEvent : uint8_t { exited = 0, entered = 1 };

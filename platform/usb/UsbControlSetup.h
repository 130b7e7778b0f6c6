#pragma once

#include <cstdint>

/** The setup packet of one control request on endpoint 0. */
struct UsbControlSetup {
    uint8_t requestType = 0;
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    uint16_t length = 0;
};

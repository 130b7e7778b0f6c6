/*
 * Keeps formatting apart from output, so the message can be built without writing to stderr.
 */
#include "panel/audio/CheckConverterStatus.h"

#include <cctype>
#include <cstdio>

std::string converterStatusMessage(OSStatus status, const char *operation)
{
    if (status == noErr)
        return {};
    const auto bits = static_cast<uint32_t>(status);
    // For 0x666D743F the shifts give 'f', 'm', 't', '?'; the fifth byte ends the string for
    // append.
    char code[5] = {char(bits >> 24), char(bits >> 16), char(bits >> 8), char(bits), 0};
    bool printable = true;
    // The cast is needed because isprint is undefined for a negative char.
    for (int i = 0; i < 4; ++i)
        printable = printable && std::isprint(static_cast<unsigned char>(code[i]));
    std::string line = "Error: ";
    line += operation ? operation : "";
    line += " (";
    if (printable)
        line.append("'").append(code).append("'");
    else
        line += std::to_string(static_cast<int>(status));
    line += ")\n";
    return line;
}

void checkConverterStatus(OSStatus status, const char *operation)
{
    const std::string line = converterStatusMessage(status, operation);
    if (!line.empty())
        std::fputs(line.c_str(), stderr);
}

#pragma once

#include <QByteArray>

#include <cstdint>

/** Pending-report bytes put together field by field, as a damaged disk or a hostile local
    program could leave them: the magic, then a CrashRecord in the protobuf wire format. */
class CraftedReport {
public:
    static QByteArray varint(uint64_t value)
    {
        QByteArray out;
        do {
            uint8_t byte = value & 0x7f;
            value >>= 7;
            if (value)
                byte |= 0x80;
            out.append(char(byte));
        } while (value);
        return out;
    }
    static QByteArray number(int field, uint64_t value)
    {
        return varint(uint64_t(field) << 3) + varint(value);
    }
    static QByteArray message(int field, const QByteArray &body)
    {
        return varint((uint64_t(field) << 3) | 2) + varint(uint64_t(body.size())) + body;
    }

    int64_t timeSec = 1700000000;
    int32_t timeNsec = 5;
    int frames = 3;
    int images = 1;
    QByteArray imagePath = "/usr/bin/K7_Controller";

    QByteArray bytes() const
    {
        QByteArray record = number(1, 1); // format version
        record += number(3, uint64_t(timeSec));
        record += number(4, uint64_t(int64_t(timeNsec)));   // int32 negatives take ten bytes
        record += message(8, number(1, 11) + number(2, 1)); // SIGSEGV, SEGV_MAPERR
        QByteArray thread = number(1, 4242);
        const QByteArray frame = message(3, number(1, 0x401000));
        for (int i = 0; i < frames; ++i)
            thread += frame;
        record += message(9, thread);
        const QByteArray image =
            message(10, number(1, 0x400000) + number(2, 0x10000) + message(3, imagePath));
        for (int i = 0; i < images; ++i)
            record += image;
        return QByteArray("K7CRASH1") + record;
    }
};

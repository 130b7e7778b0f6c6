/*
 * Maps status numbers to fixed English text for printing.
 */
#include "platform/usb/UsbStatus.h"

const char *usbStatusName(int status)
{
    // Transfers return byte counts, so a result of 18 is a success just as 0 is.
    if (status >= 0)
        return "success";
    switch (status) {
    case UsbErrorIo:
        return "input/output error";
    case UsbErrorInvalidParam:
        return "invalid parameter";
    case UsbErrorAccess:
        return "access denied";
    case UsbErrorNoDevice:
        return "no device";
    case UsbErrorNotFound:
        return "not found";
    case UsbErrorBusy:
        return "busy";
    case UsbErrorTimeout:
        return "timeout";
    case UsbErrorOverflow:
        return "overflow";
    case UsbErrorPipe:
        return "stall";
    case UsbErrorInterrupted:
        return "interrupted";
    case UsbErrorNoMem:
        return "out of memory";
    case UsbErrorNotSupported:
        return "not supported";
    // Covers UsbErrorOther (-99) and numbers outside the enum, so the result is never null.
    default:
        return "other error";
    }
}

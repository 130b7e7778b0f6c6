#pragma once

/** Results of USB operations: zero or a positive count on success, a negative error otherwise.
    The numbers are libusb's, so the real host passes its results through unchanged. */
enum UsbStatus : int {
    UsbSuccess = 0,
    UsbErrorIo = -1,
    UsbErrorInvalidParam = -2,
    UsbErrorAccess = -3,
    UsbErrorNoDevice = -4,
    UsbErrorNotFound = -5,
    UsbErrorBusy = -6,
    UsbErrorTimeout = -7,
    UsbErrorOverflow = -8,
    UsbErrorPipe = -9,
    UsbErrorInterrupted = -10,
    UsbErrorNoMem = -11,
    UsbErrorNotSupported = -12,
    UsbErrorOther = -99,
};

/** A short English name of a status ("timeout", "no device"), for console lines. */
const char *usbStatusName(int status);

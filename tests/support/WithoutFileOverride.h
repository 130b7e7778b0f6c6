#pragma once

#include <cstring>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

/** While it lives, the calling thread is held to the file modes as any user is, also when the
    tests run as root: it puts down the capabilities that let root read, pass and write
    anywhere, and takes them up again at the end. A child forked meanwhile keeps them down. */
class WithoutFileOverride {
public:
    WithoutFileOverride()
    {
        m_header.version = _LINUX_CAPABILITY_VERSION_3;
        m_header.pid = 0;
        m_dropped = syscall(SYS_capget, &m_header, m_saved) == 0;
        if (m_dropped) {
            __user_cap_data_struct less[2];
            std::memcpy(less, m_saved, sizeof less);
            for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
                less[CAP_TO_INDEX(cap)].effective &= ~CAP_TO_MASK(cap);
            m_dropped = syscall(SYS_capset, &m_header, less) == 0;
        }
    }
    ~WithoutFileOverride()
    {
        if (m_dropped)
            syscall(SYS_capset, &m_header, m_saved);
    }
    WithoutFileOverride(const WithoutFileOverride &) = delete;
    WithoutFileOverride &operator=(const WithoutFileOverride &) = delete;

private:
    __user_cap_header_struct m_header{};
    __user_cap_data_struct m_saved[2]{};
    bool m_dropped = false;
};

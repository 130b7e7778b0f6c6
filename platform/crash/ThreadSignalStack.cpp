#include "platform/crash/ThreadSignalStack.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// Owns one thread's stack: at thread exit the stack is switched off before it is unmapped,
// so a late signal never lands on freed memory.
class OwnedStack {
public:
    ~OwnedStack()
    {
        if (!m_memory)
            return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        stack_t current{};
        sigaltstack(nullptr, &current);
        if (current.ss_sp == m_stack)
            sigaltstack(&off, nullptr);
        munmap(m_memory, m_length);
    }

    bool create(QString *error)
    {
        if (m_memory) { // ours, switched off by someone else: switch it on again
            stack_t stack{};
            stack.ss_sp = m_stack;
            stack.ss_size = ThreadSignalStack::size;
            return sigaltstack(&stack, nullptr) == 0 || fail(error);
        }
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        m_length = ThreadSignalStack::size + page;
        void *memory = mmap(nullptr, m_length, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (memory == MAP_FAILED)
            return fail(error);
        // A guard page below the stack: a handler that overruns it faults instead of
        // writing over whatever lies beneath.
        mprotect(memory, page, PROT_NONE);
        stack_t stack{};
        stack.ss_sp = static_cast<char *>(memory) + page;
        stack.ss_size = ThreadSignalStack::size;
        if (sigaltstack(&stack, nullptr) != 0) {
            const int saved = errno;
            munmap(memory, m_length);
            errno = saved;
            return fail(error);
        }
        m_memory = memory;
        m_stack = stack.ss_sp;
        return true;
    }

private:
    static bool fail(QString *error)
    {
        if (error)
            *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }

    void *m_memory = nullptr;
    void *m_stack = nullptr;
    size_t m_length = 0;
};

} // namespace

bool ThreadSignalStack::install(QString *error)
{
    stack_t current{};
    if (sigaltstack(nullptr, &current) != 0) {
        if (error)
            *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    if (!(current.ss_flags & SS_DISABLE) && current.ss_size >= size / 2)
        return true;
    static thread_local OwnedStack owned;
    return owned.create(error);
}

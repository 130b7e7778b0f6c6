#include "tests/support/pipewire/PipeWireProfiler.h"

#include "platform/audio/pipewire/PipeWireClient.h"
#include "platform/foundation/ThreadSafety.h"

#include <pipewire/extensions/profiler.h>
#include <pipewire/impl.h>
#include <spa/param/profiler.h>
#include <spa/pod/parser.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>

namespace {

// The state a node's activation ends a cycle in when its work is done.
constexpr int32_t kFinished = 3;

} // namespace

// Threads: the loop thread ("k7-profiler") runs every server event and is the only writer of
// the counts; the others read them under `mutex`, and take the loop lock only to make or
// tear down server objects and for a round trip. Lock order: the loop lock, then `mutex`.
struct PipeWireProfiler::Impl {
    PipeWireClient client;
    pw_registry *registry GUARDED_BY(client.loopLock()) = nullptr;
    spa_hook registryListener{};
    pw_proxy *profiler GUARDED_BY(client.loopLock()) = nullptr;
    spa_hook profilerListener{};

    mutable Mutex mutex;
    std::map<uint32_t, NodeCounts> nodes GUARDED_BY(mutex);
    // The number of the newest cycle report, over all drivers and per driver: the server
    // numbers them one way or the other (0.3 over all). A number skipped is a report dropped.
    std::optional<int64_t> lastReport GUARDED_BY(mutex);
    std::map<uint32_t, int64_t> lastDriverReport GUARDED_BY(mutex);
    uint64_t skipped GUARDED_BY(mutex) = 0;
    uint64_t skippedPerDriver GUARDED_BY(mutex) = 0;

    static void noteNumber(std::optional<int64_t> &last, int64_t number, uint64_t &skippedSoFar)
    {
        if (last && number > *last + 1)
            skippedSoFar += uint64_t(number - *last - 1);
        last = number;
    }

    static void onGlobal(void *data, uint32_t id, uint32_t, const char *type, uint32_t,
                         const spa_dict *)
    {
        static const pw_profiler_events profilerEvents = [] {
            pw_profiler_events e{};
            e.version = PW_VERSION_PROFILER_EVENTS;
            e.profile = onProfile;
            return e;
        }();
        auto *self = static_cast<Impl *>(data);
        self->client.assertLocked();
        if (self->profiler || std::strcmp(type, PW_TYPE_INTERFACE_Profiler) != 0)
            return;
        self->profiler = static_cast<pw_proxy *>(
            pw_registry_bind(self->registry, id, type, PW_VERSION_PROFILER, 0));
        if (self->profiler)
            pw_proxy_add_object_listener(self->profiler, &self->profilerListener, &profilerEvents,
                                         self);
    }

    /** One flush of the server's reports: a struct of one object per driver cycle. */
    static void onProfile(void *data, const spa_pod *pod)
    {
        auto *self = static_cast<Impl *>(data);
        MutexLock lock(self->mutex);
        const auto *body = static_cast<const spa_pod *>(SPA_POD_BODY_CONST(pod));
        const spa_pod *cycle;
        SPA_POD_FOREACH(body, SPA_POD_BODY_SIZE(pod), cycle)
        {
            if (spa_pod_is_object_type(cycle, SPA_TYPE_OBJECT_Profiler))
                self->countCycle(reinterpret_cast<const spa_pod_object *>(cycle));
        }
    }

    void countCycle(const spa_pod_object *cycle) REQUIRES(mutex)
    {
        std::optional<int64_t> number;
        const spa_pod_prop *p;
        SPA_POD_OBJECT_FOREACH(cycle, p)
        {
            if (p->key == SPA_PROFILER_info) {
                int64_t count = 0;
                if (spa_pod_parse_struct(&p->value, SPA_POD_Long(&count)) >= 0)
                    number = count;
            } else if (p->key == SPA_PROFILER_driverBlock || p->key == SPA_PROFILER_followerBlock) {
                int32_t id = 0, status = 0;
                const char *name = nullptr;
                int64_t prevSignal = 0, signal = 0, awake = 0, finish = 0;
                if (spa_pod_parse_struct(&p->value, SPA_POD_Int(&id), SPA_POD_String(&name),
                                         SPA_POD_Long(&prevSignal), SPA_POD_Long(&signal),
                                         SPA_POD_Long(&awake), SPA_POD_Long(&finish),
                                         SPA_POD_Int(&status)) < 0)
                    continue;
                NodeCounts &counts = nodes[uint32_t(id)];
                ++counts.cycles;
                if (status != kFinished)
                    ++counts.notFinished;
                if (p->key == SPA_PROFILER_driverBlock && number) {
                    noteNumber(lastReport, *number, skipped);
                    std::optional<int64_t> last;
                    if (auto it = lastDriverReport.find(uint32_t(id)); it != lastDriverReport.end())
                        last = it->second;
                    noteNumber(last, *number, skippedPerDriver);
                    lastDriverReport[uint32_t(id)] = *number;
                }
            }
        }
    }

    bool open(QString *error) EXCLUDES(client.loopLock())
    {
        static const pw_registry_events registryEvents = [] {
            pw_registry_events e{};
            e.version = PW_VERSION_REGISTRY_EVENTS;
            e.global = onGlobal;
            return e;
        }();
        PipeWireClient::Options options;
        options.threadName = "k7-profiler";
        // The Profiler interface's marshalling.
        options.module = PW_EXTENSION_MODULE_PROFILER;
        if (!client.start(options, error))
            return false;
        PipeWireLoopGuard guard(client.loopLock());
        if (!client.connectLocked(error))
            return false;
        registry = pw_core_get_registry(client.core(), PW_VERSION_REGISTRY, 0);
        pw_registry_add_listener(registry, &registryListener, &registryEvents, this);
        // First round trip: every global, the profiler among them; second: it is bound.
        if (!client.syncLocked(3000) || !client.syncLocked(3000)) {
            *error = QStringLiteral("the PipeWire server does not answer");
            return false;
        }
        if (!profiler) {
            *error = QStringLiteral("the PipeWire server offers no profiler");
            return false;
        }
        return true;
    }

    ~Impl()
    {
        if (client.hasLoop()) {
            PipeWireLoopGuard guard(client.loopLock());
            if (profiler) {
                spa_hook_remove(&profilerListener);
                pw_proxy_destroy(profiler);
            }
            if (registry) {
                spa_hook_remove(&registryListener);
                pw_proxy_destroy(reinterpret_cast<pw_proxy *>(registry));
            }
        }
        client.close();
    }
};

PipeWireProfiler::PipeWireProfiler() : d(std::make_unique<Impl>()) {}

PipeWireProfiler::~PipeWireProfiler() = default;

std::unique_ptr<PipeWireProfiler> PipeWireProfiler::connect(QString *error)
{
    QString ignored;
    std::unique_ptr<PipeWireProfiler> profiler(new PipeWireProfiler());
    if (!profiler->d->open(error ? error : &ignored))
        return nullptr;
    return profiler;
}

PipeWireProfiler::NodeCounts PipeWireProfiler::node(uint32_t id) const
{
    MutexLock lock(d->mutex);
    auto it = d->nodes.find(id);
    return it == d->nodes.end() ? NodeCounts() : it->second;
}

uint64_t PipeWireProfiler::lostReports() const
{
    MutexLock lock(d->mutex);
    // Counted the other way, the numbers skip every other driver's reports.
    return std::min(d->skipped, d->skippedPerDriver);
}

bool PipeWireProfiler::sync(int timeoutMs)
{
    PipeWireLoopGuard guard(d->client.loopLock());
    return d->client.syncLocked(timeoutMs);
}

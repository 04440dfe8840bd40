#include "platform/SystemLog.h"

#include <semaphore.h>
#include <syslog.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace sorvel::platform {

namespace {

// A bounded multi-producer, single-consumer ring of fixed-size line slots.
// Producers claim a slot with one compare-and-swap on the write ticket and
// publish it through the slot's sequence number (release); the logger thread
// reads slots in ticket order (acquire). No producer ever blocks or allocates:
// when the ring is full the line is dropped and counted.
class LineRing {
public:
    static constexpr size_t kSlots = 512;   // power of two

    bool push(const char* format, va_list arguments)
    {
        uint64_t ticket = writeTicket.load(std::memory_order_relaxed);
        Slot* slot = nullptr;
        for (;;) {
            slot = &slots[ticket & (kSlots - 1)];
            const uint64_t sequence = slot->sequence.load(std::memory_order_acquire);
            const int64_t lag = static_cast<int64_t>(sequence) - static_cast<int64_t>(ticket);
            if (lag == 0) {
                if (writeTicket.compare_exchange_weak(ticket, ticket + 1, std::memory_order_relaxed))
                    break;
            } else if (lag < 0) {
                dropped.fetch_add(1, std::memory_order_relaxed);
                return false;
            } else {
                ticket = writeTicket.load(std::memory_order_relaxed);
            }
        }
        const int written = std::vsnprintf(slot->text.data(), slot->text.size(), format, arguments);
        slot->length = written < 0 ? 0 : std::min(static_cast<size_t>(written), slot->text.size() - 1);
        slot->sequence.store(ticket + 1, std::memory_order_release);
        return true;
    }

    // Consumer only. Copies the next line out; false when none is ready.
    bool pop(std::string& line)
    {
        Slot& slot = slots[readTicket & (kSlots - 1)];
        if (slot.sequence.load(std::memory_order_acquire) != readTicket + 1)
            return false;
        line.assign(slot.text.data(), slot.length);
        slot.sequence.store(readTicket + kSlots, std::memory_order_release);
        ++readTicket;
        return true;
    }

    // Consumer only. Counts the lines popped so far as written; called once a
    // line has reached the observer, so a flush waits for the observer too.
    void markWritten() { consumed.store(readTicket, std::memory_order_release); }

    uint64_t claimed() const { return writeTicket.load(std::memory_order_acquire); }
    uint64_t done() const { return consumed.load(std::memory_order_acquire); }
    uint64_t droppedCount() const { return dropped.load(std::memory_order_relaxed); }

    LineRing()
    {
        for (size_t i = 0; i < kSlots; ++i)
            slots[i].sequence.store(i, std::memory_order_relaxed);
    }

private:
    struct Slot {
        std::atomic<uint64_t> sequence { 0 };
        size_t length = 0;
        std::array<char, kMaxLogLineBytes> text {};
    };

    std::array<Slot, kSlots> slots;
    alignas(64) std::atomic<uint64_t> writeTicket { 0 };
    alignas(64) uint64_t readTicket = 0;
    std::atomic<uint64_t> consumed { 0 };
    std::atomic<uint64_t> dropped { 0 };
};

class Logger {
public:
    static Logger& shared()
    {
        // Never destroyed: threads may log while the process exits.
        static Logger* logger = new Logger();
        return *logger;
    }

    std::atomic<bool> toStandardError { true };

    void push(const char* format, va_list arguments)
    {
        if (ring.push(format, arguments))
            sem_post(&lineReady);
    }

    void flush()
    {
        const uint64_t target = ring.claimed();
        sem_post(&lineReady);
        std::unique_lock lock(mutex);
        drained.wait(lock, [&] { return ring.done() >= target; });
    }

    uint64_t droppedCount() const { return ring.droppedCount(); }

    void setObserver(std::function<void(const std::string&)> newObserver)
    {
        std::lock_guard lock(observerMutex);
        observer = std::move(newObserver);
    }

private:
    Logger()
    {
        sem_init(&lineReady, 0, 0);
        openlog("sorvel", LOG_PID, LOG_USER);
        writer = std::thread([this] { writeLoop(); });
        writer.detach();
    }

    void writeLoop()
    {
        std::string line;
        for (;;) {
            while (ring.pop(line)) {
                syslog(LOG_NOTICE, "%s", line.c_str());
                if (toStandardError.load(std::memory_order_relaxed)) {
                    std::fprintf(stderr, "%s\n", line.c_str());
                    std::fflush(stderr);
                }
                {
                    std::lock_guard lock(observerMutex);
                    if (observer)
                        observer(line);
                }
                ring.markWritten();
            }
            {
                std::lock_guard lock(mutex);
                drained.notify_all();
            }
            // Every line pushed and every flush posts the semaphore, so the
            // writer sleeps until there is work instead of polling. A post
            // is an atomic increment and at most a wake-up, which real-time
            // threads may do; posts for lines already written just make one
            // more empty pass.
            while (sem_wait(&lineReady) != 0 && errno == EINTR) {
            }
        }
    }

    LineRing ring;
    sem_t lineReady;
    std::thread writer;
    std::mutex mutex;
    std::condition_variable drained;
    std::mutex observerMutex;
    std::function<void(const std::string&)> observer;
};

void pushFormatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
void pushFormatted(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    Logger::shared().push(format, arguments);
    va_end(arguments);
}

} // namespace

void logLine(std::string_view line)
{
    const int length = static_cast<int>(std::min(line.size(), kMaxLogLineBytes - 1));
    pushFormatted("%.*s", length, line.data());
}

void logFormat(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    Logger::shared().push(format, arguments);
    va_end(arguments);
}

void flushLog()
{
    Logger::shared().flush();
}

uint64_t droppedLogLines()
{
    return Logger::shared().droppedCount();
}

void setLogObserver(std::function<void(const std::string&)> observer)
{
    Logger::shared().setObserver(std::move(observer));
}

void setLogToStandardError(bool enabled)
{
    Logger::shared().toStandardError.store(enabled, std::memory_order_relaxed);
}

} // namespace sorvel::platform

// Identities: a random part of kRandomBits beside a counter of kCounterBits,
// 63 bits in all. The random part is what keeps the identities of processes
// apart (two runs streaming to one engine, a run resumed from pickled
// objects in a new process, a forked worker): each draws its own, so no
// process repeats the numbers of another but by chance. The counter keeps
// them apart within a block; when it runs out, a new random part is drawn,
// never the next number up (which may be another process's block).
#include "identity.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/random.h>
#else
#include <stdlib.h>  // arc4random_buf
#endif

namespace kestro {

namespace {

constexpr int kCounterBits = 23;  // 8,388,608 identities a block
constexpr int kRandomBits = 63 - kCounterBits;
constexpr std::uint64_t kCounterMask = (std::uint64_t(1) << kCounterBits) - 1;
constexpr std::uint64_t kRandomMask = (std::uint64_t(1) << kRandomBits) - 1;

// The last identity handed out; 0 while no block is drawn (at the start,
// and in a forked child).
std::atomic<std::uint64_t> last{0};

void random_bytes(void *into, std::size_t n) {
#if defined(__linux__)
    auto *at = static_cast<unsigned char *>(into);
    while (n) {
        ssize_t got = getrandom(at, n, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            if (errno != ENOSYS)
                throw std::runtime_error(std::string("kestro: getrandom failed: ") +
                                         std::strerror(errno));
            int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                throw std::runtime_error("kestro: no random source for identities");
            while (n) {
                ssize_t r = read(fd, at, n);
                if (r <= 0 && errno == EINTR)
                    continue;
                if (r <= 0) {
                    close(fd);
                    throw std::runtime_error("kestro: cannot read /dev/urandom");
                }
                at += r, n -= std::size_t(r);
            }
            close(fd);
            return;
        }
        at += got, n -= std::size_t(got);
    }
#else
    arc4random_buf(into, n);
#endif
}

// A random part, nonzero and not `current`'s.
std::uint64_t draw(std::uint64_t current) {
    for (;;) {
        std::uint64_t r;
        random_bytes(&r, sizeof r);
        r &= kRandomMask;
        if (r && r != current >> kCounterBits)
            return r << kCounterBits;
    }
}

// A forked child has a copy of its parent's counter: it draws its own block.
// Only an atomic store: async-signal-safe, as a handler run by fork must be.
void forget_in_child() { last.store(0, std::memory_order_relaxed); }

void watch_forks() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (int err = pthread_atfork(nullptr, nullptr, forget_in_child))
            throw std::runtime_error(std::string("kestro: pthread_atfork failed: ") +
                                     std::strerror(err));
    });
}

}  // namespace

std::uint64_t new_identity() {
    watch_forks();
    std::uint64_t was = last.load(std::memory_order_relaxed);
    for (;;) {
        std::uint64_t next =
            was == 0 || (was & kCounterMask) == kCounterMask ? draw(was) : was + 1;
        if (last.compare_exchange_weak(was, next, std::memory_order_relaxed))
            return next;
    }
}

void end_identity_block(std::uint64_t left) {
    watch_forks();
    if (left > kCounterMask)
        left = kCounterMask;
    std::uint64_t was = last.load(std::memory_order_relaxed);
    std::uint64_t block = was ? was & ~kCounterMask : draw(0);
    last.store(block | (kCounterMask - left), std::memory_order_relaxed);
}

}  // namespace kestro

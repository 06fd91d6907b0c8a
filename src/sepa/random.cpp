// Blocks of random bytes per thread; see random.hpp.
#include "sepa/random.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "ebics/error.hpp"

namespace ebics::sepa::detail {

namespace {

void from_openssl(unsigned char* out, std::size_t n) {
  if (n && RAND_bytes(out, int(n)) != 1) throw RuntimeError("random source failed");
}

// Counts forks in the children: a block filled under another count came
// from the parent. Written only by the fork handler (async-signal-safe).
std::atomic<uint64_t> fork_count{0};

void on_fork_child() { fork_count.fetch_add(1, std::memory_order_relaxed); }

bool register_fork_handler() { return pthread_atfork(nullptr, nullptr, on_fork_child) == 0; }

// One page: the state and the bytes together, so that a page wiped in a
// child also reads as empty.
constexpr std::size_t kPage = 4096;

struct Block {
  std::size_t available;  // unread bytes, at the end of `bytes`
  uint64_t forks;         // fork_count when filled
  pid_t pid;              // the filling process, where the kernel does not wipe
  unsigned char bytes[kPage - 24];
};
static_assert(sizeof(Block) <= kPage);

// The block of this thread, mapped on its first draw and wiped and
// unmapped when the thread ends.
class Pool {
 public:
  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() {
    if (!block_) return;
    OPENSSL_cleanse(block_, size_);
    munmap(block_, size_);
    // A draw from a later destructor of this thread goes to OpenSSL.
    block_ = nullptr;
    failed_ = true;
  }

  // The block, or nullptr where no page could be mapped (OpenSSL serves
  // every draw directly then).
  Block* block() {
    if (block_ || failed_) return block_;
    static const bool handler = register_fork_handler();
    long page = sysconf(_SC_PAGESIZE);
    size_ = page > 0 && std::size_t(page) > sizeof(Block) ? std::size_t(page) : kPage;
    void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED || !handler) {
      if (p != MAP_FAILED) munmap(p, size_);
      failed_ = true;
      return nullptr;
    }
#ifdef MADV_DONTDUMP
    madvise(p, size_, MADV_DONTDUMP);  // kept out of core dumps
#endif
#ifdef MADV_WIPEONFORK
    // The flag stays with the mapping in a child, and so does this object's
    // copy of it.
    wiped_on_fork_ = madvise(p, size_, MADV_WIPEONFORK) == 0;
#endif
    block_ = static_cast<Block*>(p);
    block_->available = 0;
    return block_;
  }

  // The unread bytes that this process may still hand out.
  std::size_t usable(const Block& b) const noexcept {
    if (b.available == 0) return 0;
    if (b.forks != fork_count.load(std::memory_order_relaxed)) return 0;
    // Without the kernel's wipe, a child made by a raw clone() would run no
    // fork handler: the process id tells.
    if (!wiped_on_fork_ && b.pid != getpid()) return 0;
    return b.available;
  }

  Block* peek() const noexcept { return block_; }
  bool wiped_on_fork() const noexcept { return wiped_on_fork_; }

 private:
  Block* block_ = nullptr;
  std::size_t size_ = 0;
  bool failed_ = false;
  bool wiped_on_fork_ = false;
};

thread_local Pool pool;

}  // namespace

void random_bytes(unsigned char* out, std::size_t n) {
  if (n == 0) return;
  Block* b = n <= sizeof(Block::bytes) / 4 ? pool.block() : nullptr;
  if (!b) return from_openssl(out, n);
  if (pool.usable(*b) < n) {
    // Mark the block empty first: should OpenSSL fail, nothing old is left
    // to be handed out.
    b->available = 0;
    from_openssl(b->bytes, sizeof b->bytes);
    b->forks = fork_count.load(std::memory_order_relaxed);
    b->pid = pool.wiped_on_fork() ? 0 : getpid();
    b->available = sizeof b->bytes;
  }
  unsigned char* src = b->bytes + (sizeof b->bytes - b->available);
  std::memcpy(out, src, n);
  OPENSSL_cleanse(src, n);  // handed out once: not kept
  b->available -= n;
}

std::size_t random_pool_available() noexcept {
  const Block* b = pool.peek();
  return b ? pool.usable(*b) : 0;
}

}  // namespace ebics::sepa::detail

// Random bytes for the SEPA identifiers (transaction ids, message ids),
// drawn from OpenSSL's generator in blocks: one RAND_bytes call per few
// hundred identifiers instead of one per identifier.
//
// The block of unread bytes belongs to one thread (thread_local), is wiped
// where bytes are handed out and when its thread ends, and is never read in
// a forked child: its page is wiped by the kernel in the child
// (MADV_WIPEONFORK), and a fork handler makes the child drop it as well;
// where the kernel cannot wipe the page, each draw compares the process id.
#pragma once

#include <cstddef>

namespace ebics::sepa::detail {

// n bytes from this thread's block; large requests go to OpenSSL directly.
// RuntimeError "random source failed" when OpenSSL fails.
void random_bytes(unsigned char* out, std::size_t n);

// For tests: how many unread bytes this thread's block holds for the next
// draw (0 before the first draw, in a new thread and in a forked child).
std::size_t random_pool_available() noexcept;

}  // namespace ebics::sepa::detail

/*
 * Fills a caller's buffer by calling getrandom until every byte has arrived, since one call may
 * return fewer than asked.
 */
#include "MurvelBase/RandomBytes.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace murvel {

void fillRandomBytes(void* buffer, std::size_t count) {
    auto* out = static_cast<unsigned char*>(buffer);
    while (count > 0) {
        const ssize_t got = getrandom(out, count, 0);
        if (got < 0) {
            // A signal broke the call off before it delivered a byte, so ask again.
            if (errno == EINTR) continue;
            std::abort();
        }
        out += got;
        count -= static_cast<std::size_t>(got);
    }
}

}  // namespace murvel

// SPDX-License-Identifier: Apache-2.0
// The one place where errno becomes a Winsock number.
#include "platform/posix/ErrorMap.h"

#include <cerrno>
#include <gtest/gtest.h>

namespace
{

TEST(ErrorMapTest, ErrnoToWinsock)
{
    struct Case {
        int err;
        int winsock;
    };
    // No fixed offset links the two numberings on Linux: EINTR is 4 and becomes 10004, but
    // EADDRINUSE is 98 and becomes 10048, so each pair is listed. EAGAIN and EWOULDBLOCK share one
    // value there and must agree. Zero, meaning no error, has to stay zero.
    const Case cases[] = {
        {EADDRINUSE, 10048},
        {EINTR, 10004},
        {EMSGSIZE, 10040},
        {ENETUNREACH, 10051},
        {EHOSTUNREACH, 10065},
        {EADDRNOTAVAIL, 10049},
        {EACCES, 10013},
        {EBADF, 10009},
        {ENOTSOCK, 10038},
        {EINVAL, 10022},
        {EWOULDBLOCK, 10035},
        {EAGAIN, 10035},
        {ENOBUFS, 10055},
        {EMFILE, 10024},
        {ECONNREFUSED, 10061},
        {EAFNOSUPPORT, 10047},
        {EFAULT, 10014},
        {ENOTCONN, 10057},
        {ECONNRESET, 10054},
        {ETIMEDOUT, 10060},
        // Without a Winsock twin: reported as itself.
        {ENOENT, ENOENT},
        {EIO, EIO},
        {EPIPE, EPIPE},
        {0, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(plat::posix::WinsockErrorFromErrno(c.err), c.winsock) << "errno " << c.err;
    }
}

} // namespace

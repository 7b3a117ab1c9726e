// SPDX-License-Identifier: Apache-2.0
#include "platform/Event.h"
#include "platform/Net.h"
#include "platform/posix/ErrorMap.h"

#include <cerrno>

namespace plat::posix
{

namespace
{
// Holds a number the caller has already translated. It is per thread, so a failure on one thread
// cannot replace the code another is about to read.
thread_local int t_socketError = 0;
// Kept apart from the socket error because it takes the errno value as given, such as EMFILE from
// the event table.
thread_local int t_platformError = 0;

struct ErrnoTwin {
    int err;
    int winsock;
};

// EWOULDBLOCK equals EAGAIN on Linux, and ENOTSUP equals EOPNOTSUPP; each
// appears once.
constexpr ErrnoTwin kTwins[] = {
    {EINTR, kErrIntr},
    {EBADF, kErrBadFd},
    {EACCES, kErrAccess},
    {EFAULT, kErrFault},
    {EINVAL, kErrInval},
    {EMFILE, kErrMFile},
    {ENFILE, kErrMFile},
    {EAGAIN, kErrWouldBlock},
    {EINPROGRESS, 10036},
    {EALREADY, 10037},
    {ENOTSOCK, kErrNotSock},
    {EDESTADDRREQ, 10039},
    {EMSGSIZE, kErrMsgSize},
    {EPROTOTYPE, 10041},
    {ENOPROTOOPT, 10042},
    {EPROTONOSUPPORT, 10043},
    {ESOCKTNOSUPPORT, 10044},
    {EOPNOTSUPP, 10045},
    {EPFNOSUPPORT, 10046},
    {EAFNOSUPPORT, kErrAfNoSupport},
    {EADDRINUSE, kErrAddrInUse},
    {EADDRNOTAVAIL, kErrAddrNotAvail},
    {ENETDOWN, 10050},
    {ENETUNREACH, kErrNetUnreach},
    {ENETRESET, 10052},
    {ECONNABORTED, 10053},
    {ECONNRESET, 10054},
    {ENOBUFS, kErrNoBufs},
    {EISCONN, 10056},
    {ENOTCONN, 10057},
    {ESHUTDOWN, 10058},
    {ETIMEDOUT, 10060},
    {ECONNREFUSED, kErrConnRefused},
    {ENAMETOOLONG, 10063},
    {EHOSTDOWN, 10064},
    {EHOSTUNREACH, kErrHostUnreach},
};
} // namespace

int WinsockErrorFromErrno(int err)
{
    // The first match wins; EMFILE and ENFILE both give 10024, so the mapping cannot be reversed.
    for (const ErrnoTwin &t : kTwins) {
        if (t.err == err) {
            return t.winsock;
        }
    }
    // EPIPE, for one, has no entry and comes back as the plain errno.
    return err;
}

void SetSocketError(int winsockError)
{
    t_socketError = winsockError;
}

void SetPlatformError(int err)
{
    t_platformError = err;
}

} // namespace plat::posix

namespace plat
{

int LastSocketError()
{
    // Reading does not clear the code, and success does not reset it: SockSetRcvBuf can return 0
    // after its first attempt recorded an error.
    return posix::t_socketError;
}

int LastError()
{
    return posix::t_platformError;
}

} // namespace plat

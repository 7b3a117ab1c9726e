// SPDX-License-Identifier: Apache-2.0
/**
 * @file KivAPI.hpp
 * @brief C++17 wrapper over the fifteen exports of KivAPI.h, header-only.
 *
 * A host opens one kiv::Session, lists the units as kiv::Unit values, selects
 * one and reads, writes or asks for its summary map. Every call that waits
 * takes a timeout. Errors are returned as `std::error_code`, never thrown:
 * the wrapper throws nothing itself (only the standard library's
 * `std::bad_alloc` can pass through it), so that it serves hosts built
 * without exceptions and callbacks that must not unwind through a wait.
 *
 * @code
 * std::error_code ec;
 * kiv::Session session = kiv::Session::open(ec);
 * if (ec) return 1;
 * std::vector<kiv::Unit> units = session.waitForUnits(1, std::chrono::seconds(2));
 * if (units.empty() || session.select(units[0])) return 1;
 * kiv::BlockRange blocks = session.blocks(0, 2048);
 * for (const kiv::Block &b : blocks)
 *     consume(b.lba(), b.data(), b.size());
 * if (blocks.error()) std::printf("read: %s\n", blocks.error().message().c_str());
 * @endcode
 *
 * Two error categories tell where a code comes from:
 * - kiv::library_category(): the library's own results (3 cancelled, 12 write
 *   data not in units of 512 or 1 bytes, 65536 a write whose acknowledgements
 *   could not prove every chunk stored), the network stack's codes (the
 *   Winsock numbers, on every OS) and the wrapper's own conditions (kiv::errc);
 * - kiv::unit_category(): the result code a unit ended an operation with.
 *
 * The wrapper owns the library while a session is open: do not call the C
 * exports yourself meanwhile, and use the session from one thread at a time.
 */
#ifndef KIVAPI_KIVAPI_HPP
#define KIVAPI_KIVAPI_HPP

#include "KivAPI.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

/** @brief The C++ wrapper's namespace. */
namespace kiv
{

/** @brief Milliseconds, the unit of every timeout. */
using Milliseconds = std::chrono::milliseconds;

/** @brief The timeout a call takes when none is given. */
constexpr Milliseconds kDefaultTimeout{20000};

/**
 * @brief The conditions of kiv::library_category().
 *
 * The values 3, 12 and 65536 are the library's own results; the network stack's
 * codes (10004 and up) are not listed here but belong to the same category
 * and are named by its message(). The wrapper's own conditions start at 100.
 */
enum class errc : int {
    cancelled = 3,              ///< the operation was cancelled (status 3)
    bad_unit_size = 12,         ///< write data are not in units of 512 or 1 bytes
    open_failed = 100,          ///< Open returned -1; the library's trace says why
    session_already_open = 101, ///< a process has one library and so one session at a time
    not_open = 102,             ///< the session is not open (moved from or closed)
    no_such_unit = 103,         ///< the unit is not, or no longer, in the registry
    timed_out = 104,            ///< the unit sent nothing new within the timeout; cancelled
    incomplete = 105,           ///< the unit ended the read before every unit had come
    unexpected_block = 106,     ///< a block did not continue the read where it stood
    no_summary_map = 107,       ///< the unit answered the summary map request without a map
    invalid_argument = 108,     ///< a count below 1, or data not a whole number of units
    not_written = 109,          ///< units read back different from the data, also after rewrites
    /** the unit acknowledged every chunk of a write, but some only in answers that
     *  do not show which chunk they answer: those may not be stored */
    unproved = 65536,
};
static_assert(static_cast<int>(errc::cancelled) == KIV_RESULT_CANCELLED, "the library's result");
static_assert(static_cast<int>(errc::bad_unit_size) == KIV_RESULT_CANNOT_CHUNK,
              "the library's result");
static_assert(static_cast<int>(errc::unproved) == KIV_RESULT_UNPROVED, "the library's result");

} // namespace kiv

namespace std
{
/** @brief Lets a kiv::errc convert to std::error_code. */
template <> struct is_error_code_enum<kiv::errc> : true_type {
};
} // namespace std

namespace kiv
{

namespace detail
{

// The Winsock numbers the library reports on every OS, with their meaning.
struct NetCode {
    int code;
    std::errc condition;
    const char *text;
};

inline const NetCode *FindNetCode(int code)
{
    static const NetCode kCodes[] = {
        {10004, std::errc::interrupted, "interrupted"},
        {10013, std::errc::permission_denied, "permission denied"},
        {10014, std::errc::bad_address, "bad address"},
        {10022, std::errc::invalid_argument, "invalid argument"},
        {10024, std::errc::too_many_files_open, "too many open sockets"},
        {10035, std::errc::operation_would_block, "the operation would block"},
        {10038, std::errc::not_a_socket, "not a socket"},
        {10040, std::errc::message_size, "datagram too long"},
        {10047, std::errc::address_family_not_supported, "address family not supported"},
        {10048, std::errc::address_in_use, "address already in use"},
        {10049, std::errc::address_not_available, "address not available"},
        {10050, std::errc::network_down, "network is down"},
        {10051, std::errc::network_unreachable, "network unreachable"},
        {10055, std::errc::no_buffer_space, "no buffer space"},
        {10061, std::errc::connection_refused, "connection refused"},
        {10065, std::errc::host_unreachable, "host unreachable"},
        {10093, std::errc::not_connected, "the network stack was not started"},
    };
    for (const NetCode &c : kCodes) {
        if (c.code == code) {
            return &c;
        }
    }
    return nullptr;
}

inline const char *LibraryText(int code)
{
    switch (static_cast<errc>(code)) {
    case errc::cancelled:
        return "the operation was cancelled";
    case errc::bad_unit_size:
        return "write data must be in units of 512 or 1 bytes";
    case errc::open_failed:
        return "the library could not open its socket (see its trace)";
    case errc::session_already_open:
        return "a session is already open: one session per process";
    case errc::not_open:
        return "the session is not open";
    case errc::no_such_unit:
        return "no such unit";
    case errc::timed_out:
        return "the unit sent nothing new in time; the operation was cancelled";
    case errc::incomplete:
        return "the unit ended the read before every unit had come";
    case errc::unexpected_block:
        return "a block did not continue the read";
    case errc::no_summary_map:
        return "the unit answered without a summary map";
    case errc::invalid_argument:
        return "invalid argument";
    case errc::not_written:
        return "units read back different from the data written, also after writing them again";
    case errc::unproved:
        return "the unit acknowledged every chunk, but its answers could not prove all of them "
               "stored; read them back";
    }
    return nullptr;
}

class LibraryCategory : public std::error_category
{
  public:
    const char *name() const noexcept override { return "kivapi"; }
    std::string message(int code) const override
    {
        if (const char *text = LibraryText(code)) {
            return text;
        }
        if (const NetCode *net = FindNetCode(code)) {
            return std::string("network error ") + std::to_string(code) + ": " + net->text;
        }
        return "error " + std::to_string(code);
    }
    std::error_condition default_error_condition(int code) const noexcept override
    {
        if (const NetCode *net = FindNetCode(code)) {
            return std::make_error_condition(net->condition);
        }
        if (code == static_cast<int>(errc::timed_out)) {
            return std::make_error_condition(std::errc::timed_out);
        }
        if (code == static_cast<int>(errc::cancelled)) {
            return std::make_error_condition(std::errc::operation_canceled);
        }
        return {code, *this};
    }
};

class UnitCategory : public std::error_category
{
  public:
    const char *name() const noexcept override { return "kiv unit"; }
    std::string message(int code) const override
    {
        return "the unit ended the operation with result " + std::to_string(code);
    }
};

} // namespace detail

/** @brief The category of the library's results, the network codes and kiv::errc. */
inline const std::error_category &library_category() noexcept
{
    static const detail::LibraryCategory category;
    return category;
}

/** @brief The category of the result codes that units end operations with. */
inline const std::error_category &unit_category() noexcept
{
    static const detail::UnitCategory category;
    return category;
}

/** @brief A kiv::errc as an error code of kiv::library_category(). */
inline std::error_code make_error_code(errc e) noexcept
{
    return {static_cast<int>(e), library_category()};
}

/** @brief A unit's result code as an error code of kiv::unit_category(). */
inline std::error_code unit_error(int result) noexcept
{
    return {result, unit_category()};
}

/** @brief A result of the library (AccessData and the other sends) as an error code. */
inline std::error_code library_error(int result) noexcept
{
    return result == 0 ? std::error_code() : std::error_code(result, library_category());
}

/**
 * @brief A unit as it announced itself: its registry index and its record.
 *
 * A value: it does not change when the unit announces itself again. Texts
 * end at their terminator or at the end of their field.
 */
class Unit
{
  public:
    /** @brief Copies the record of the unit at registry index `index`. */
    Unit(uint32_t index, const ::KivInfo &info) : m_index(index), m_info(info) {}

    uint32_t index() const { return m_index; }                     ///< position in the registry
    std::string kivStr1() const { return Text(m_info.szKivStr1); } ///< first unit text
    std::string kivStr2() const { return Text(m_info.szKivStr2); } ///< second unit text
    std::string sourceStr1() const { return Text(m_info.szSourceStr1); } ///< first source text
    std::string sourceStr2() const { return Text(m_info.szSourceStr2); } ///< second source text
    uint16_t m1() const { return m_info.wM1; }                           ///< first of the M triple
    uint8_t m2() const { return m_info.bM2; }                            ///< second of the M triple
    uint8_t m3() const { return m_info.bM3; }                            ///< third of the M triple
    uint16_t version() const { return m_info.wKivVersion; }              ///< the unit's version
    uint32_t zek() const { return m_info.dwZek; }                        ///< the unit's ZEK number
    uint32_t terminal() const { return m_info.dwKivTerminal; } ///< the unit's terminal number
    /** @brief The eight bytes of unit data. */
    std::array<uint8_t, 8> unitData() const
    {
        std::array<uint8_t, 8> out{};
        std::memcpy(out.data(), m_info.abUnitData, out.size());
        return out;
    }
    /** @brief The 654-byte record as the unit sent it. */
    const ::KivInfo &record() const { return m_info; }

  private:
    template <size_t N> static std::string Text(const char (&field)[N])
    {
        const void *end = std::memchr(field, '\0', N);
        return std::string(field, end != nullptr ? static_cast<const char *>(end) - field : N);
    }

    uint32_t m_index;
    ::KivInfo m_info;
};

/** @brief A run of bytes that the caller does not own: a block's data or a unit's. */
class Bytes
{
  public:
    Bytes() = default;
    /** @brief The `size` bytes at `data`. */
    Bytes(const uint8_t *data, size_t size) : m_data(data), m_size(size) {}
    const uint8_t *data() const { return m_data; }           ///< the first byte
    size_t size() const { return m_size; }                   ///< the number of bytes
    const uint8_t *begin() const { return m_data; }          ///< for range-for
    const uint8_t *end() const { return m_data + m_size; }   ///< for range-for
    uint8_t operator[](size_t i) const { return m_data[i]; } ///< byte `i`, unchecked

  private:
    const uint8_t *m_data = nullptr;
    size_t m_size = 0;
};

/**
 * @brief A block of read data, in the library's queue: units with consecutive
 *        addresses.
 *
 * A view, valid while the callback runs or until the range's iterator moves
 * on; copy what you keep.
 */
class Block
{
  public:
    /** @brief A view of a block the library handed out. */
    explicit Block(const ::KivDataBlock &b) : m_b(&b) {}
    int64_t lba() const { return m_b->qStartLba; }        ///< address of the first unit
    int64_t unitCount() const { return m_b->qUnitCount; } ///< number of units
    uint32_t unitSize() const { return m_b->dwUnitSize; } ///< bytes per unit
    const uint8_t *data() const { return m_b->abData; }   ///< the units, back to back
    /** @brief The number of data bytes: unitCount() times unitSize(). */
    size_t size() const
    {
        return static_cast<size_t>(m_b->qUnitCount) * static_cast<size_t>(m_b->dwUnitSize);
    }
    Bytes bytes() const { return Bytes(data(), size()); } ///< the data as a range
    /** @brief The bytes of unit `i` (0 to unitCount() - 1), unchecked. */
    Bytes unit(int64_t i) const
    {
        return Bytes(data() + static_cast<size_t>(i) * m_b->dwUnitSize, m_b->dwUnitSize);
    }
    /** @brief The unit status of unit `i`: 0 where the unit sent none (all of a
     *         block of 1-byte units, and units from the 129th on). */
    uint8_t unitStatus(int64_t i) const
    {
        return i >= 0 && i < KIV_BLOCK_STATUS_COUNT ? m_b->abStatus[i] : 0;
    }
    /** @brief The library's record. */
    const ::KivDataBlock &record() const { return *m_b; }

  private:
    friend class BlockRange;
    Block() = default;
    const ::KivDataBlock *m_b = nullptr;
};

/** @brief One entry of a summary map. */
struct MapEntry {
    uint8_t type = 0;  ///< the entry's bType
    int64_t value = 0; ///< the entry's qValue
};

/** @brief How a read or a write is asked for. */
struct AccessOptions {
    uint16_t unitSize = 512;                ///< bytes per unit: 512, or 1 for byte addresses
    Milliseconds timeout = kDefaultTimeout; ///< give up (and cancel) after this long without news
};

class Session;

namespace detail
{

// Timing of the waits; the host guide says why each is what it is.
constexpr int kFlowSleepMs = 20;       // while data are expected: drain this often
constexpr uint16_t kLongWaitMs = 1000; // when nothing but the end is expected
constexpr int64_t kShortestLongWaitMs = 100;
constexpr int64_t kEarlyMs = 40;  // a long wait shorter by this much was woken
constexpr int64_t kQuietMs = 500; // no block for this long: wait for the end instead
constexpr int kSettleWaits = 2;   // every unit in, still 4: long waits before giving up
// While waiting for units: discovery again this often.
constexpr int64_t kRefreshEveryMs = 1000;
// Pieces, so that a host that drains slowly holds at most one piece in the
// queue, and the library never reads a buffer the host may free.
constexpr size_t kReadPieceBytes = 16u << 20;
constexpr size_t kWritePieceBytes = 1u << 20;
constexpr int32_t kReadKind = 1;
// A piece whose acknowledgements proved nothing is read back; what differs
// is written again at most this often before the write gives up on it.
constexpr int kRewriteRounds = 3;

inline int64_t NowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

inline std::atomic<bool> &SessionFlag()
{
    static std::atomic<bool> open{false};
    return open;
}

// The library reads write data until the operation ends, also after a
// cancel that could not be sent; this buffer outlives every session.
inline std::vector<uint8_t> &WriteBuffer()
{
    static auto *buffer = new std::vector<uint8_t>();
    return *buffer;
}

// One long wait on the end of the operation: the status after it, and
// whether the library's end signal cut it short. That signal is the only
// thing that tells "ended with result 4" from "in progress" (both are status
// 4), so nothing else waits on it while an operation runs: draining sleeps
// instead, and a signal that came meanwhile ends the next long wait at once.
struct Wait {
    int32_t status;
    bool woken;
};

inline Wait WaitLong(int64_t leftMs = kLongWaitMs)
{
    const auto ms =
        static_cast<uint16_t>(std::clamp<int64_t>(leftMs, kShortestLongWaitMs, kLongWaitMs));
    const int64_t start = NowMs();
    const int32_t status = ::WaitForStatusChange(ms);
    return {status, NowMs() - start < ms - kEarlyMs};
}

// Waits for the end of an operation that fills no blocks (write, summary
// map). On success *result is the status it ended with, 4 included.
inline std::error_code WaitForEnd(Milliseconds timeout, int32_t *result)
{
    const int64_t deadline = NowMs() + timeout.count();
    for (;;) {
        const Wait w = WaitLong(deadline - NowMs());
        if (w.status != KIV_STATUS_IN_PROGRESS || w.woken) {
            *result = w.status;
            return {};
        }
        if (NowMs() >= deadline) {
            ::CancelCurrentOperation();
            return make_error_code(errc::timed_out);
        }
    }
}

// Before a request: a signal left from an earlier end must not end its wait.
inline void ForgetSignal()
{
    ::WaitForStatusChange(0);
}

} // namespace detail

/**
 * @brief The blocks of one read, as an input range that waits for each.
 *
 * Made by Session::blocks(). Moving the iterator on frees the block it showed
 * and waits for the next; the library's queue is drained while the range
 * waits. The read is asked for in pieces of at most 16 MiB, so the queue
 * never holds more than one piece. Leaving the loop early (or destroying the
 * range before its end) cancels the read. After the loop, error() tells how
 * the read ended. The range must not outlive its session, and the session
 * must not be moved while the range is in use.
 */
class BlockRange
{
  public:
    /** @brief The end of the range. */
    struct Sentinel {
    };

    /** @brief Input iterator over the blocks. */
    class Iterator
    {
      public:
        using iterator_category = std::input_iterator_tag; ///< single pass
        using value_type = Block;                          ///< a block view
        using difference_type = std::ptrdiff_t;            ///< unused
        using pointer = const Block *;                     ///< to the current block
        using reference = const Block &;                   ///< the current block

        /** @brief The block, valid until the iterator moves on. */
        const Block &operator*() const { return m_range->m_current; }
        /** @brief The block, valid until the iterator moves on. */
        const Block *operator->() const { return &m_range->m_current; }
        /** @brief Frees the block and waits for the next one (or the end). */
        Iterator &operator++()
        {
            m_range->Advance();
            return *this;
        }
        /** @brief True at the end of the read. */
        bool operator==(Sentinel) const { return !m_range->m_hasCurrent; }
        /** @brief False at the end of the read. */
        bool operator!=(Sentinel s) const { return !(*this == s); }

      private:
        friend class BlockRange;
        explicit Iterator(BlockRange *r) : m_range(r) {}
        BlockRange *m_range;
    };

    /** @brief Takes over the other range's read. */
    BlockRange(BlockRange &&other) noexcept : m_current(other.m_current) { Take(other); }
    /** @brief Takes over the other range's read; a read of this one is cancelled first. */
    BlockRange &operator=(BlockRange &&other) noexcept
    {
        if (this != &other) {
            Abandon();
            Take(other);
        }
        return *this;
    }
    BlockRange(const BlockRange &) = delete;
    BlockRange &operator=(const BlockRange &) = delete;
    /** @brief Cancels the read if it has not ended. */
    ~BlockRange() { Abandon(); }

    /** @brief Starts the read (once) and waits for its first block. */
    Iterator begin()
    {
        if (!m_started && !m_finished) {
            m_started = true;
            ::RemoveAllBlocks(); // blocks left from before are nobody's
            Advance();
        }
        return Iterator(this);
    }
    /** @brief The end of the blocks. */
    Sentinel end() const { return {}; }

    /** @brief How the read ended: empty on success; meaningful once the loop has ended. */
    std::error_code error() const { return m_error; }
    /**
     * @brief The result the unit ended the last piece with: 0, or 4 for a
     *        piece whose every unit came and that the unit ended with 4 (or
     *        without a last word); the unit's code after a unit error.
     */
    int32_t unitResult() const { return m_unitResult; }
    /** @brief The address the read has reached: every unit before it has been shown. */
    int64_t position() const { return m_next; }

  private:
    friend class Session;

    BlockRange(Session *session, int64_t lba, int64_t count, const AccessOptions &o,
               std::error_code early)
        : m_session(session), m_next(lba), m_end(lba + count), m_pieceEnd(lba),
          m_unitSize(o.unitSize), m_timeout(o.timeout), m_error(early), m_finished(bool(early))
    {
    }

    void Take(BlockRange &other) noexcept
    {
        m_session = other.m_session;
        m_next = other.m_next;
        m_end = other.m_end;
        m_pieceEnd = other.m_pieceEnd;
        m_unitSize = other.m_unitSize;
        m_timeout = other.m_timeout;
        m_lastNewsMs = other.m_lastNewsMs;
        m_error = other.m_error;
        m_unitResult = other.m_unitResult;
        m_active = other.m_active;
        m_started = other.m_started;
        m_pieceAsked = other.m_pieceAsked;
        m_finished = other.m_finished;
        m_hasCurrent = other.m_hasCurrent;
        m_current = other.m_current;
        other.m_active = false;
        other.m_finished = true;
        other.m_hasCurrent = false;
    }

    void Advance();
    bool TakeBlock();
    bool NextPiece();
    void Step();
    void Settle();
    void EndPiece(int32_t result)
    {
        m_active = false;
        m_unitResult = result;
    }
    void Finish(std::error_code ec);
    void Abandon();

    Session *m_session = nullptr;
    int64_t m_next = 0;     // the address the next block must start at
    int64_t m_end = 0;      // one past the last unit asked for
    int64_t m_pieceEnd = 0; // one past the last unit of the piece asked for last
    uint16_t m_unitSize = 512;
    Milliseconds m_timeout = kDefaultTimeout;
    int64_t m_lastNewsMs = 0; // the last block, or the start of the piece
    std::error_code m_error;
    int32_t m_unitResult = 0;
    bool m_active = false;     // a piece is in flight
    bool m_started = false;    // begin() has run
    bool m_pieceAsked = false; // a piece has been asked for
    bool m_finished = false;   // no more blocks will come
    bool m_hasCurrent = false;
    Block m_current;
};

/**
 * @brief The library, open: one per process.
 *
 * KivAPI.dll and libKivAPI.so hold one stream object for the whole process,
 * so only one session can be open at a time; a second Session::open() fails
 * with errc::session_already_open. Move-only: destroying the open session
 * cancels an operation in progress and closes the library.
 */
class Session
{
  public:
    /** @brief A session that is not open. */
    Session() = default;
    /** @brief Opens the library (Open); on failure `ec` says why and the session is not open. */
    static Session open(std::error_code &ec)
    {
        Session s;
        bool expected = false;
        if (!detail::SessionFlag().compare_exchange_strong(expected, true)) {
            ec = make_error_code(errc::session_already_open);
            return s;
        }
        if (::Open() != KIV_OPEN_OK) {
            detail::SessionFlag().store(false);
            ec = make_error_code(errc::open_failed);
            return s;
        }
        s.m_open = true;
        ec.clear();
        return s;
    }

    /** @brief Takes over the other session, which is then not open. */
    Session(Session &&other) noexcept
        : m_open(std::exchange(other.m_open, false)), m_lastUnitResult(other.m_lastUnitResult)
    {
    }
    /** @brief Takes over the other session; this one is closed first. */
    Session &operator=(Session &&other) noexcept
    {
        if (this != &other) {
            close();
            m_open = std::exchange(other.m_open, false);
            m_lastUnitResult = other.m_lastUnitResult;
        }
        return *this;
    }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    /** @brief Closes the session (see close()). */
    ~Session() { close(); }

    /** @brief True between a successful open() and close(). */
    bool isOpen() const { return m_open; }

    /**
     * @brief Cancels an operation in progress and closes the library (Close).
     *        Units and the selection stay for a later session.
     */
    void close()
    {
        if (!m_open) {
            return;
        }
        if (::GetStatus() == KIV_STATUS_IN_PROGRESS) {
            ::CancelCurrentOperation();
        }
        ::Close();
        m_open = false;
        detail::SessionFlag().store(false);
    }

    /** @brief The units in the registry now, in registry order. */
    std::vector<Unit> units() const
    {
        std::vector<Unit> out;
        const int32_t n = ::GetNumberOfKIVs();
        for (int32_t i = 0; i < n; ++i) {
            ::KivInfo info;
            if (::GetKivInfo(static_cast<uint32_t>(i), &info) == 1) {
                out.emplace_back(static_cast<uint32_t>(i), info);
            }
        }
        return out;
    }

    /**
     * @brief Waits until at least `count` units have announced themselves, at most
     *        `timeout`, broadcasting discovery again every second meanwhile, and
     *        returns the units there are then: fewer than `count` when the time
     *        ran out, so check the size. The Python binding's wait_for_units
     *        does the same.
     */
    std::vector<Unit> waitForUnits(size_t count, Milliseconds timeout = kDefaultTimeout) const
    {
        const int64_t deadline = detail::NowMs() + timeout.count();
        // A unit that started after Open missed its discovery and announces
        // itself only when asked again.
        int64_t nextRefresh = detail::NowMs() + detail::kRefreshEveryMs;
        while (m_open && static_cast<size_t>((std::max)(::GetNumberOfKIVs(), 0)) < count &&
               detail::NowMs() < deadline) {
            if (detail::NowMs() >= nextRefresh) {
                ::RefreshAvailableKIVs();
                nextRefresh = detail::NowMs() + detail::kRefreshEveryMs;
            }
            std::this_thread::sleep_for(Milliseconds(detail::kFlowSleepMs));
        }
        return units();
    }

    /** @brief Broadcasts discovery again; units already listed stay listed. */
    std::error_code refresh()
    {
        if (!m_open) {
            return make_error_code(errc::not_open);
        }
        return library_error(::RefreshAvailableKIVs());
    }

    /** @brief Selects the unit for every later operation. */
    std::error_code select(const Unit &unit) { return select(unit.index()); }
    /** @brief Selects the unit at registry index `index`. */
    std::error_code select(uint32_t index)
    {
        if (!m_open) {
            return make_error_code(errc::not_open);
        }
        return ::ConnectToKIV(index) == 1 ? std::error_code() : make_error_code(errc::no_such_unit);
    }

    /** @brief Reads `count` units from `lba` as a range of blocks (see BlockRange). */
    BlockRange blocks(int64_t lba, int64_t count, const AccessOptions &options = {})
    {
        std::error_code early;
        if (!m_open) {
            early = make_error_code(errc::not_open);
        } else if (count < 1 || lba < 0 || options.unitSize == 0) {
            early = make_error_code(errc::invalid_argument);
        }
        return BlockRange(this, lba, count, options, early);
    }

    /**
     * @brief Reads `count` units from `lba`, calling `onBlock` with each block in
     *        address order while the read goes on.
     *
     * `onBlock` takes a `const Block &` and returns `void`, or `bool` where
     * false stops (and cancels) the read; the result is then errc::cancelled.
     */
    template <typename F>
    std::error_code read(int64_t lba, int64_t count, F &&onBlock, const AccessOptions &options = {})
    {
        BlockRange range = blocks(lba, count, options);
        for (const Block &b : range) {
            if constexpr (std::is_same_v<decltype(onBlock(b)), bool>) {
                if (!onBlock(b)) {
                    return make_error_code(errc::cancelled);
                }
            } else {
                onBlock(b);
            }
        }
        return range.error();
    }

    /**
     * @brief Writes the `size` bytes at `data` (a whole number of units) from `lba` on,
     *        and returns once every unit is known to be written.
     *
     * The data are copied in pieces of 1 MiB, so the buffer is free again when
     * the call returns, whatever happened. A unit error is reported with the
     * address of the piece it happened in, through `*failedAt` when given.
     *
     * A piece that the library ends with KIV_RESULT_UNPROVED (the unit's
     * acknowledgements could not show which chunk they answered) is read back
     * whole and compared with the data; the units that differ are written
     * again and read back, at most three times. Units that still differ end
     * the write with errc::not_written, `*failedAt` the first of them; a read
     * back that fails ends it with its own error, `*failedAt` the piece.
     */
    std::error_code write(int64_t lba, const void *data, size_t size,
                          const AccessOptions &options = {}, int64_t *failedAt = nullptr)
    {
        if (!m_open) {
            return make_error_code(errc::not_open);
        }
        if (options.unitSize == 0 || size == 0 || size % options.unitSize != 0 || lba < 0) {
            return make_error_code(errc::invalid_argument);
        }
        const auto *bytes = static_cast<const uint8_t *>(data);
        const size_t piece = detail::kWritePieceBytes - detail::kWritePieceBytes % options.unitSize;
        for (size_t done = 0; done < size;) {
            const size_t n = (std::min)(piece, size - done);
            const int64_t at = lba + static_cast<int64_t>(done / options.unitSize);
            std::error_code ec = WritePiece(at, bytes + done, n, options);
            int64_t where = at;
            if (ec == errc::unproved) {
                ec = ProvePiece(at, bytes + done, n, options, &where);
            }
            if (ec) {
                if (failedAt != nullptr) {
                    *failedAt = where;
                }
                return ec;
            }
            done += n;
        }
        return {};
    }
    /** @brief Writes a vector of bytes; see the other overload. */
    std::error_code write(int64_t lba, const std::vector<uint8_t> &data,
                          const AccessOptions &options = {}, int64_t *failedAt = nullptr)
    {
        return write(lba, data.data(), data.size(), options, failedAt);
    }

    /** @brief Asks the unit for its summary map; `out` gets its entries, terminator left out. */
    std::error_code summaryMap(std::vector<MapEntry> &out, Milliseconds timeout = kDefaultTimeout)
    {
        out.clear();
        if (!m_open) {
            return make_error_code(errc::not_open);
        }
        detail::ForgetSignal();
        const int32_t rc = ::AccessData(::StrmPktAccess_SummaryMap, 0, 0, 0, 0, 0, 512, nullptr);
        if (rc != 0) {
            return library_error(rc);
        }
        int32_t result = 0;
        if (const std::error_code ec = detail::WaitForEnd(timeout, &result)) {
            return ec;
        }
        m_lastUnitResult = result;
        const ::MapSumEl *map = ::GetMapSumElArray();
        if (map == nullptr) {
            return result == KIV_RESULT_CANCELLED ? make_error_code(errc::cancelled)
                   : result != 0                  ? unit_error(result)
                                                  : make_error_code(errc::no_summary_map);
        }
        for (; map->qValue != 0; ++map) {
            out.push_back(MapEntry{map->bType, map->qValue});
        }
        return result == 0 ? std::error_code() : unit_error(result);
    }

    /** @brief Cancels the operation in progress, if any. */
    std::error_code cancel()
    {
        if (!m_open) {
            return make_error_code(errc::not_open);
        }
        return library_error(::CancelCurrentOperation());
    }

    /** @brief The result code the unit ended the last operation with (0 when none). */
    int32_t lastUnitResult() const { return m_lastUnitResult; }

  private:
    friend class BlockRange;

    std::error_code WritePiece(int64_t lba, const uint8_t *data, size_t size,
                               const AccessOptions &options)
    {
        std::vector<uint8_t> &buffer = detail::WriteBuffer();
        detail::ForgetSignal();
        buffer.assign(data, data + size);
        const int32_t rc = ::AccessData(::StrmPktAccess_Write, 0, lba,
                                        static_cast<int64_t>(size / options.unitSize), 0, 0,
                                        options.unitSize, buffer.data());
        if (rc != 0) {
            return library_error(rc);
        }
        int32_t result = 0;
        if (const std::error_code ec = detail::WaitForEnd(options.timeout, &result)) {
            return ec;
        }
        m_lastUnitResult = result;
        if (result == KIV_RESULT_CANCELLED) {
            return make_error_code(errc::cancelled);
        }
        if (result == KIV_RESULT_UNPROVED) {
            return make_error_code(errc::unproved);
        }
        return result == 0 ? std::error_code() : unit_error(result);
    }

    // Reads the piece back and writes again what differs until it reads back
    // equal. The library names the runs it could not prove only in its trace,
    // which the wrapper does not see, so the whole piece is read: more than
    // needed costs a read of at most one piece, less could cost data.
    std::error_code ProvePiece(int64_t lba, const uint8_t *data, size_t size,
                               const AccessOptions &options, int64_t *failedAt)
    {
        const size_t unitSize = options.unitSize;
        const int64_t units = static_cast<int64_t>(size / unitSize);
        std::vector<uint8_t> doubt(static_cast<size_t>(units), 1);
        for (int round = 0;; ++round) {
            const auto first = std::find(doubt.begin(), doubt.end(), 1) - doubt.begin();
            const auto last = doubt.rend() - std::find(doubt.rbegin(), doubt.rend(), 1);
            BlockRange range = blocks(lba + first, last - first, options);
            for (const Block &b : range) {
                for (int64_t i = 0; i < b.unitCount(); ++i) {
                    const int64_t rel = b.lba() + i - lba;
                    if (rel >= 0 && rel < units && b.unitStatus(i) == 0 &&
                        b.unitSize() == unitSize &&
                        std::memcmp(b.unit(i).data(), data + static_cast<size_t>(rel) * unitSize,
                                    unitSize) == 0) {
                        doubt[static_cast<size_t>(rel)] = 0;
                    }
                }
            }
            if (range.error()) {
                *failedAt = lba;
                return range.error();
            }
            const auto left = std::find(doubt.begin(), doubt.end(), 1) - doubt.begin();
            if (left == units) {
                return {};
            }
            if (round == detail::kRewriteRounds) {
                *failedAt = lba + left;
                return make_error_code(errc::not_written);
            }
            for (int64_t i = left; i < units;) {
                if (doubt[static_cast<size_t>(i)] == 0) {
                    ++i;
                    continue;
                }
                int64_t end = i;
                while (end < units && doubt[static_cast<size_t>(end)] == 1) {
                    ++end;
                }
                const std::error_code ec =
                    WritePiece(lba + i, data + static_cast<size_t>(i) * unitSize,
                               static_cast<size_t>(end - i) * unitSize, options);
                if (ec && ec != errc::unproved) { // the read back decides
                    *failedAt = lba + i;
                    return ec;
                }
                i = end;
            }
        }
    }

    bool m_open = false;
    int32_t m_lastUnitResult = 0;
};

inline void BlockRange::Finish(std::error_code ec)
{
    m_error = ec;
    m_finished = true;
    m_hasCurrent = false;
    m_session->m_lastUnitResult = m_unitResult;
}

inline void BlockRange::Abandon()
{
    if (m_active) {
        ::CancelCurrentOperation();
        m_active = false;
    }
    if (m_started && (m_hasCurrent || !m_finished)) {
        ::RemoveAllBlocks(); // what the cancelled read left must not reach the next one
    }
    m_hasCurrent = false;
    m_finished = true;
}

// Shows the oldest complete block, which must continue the read.
inline bool BlockRange::TakeBlock()
{
    const ::KivDataBlock *b = ::GetFirstBlock();
    if (b == nullptr) {
        return false;
    }
    if (b->qStartLba != m_next || b->dwUnitSize != m_unitSize || b->qUnitCount < 1 ||
        b->qUnitCount > m_pieceEnd - m_next) {
        Abandon();
        Finish(make_error_code(errc::unexpected_block));
        return true;
    }
    m_next += b->qUnitCount;
    m_lastNewsMs = detail::NowMs();
    m_current = Block(*b);
    m_hasCurrent = true;
    return true;
}

// Judges the piece that ended, then asks for the next one; false at the end.
inline bool BlockRange::NextPiece()
{
    if (m_pieceAsked) {
        const int32_t r = m_unitResult;
        if (r == KIV_RESULT_CANCELLED) {
            Finish(make_error_code(errc::cancelled));
            return false;
        }
        if (r != 0 && r != KIV_STATUS_IN_PROGRESS) {
            Finish(unit_error(r));
            return false;
        }
        if (m_next < m_pieceEnd) {
            Finish(r == 0 ? make_error_code(errc::incomplete) : unit_error(r));
            return false;
        }
    }
    if (m_next >= m_end) {
        Finish({});
        return false;
    }
    const int64_t pieceUnits =
        (std::max<int64_t>)(1, static_cast<int64_t>(detail::kReadPieceBytes / m_unitSize));
    const int64_t n = (std::min)(pieceUnits, m_end - m_next);
    detail::ForgetSignal();
    const int32_t rc = ::AccessData(detail::kReadKind, 0, m_next, n, 0, 0, m_unitSize, nullptr);
    if (rc != 0) {
        Finish(library_error(rc));
        return false;
    }
    m_pieceAsked = true;
    m_pieceEnd = m_next + n;
    m_active = true;
    m_unitResult = 0;
    m_lastNewsMs = detail::NowMs();
    return true;
}

// Every unit of the piece is in and the status says 4: the unit ended it
// with 4 (its signal is waiting, or comes now), or its last word is late.
inline void BlockRange::Settle()
{
    for (int i = 0; i < detail::kSettleWaits; ++i) {
        const detail::Wait w = detail::WaitLong();
        if (w.status != KIV_STATUS_IN_PROGRESS || w.woken) {
            EndPiece(w.status);
            return;
        }
    }
    // No last word: every unit is here anyway. The cancel leaves the library
    // idle, so that a late answer cannot end the next piece.
    ::CancelCurrentOperation();
    EndPiece(KIV_STATUS_IN_PROGRESS);
}

// One step while a piece is in flight: a short sleep while data come, a long
// wait on the end once they stopped coming.
inline void BlockRange::Step()
{
    if (m_next >= m_pieceEnd) {
        Settle();
        return;
    }
    if (detail::NowMs() - m_lastNewsMs < detail::kQuietMs) {
        std::this_thread::sleep_for(Milliseconds(detail::kFlowSleepMs));
        const int32_t status = ::GetStatus();
        if (status != KIV_STATUS_IN_PROGRESS) {
            EndPiece(status);
        }
        return;
    }
    const detail::Wait w = detail::WaitLong(m_lastNewsMs + m_timeout.count() - detail::NowMs());
    if (w.status != KIV_STATUS_IN_PROGRESS || w.woken) {
        EndPiece(w.status); // blocks still queued are taken before it is judged
    }
}

inline void BlockRange::Advance()
{
    if (m_hasCurrent) {
        ::RemoveFirstBlock();
        m_hasCurrent = false;
    }
    while (!m_finished) {
        if (TakeBlock()) {
            return;
        }
        if (!m_active) {
            if (!NextPiece()) {
                return;
            }
            continue;
        }
        Step();
        if (m_active && detail::NowMs() - m_lastNewsMs >= m_timeout.count()) {
            ::CancelCurrentOperation();
            m_active = false;
            ::RemoveAllBlocks();
            Finish(make_error_code(errc::timed_out));
        }
    }
}

} // namespace kiv

#endif // KIVAPI_KIVAPI_HPP

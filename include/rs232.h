/* SPDX-License-Identifier: MIT */
/*
 * rs232 - serial port layer for Linux.
 *
 * Ports
 *   A port is named by its port index, an int from 0 to 37 that selects one row of a
 *   fixed table of device paths. The numbering is part of this interface:
 *
 *      0-15  /dev/ttyS0   .. /dev/ttyS15      26-27  /dev/rfcomm0 .. /dev/rfcomm1
 *     16-21  /dev/ttyUSB0 .. /dev/ttyUSB5     28-29  /dev/ircomm0 .. /dev/ircomm1
 *     22-23  /dev/ttyAMA0 .. /dev/ttyAMA1     30-33  /dev/cuau0   .. /dev/cuau3
 *     24-25  /dev/ttyACM0 .. /dev/ttyACM1     34-37  /dev/cuaU0   .. /dev/cuaU3
 *
 *   RS232_GetPortnr() turns a device name (the path without "/dev/") into its index.
 *   RS232_OpenDevice() opens any device by its path and returns an index of 38 or more.
 *   RS232_BAUDRATE_MIN and RS232_BAUDRATE_MAX bound the rates, and RS232_CheckMode() tells
 *   the mode strings, that the open functions take.
 *   A port is open from an RS232_OpenComport() that returned 0, or an RS232_OpenDevice()
 *   that returned its index, until the matching RS232_CloseComport(). Every other
 *   operation on an index that is not open makes no system call, sets errno to EBADF
 *   and fails in its own way (see each function).
 *
 * Results
 *   Plain int codes; nothing here throws or ends the process. Would-block (EAGAIN) is
 *   never a failure. The transfer functions that do not wait (RS232_PollComport(),
 *   RS232_SendByte(), RS232_SendBuf(), RS232_cputs()) make one call and return 0 when the
 *   port cannot move bytes at once. The waiting ones, RS232_ReadTimeout(), RS232_ReadAny(),
 *   RS232_ReadUntilQuiet(), RS232_WriteTimeout() and RS232_Drain(), wait for bytes, room or
 *   the line up to a bound of the caller's; RS232_DrainForClose() is the close's own wait
 *   for the output, which a caller may run (and have a signal cut short) before
 *   RS232_CloseComport(). RS232_SendBreak() and RS232_CloseComport() also wait, through
 *   signals.
 *
 * Signals
 *   A signal caught by a handler (with or without SA_RESTART) while a waiting call waits
 *   ends the call: it returns the count when bytes moved, else -1 with errno EINTR, however
 *   the signal and the port's readiness come together. From its first wait to its return
 *   the call keeps every signal of the thread blocked but inside its ppoll(2)s, which let
 *   in the signals of the wait mask: so a signal that comes while the call reads, writes or
 *   asks is caught in its next wait, and one that comes as a wait ends is caught before the
 *   call goes on. The wait mask is the thread's own signal mask at the call, unless
 *   RS232_SetWaitMask() gave one. A signal caught before the call's first wait (before the
 *   call, with the thread's own mask) is not seen by it; a caller that must not miss one
 *   keeps it blocked and lets it in with RS232_SetWaitMask(). A signal the wait mask keeps
 *   blocked (one a signalfd(2) takes, say) stays pending and ends no wait.
 *
 * Messages
 *   RS232_OpenComport() prints a refused argument on standard output (puts/printf).
 *   A failed system call in RS232_OpenComport(), RS232_CloseComport() or a line driver
 *   (RS232_enableDTR() and the three like it) is reported on standard error with
 *   perror(): the fixed text, ": ", the system's text for errno, a newline. Every other
 *   function prints nothing. RS232_SetMessageHandler() sends both kinds to a function of
 *   the caller's instead, and then the layer prints nothing at all.
 *
 * Arguments
 *   Arguments that cannot be right are refused before any system call: a negative size,
 *   or no buffer with a positive size, fails with EINVAL; a NULL text is refused by
 *   each function as it says.
 *
 * errno
 *   After a failure errno holds the value that the failed system call left, EBADF for
 *   an index that is not open (or outside 0 to 37 for RS232_OpenComport()), EINVAL for
 *   any other refused argument, EIO for a device that has hung up, or as each function
 *   says. Successful calls may leave errno changed.
 *
 * Threads
 *   No locks are taken, and nothing is shared between ports: each port has rows of its
 *   own in the layer's tables. Different ports may be used from different threads at
 *   once, opened and closed included. On one port, one thread may read while another
 *   writes:
 *     reading  RS232_PollComport(), RS232_ReadTimeout(), RS232_ReadAny(),
 *              RS232_ReadUntilQuiet(), RS232_flushRX()
 *     writing  RS232_SendByte(), RS232_SendBuf(), RS232_cputs(), RS232_WriteTimeout(),
 *              RS232_Drain(), RS232_DrainForClose(), RS232_flushTX(), RS232_SendBreak(),
 *              the line drivers and RS232_SetDTR(), RS232_SetRTS(), RS232_SetLines()
 *     asking   RS232_GetPortFd(), RS232_InputWaiting(), RS232_OutputWaiting(), the line
 *              queries, RS232_GetModemLines()
 *   At most one reading call and one writing call are under way at a time; asking calls
 *   may overlap with these and with each other. RS232_OpenComport(), RS232_CloseComport()
 *   and RS232_flushRXTX() must not overlap with any other call on that port.
 *   RS232_GetPortnr() and RS232_CheckMode() may be called from any thread at any time.
 *   RS232_SetMessageHandler() sets one handler for the whole process: set it before ports
 *   are used from other threads. RS232_SetWaitMask() sets the calling thread's own.
 *   Between processes, an open port holds an exclusive flock() on its device, which
 *   refuses every other opener that asks for it.
 */
#ifndef RS232_H
#define RS232_H

/* sigset_t, for RS232_SetWaitMask(). */
#include <signal.h>

#if defined(__GNUC__)
#define RS232_API __attribute__((visibility("default")))
#else
#define RS232_API
#endif

/* Nothing here throws: C++ callers see every function noexcept, from C++11 on. */
#if defined(__cplusplus) && __cplusplus >= 201103L
#define RS232_NOEXCEPT noexcept
#else
#define RS232_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Port index of a device name such as "ttyUSB0" (no "/dev/" in front), or -1 when no
 * row has that name (or devname is NULL). The match is of whole texts, byte for byte,
 * case significant; names longer than 16 bytes never match. Prints nothing; needs no
 * open port.
 */
RS232_API int RS232_GetPortnr(const char* devname) RS232_NOEXCEPT;

/* The range of rates, in bits per second, that RS232_OpenDevice() takes; the rates of
 * RS232_OpenComport() run from the one to the other. */
#define RS232_BAUDRATE_MIN 50
#define RS232_BAUDRATE_MAX 4000000

/*
 * 0 when the open functions take mode (see RS232_OpenComport()), else -1 with errno
 * EINVAL, a NULL mode included. Prints nothing; needs no open port.
 */
RS232_API int RS232_CheckMode(const char* mode) RS232_NOEXCEPT;

/*
 * Opens, locks and configures port comport_number.
 *
 *   baudrate  one of 50 75 110 134 150 200 300 600 1200 1800 2400 4800 9600 19200 38400
 *             57600 115200 230400 460800 500000 576000 921600 1000000 1152000 1500000
 *             2000000 2500000 3000000 3500000 4000000
 *   mode      three characters: data bits '5'-'8', parity 'N' 'E' 'O' (either case),
 *             stop bits '1' or '2', e.g. "8N1"
 *   flowctrl  0 for none, any other value for hardware RTS/CTS flow control
 *
 * The device is opened read/write, non-blocking, close-on-exec (programs that this one
 * starts do not inherit it), not as controlling terminal; an exclusive flock() is taken
 * without waiting; its settings are saved and replaced by raw ones built from the
 * arguments alone (VMIN and VTIME 0, so reads never wait); the input and output speeds
 * are read back (a driver may keep a rate it cannot make and still report success; the
 * frame is not compared); then DTR and RTS are raised.
 *
 * Returns 0 when the port is open, 1 when it is not. A refused argument prints one of
 * these on standard output, touches no device and sets errno (EBADF for the index,
 * EINVAL for the others):
 *   "illegal comport number\n"          index outside 0 to 37
 *   "invalid baudrate\n"                rate not in the list above
 *   "invalid mode \"%s\"\n"             mode not three characters long (NULL: as "")
 *   "invalid number of data-bits '%c'\n"
 *   "invalid parity '%c'\n"
 *   "invalid number of stop bits '%c'\n"
 * A failed step prints with perror() and undoes the steps before it:
 *   "unable to open comport "           open()
 *   "Another process has locked the comport."   flock(), also when this process holds it
 *   "unable to read portsettings "      tcgetattr()
 *   "unable to adjust portsettings "    tcsetattr(), or the speed read back is not the
 *                                       one asked for (errno EINVAL)
 *   "unable to get portstatus"          TIOCMGET (a device without modem lines)
 *   "unable to set portstatus"          TIOCMSET
 * An index that is already open is refused before any system call: "Another process has
 * locked the comport." with errno EBUSY; the open port keeps its descriptor and device.
 */
RS232_API int RS232_OpenComport(int comport_number, int baudrate, const char* mode,
                                int flowctrl) RS232_NOEXCEPT;

/* Flag of RS232_OpenDevice(): leave DTR and RTS as they are, at the open and the close. */
#define RS232_KEEP_LINES 1

/*
 * Opens, locks and configures the device at path (symlinks followed), as
 * RS232_OpenComport() does a table row, and returns its port index, the lowest free one
 * of 38 to 101, which every function of the layer takes; RS232_CloseComport() gives the
 * index back. Prints nothing: -1 and errno report every failure. It differs from
 * RS232_OpenComport() in:
 *
 *   baudrate  any rate from RS232_BAUDRATE_MIN to RS232_BAUDRATE_MAX (50 to 4000000); one
 *             that is not in the list above is set with termios2 (BOTHER). The rate the
 *             port runs at must lie within 1 % of the one asked for: the driver's rates
 *             read back (TCGETS2) and, for the 8250 family (TIOCGSERIAL type PORT_8250
 *             to PORT_16550A_FSL64), the rate its divisor of baud_base gives, since its
 *             driver reports the rate asked for.
 *   lines     a device without modem lines (TIOCMGET fails with ENOTTY or EINVAL, as on
 *             a pseudo-terminal) opens; its line functions fail as on such a device, and
 *             the close leaves the lines alone.
 *   flags     0, or RS232_KEEP_LINES: DTR and RTS are not raised at the open nor lowered
 *             at the close, and the settings put back at the close have HUPCL cleared,
 *             so that close(2) does not lower DTR either.
 *
 * errno:
 *   EINVAL  path or mode NULL, a rate outside RS232_BAUDRATE_MIN to RS232_BAUDRATE_MAX, a
 *           mode RS232_CheckMode() refuses, an unknown flag (all before any system
 *           call); or the rate read back is not within 1 % (the settings are then put
 *           back)
 *   EMFILE  all 64 rows of devices opened by path are in use
 *   ENOTTY  path is no terminal device (a directory, FIFO, regular file, /dev/null):
 *           refused before any setting is touched
 *   others  of the failed call: stat(2) and open(2) (ENOENT, EACCES), flock(2)
 *           (EWOULDBLOCK: another descriptor holds the lock), TCGETS2, tcsetattr(3) or
 *           TCSETS2, TIOCMSET
 * A failed step undoes the steps before it. Different paths may be opened from
 * different threads at once.
 */
RS232_API int RS232_OpenDevice(const char* path, int baudrate, const char* mode, int flowctrl,
                               int flags) RS232_NOEXCEPT;

/*
 * Closes an open port: lets the bytes still queued go out (RS232_DrainForClose()'s wait,
 * here not ended by signals), lowers DTR and RTS, puts back the settings saved at the
 * open, releases the lock and closes the descriptor. Reports a failed TIOCMGET with
 * "unable to get portstatus" (and then leaves the lines alone) and a failed TIOCMSET with
 * "unable to set portstatus" on standard error, and finishes in every case. An index that
 * is not open: nothing happens, errno is EBADF. A device opened without modem lines or
 * with RS232_KEEP_LINES keeps its lines.
 *
 * The bytes in the output queue (TIOCOUTQ) go out with the rate, frame and lines
 * they were written under: when the queue holds bytes, the close waits, in sleeps of
 * 10 ms, while it shrinks and then, where the driver tells (TIOCSERGETLSR), until the
 * UART's transmitter is empty. It waits no longer than
 *   - the line time of the bytes queued when it starts, plus 100 ms, and 5 s at most;
 *     a character takes its start bit, data bits, parity bit and stop bits at the
 *     port's rate: 4096 bytes of 8N1 need 0.36 s at 115200 and 4.3 s at 9600;
 *   - the line time of 512 characters plus 100 ms in which the queue does not get
 *     shorter (a held line, a stalled device): 144 ms at 115200, 633 ms at 9600.
 * What is left then is discarded with tcflush(TCOFLUSH), so that close() need not wait
 * for it up to the kernel's closing_wait (30 s by default). An empty queue is not waited
 * for, nor its transmitter (some drivers never report it empty); nor is a driver that
 * cannot report its queue, or a device that has hung up (TIOCOUTQ fails). A signal
 * caught meanwhile ends one sleep early, not the wait. On a pseudo-terminal TIOCOUTQ is
 * always 0 (see RS232_OutputWaiting()): the close finds nothing to wait for.
 */
RS232_API void RS232_CloseComport(int comport_number) RS232_NOEXCEPT;

/*
 * The close's wait for the output (see RS232_CloseComport()) on its own, for a caller
 * that must be able to stop it: the same bounds, the same cases not waited for, but a
 * signal ends it. Call it with the signals that may stop it unblocked, or let in by
 * RS232_SetWaitMask(); if it does not
 * return 0, discard what is left with RS232_flushTX(), then RS232_CloseComport() finds
 * nothing to wait for. Returns 0 when the output has gone, or the close would not wait
 * (nothing queued, a driver that cannot report its queue, a device that has hung up);
 * else -1 with errno:
 *   ETIMEDOUT  a bound ran out with bytes still queued; nothing is discarded
 *   EINTR      a signal was caught during the wait (see Signals above): the sleep it
 *              comes in is cut short at once
 *   EBADF      an index that is not open
 * The wait sleeps in ppoll(2) with the wait mask (see Signals above). Prints nothing. A
 * writing call (see Threads above).
 */
RS232_API int RS232_DrainForClose(int comport_number) RS232_NOEXCEPT;

/*
 * The descriptor of an open port, for callers that wait for it in an event loop; -1 with
 * errno EBADF for an index that is not open. Prints nothing. The descriptor stays the
 * layer's. A caller may, as an asking call (see Threads above), wait on it with poll(2),
 * select(2) or epoll(7), and ask with fstat(2), tcgetattr(3) and the ioctls FIONREAD,
 * TIOCOUTQ and TIOCMGET. Everything else goes through the layer: do not read, write or
 * close it, change its settings (tcsetattr(3)), flags (fcntl(2)), lines or lock, nor
 * wait with tcdrain(3), which has no bound (see RS232_Drain()).
 */
RS232_API int RS232_GetPortFd(int comport_number) RS232_NOEXCEPT;

/*
 * Reads what has arrived, at most size bytes, into buf with one read(). Returns the
 * count (no terminating NUL is added), 0 when nothing is waiting, -1 on any other
 * failure (EINTR included). A device that has hung up (an unplugged adapter, a line
 * whose far end has gone) would read 0 bytes for ever; it fails instead with errno EIO.
 * A negative size, or a NULL buf with a positive size: -1 with EINVAL, buf untouched.
 * Prints nothing.
 */
RS232_API int RS232_PollComport(int comport_number, unsigned char* buf, int size) RS232_NOEXCEPT;

/*
 * Writes one byte (0 included) with one write(). Returns 0 when the write did not fail
 * or would block (the byte is then not sent), 1 on any other failure. Prints nothing.
 */
RS232_API int RS232_SendByte(int comport_number, unsigned char byte) RS232_NOEXCEPT;

/*
 * Writes size bytes from buf with one write(). Returns the count the driver accepted,
 * which may be below size (the rest is not sent), 0 when the output would block, -1 on
 * any other failure. A negative size, or a NULL buf with a positive size: -1 with
 * EINVAL, nothing sent. Prints nothing.
 */
RS232_API int RS232_SendBuf(int comport_number, const unsigned char* buf, int size) RS232_NOEXCEPT;

/*
 * Writes text without its terminating NUL, one write() of one byte per character.
 * Results are not examined: a character the driver refuses is lost. A NULL text sends
 * nothing and sets errno to EINVAL. Prints nothing.
 */
RS232_API void RS232_cputs(int comport_number, const char* text) RS232_NOEXCEPT;

/* Discard data received and not read (RX), written and not sent (TX), or both, with
 * one tcflush(). Print nothing. */
RS232_API void RS232_flushRX(int comport_number) RS232_NOEXCEPT;
RS232_API void RS232_flushTX(int comport_number) RS232_NOEXCEPT;
RS232_API void RS232_flushRXTX(int comport_number) RS232_NOEXCEPT;

/*
 * Line queries: 1 when the input line is active, else 0; also 0 when the lines cannot
 * be read (or the index is not open). Each call reads the lines afresh with TIOCMGET.
 * Print nothing.
 */
RS232_API int RS232_IsDCDEnabled(int comport_number) RS232_NOEXCEPT;
RS232_API int RS232_IsRINGEnabled(int comport_number) RS232_NOEXCEPT;
RS232_API int RS232_IsCTSEnabled(int comport_number) RS232_NOEXCEPT;
RS232_API int RS232_IsDSREnabled(int comport_number) RS232_NOEXCEPT;

/*
 * Line drivers: raise or lower DTR or RTS. Each reads the modem status word, changes
 * its one bit and writes the whole word back, also when the line already has that
 * level. A failed read prints "unable to get portstatus" and writes nothing; a failed
 * write prints "unable to set portstatus"; both with perror() on standard error. The
 * port stays open either way.
 */
RS232_API void RS232_enableDTR(int comport_number) RS232_NOEXCEPT;
RS232_API void RS232_disableDTR(int comport_number) RS232_NOEXCEPT;
RS232_API void RS232_enableRTS(int comport_number) RS232_NOEXCEPT;
RS232_API void RS232_disableRTS(int comport_number) RS232_NOEXCEPT;

/*
 * The bits of the modem status word, the values of <sys/ioctl.h>'s TIOCM_DTR and so on,
 * which MIPS numbers apart from the other platforms.
 */
#define RS232_DTR 0x002 /* data terminal ready, an output */
#define RS232_RTS 0x004 /* request to send, an output */
#if defined(__mips__)
#define RS232_CTS 0x040
#define RS232_DCD 0x100
#define RS232_RI 0x200
#define RS232_DSR 0x400
#else
#define RS232_CTS 0x020 /* clear to send */
#define RS232_DCD 0x040 /* data carrier detect (TIOCM_CAR) */
#define RS232_RI 0x080  /* ring indicator (TIOCM_RNG) */
#define RS232_DSR 0x100 /* data set ready */
#endif

/*
 * Sends a BREAK: the line held at its space level for duration_ms milliseconds (TIOCSBRK,
 * a sleep, TIOCCBRK), or for the kernel's standard time when duration_ms is 0. A signal
 * does not cut a BREAK of duration_ms above 0 short: the sleep goes on through it, and the
 * call returns 0. duration_ms 0 is tcsendbreak(fd, 0), the kernel's own wait: on a UART
 * Linux first waits, without bound, until the output queue is empty, as tcdrain(3) does,
 * then holds the BREAK for 250 ms; a signal caught in either wait ends it with -1 and EINTR,
 * the BREAK perhaps cut short, and the wait mask (see Signals above) has no part in it. A
 * pseudo-terminal has no BREAK: the request returns 0 at once, and nothing is sent. Returns
 * 0, or -1 with errno: EINVAL for a negative duration_ms, EBADF for an index that is not
 * open, else the error of the request. Prints nothing. A writing call (see Threads above).
 */
RS232_API int RS232_SendBreak(int comport_number, int duration_ms) RS232_NOEXCEPT;

/*
 * Raise (level not 0) or lower (level 0) DTR or RTS alone, with one TIOCMBIS or TIOCMBIC,
 * so that a change of the other line is never written over. Returns 0, or -1 with errno:
 * EBADF for an index that is not open, else the error of the request (ENOTTY or EINVAL on
 * a device without modem lines). Print nothing. Writing calls (see Threads above).
 */
RS232_API int RS232_SetDTR(int comport_number, int level) RS232_NOEXCEPT;
RS232_API int RS232_SetRTS(int comport_number, int level) RS232_NOEXCEPT;

/*
 * Sets the lines of mask (RS232_DTR, RS232_RTS or both) to their bits in levels, both at
 * once: one TIOCMBIS or TIOCMBIC when they go the same way, else one TIOCMGET and one
 * TIOCMSET of the whole word. A mask of 0 makes no request. Returns 0, or -1 with errno:
 * EINVAL for a mask with other bits, EBADF for an index that is not open, else the error of
 * the request. Prints nothing. A writing call (see Threads above).
 */
RS232_API int RS232_SetLines(int comport_number, int mask, int levels) RS232_NOEXCEPT;

/*
 * The whole modem status word (TIOCMGET): RS232_DTR, RS232_RTS, RS232_CTS, RS232_DSR,
 * RS232_DCD, RS232_RI and whatever else the driver sets. Returns the word, or -1 with errno:
 * EBADF for an index that is not open, else the error of the request (ENOTTY or EINVAL on a
 * device without modem lines). Prints nothing. An asking call (see Threads above).
 */
RS232_API int RS232_GetModemLines(int comport_number) RS232_NOEXCEPT;

/*
 * Waiting reads: read into buf what arrives, at most size bytes, and return when
 *   RS232_ReadTimeout()     size bytes have come,
 *   RS232_ReadAny()         at least one byte has come,
 *   RS232_ReadUntilQuiet()  no byte has come for gap_ms (> 0) after the last one, or size
 *                           bytes have come,
 * or when timeout_ms have passed since the call began, whichever is first. timeout_ms 0
 * takes what is there without waiting; a negative timeout_ms waits without limit. The gap
 * of RS232_ReadUntilQuiet() counts only from a byte: when nothing comes at all it waits the
 * whole timeout_ms (without limit for a negative one), as RS232_ReadTimeout() does. The wait
 * is ppoll(2) on the port's descriptor: no time is spent awake while nothing comes.
 *
 * Returns the count read (0 when the time ran out before anything came), or -1 with errno
 * when the call failed before any byte came. As read(2) does, a call that fails or is
 * interrupted after some bytes came returns their count instead; the next call then
 * reports the failure (a hang-up stays). errno:
 *   EINTR   a signal was caught during the wait (see Signals above);
 *   EIO     the device has hung up, reported at once;
 *   EINVAL  a negative size, a NULL buf with a positive size, or gap_ms not above 0;
 *   EBADF   an index that is not open;
 *   or the error of read(2).
 * size 0 returns 0 at once. No terminating NUL is added. Print nothing. Reading calls (see
 * Threads above).
 */
RS232_API int RS232_ReadTimeout(int comport_number, unsigned char* buf, int size,
                                int timeout_ms) RS232_NOEXCEPT;
RS232_API int RS232_ReadAny(int comport_number, unsigned char* buf, int size,
                            int timeout_ms) RS232_NOEXCEPT;
RS232_API int RS232_ReadUntilQuiet(int comport_number, unsigned char* buf, int size, int timeout_ms,
                                   int gap_ms) RS232_NOEXCEPT;

/*
 * A waiting write: sends all size bytes from buf, waiting (ppoll(2)) for room in the output
 * queue while it is full, for no longer than timeout_ms in all (0: what fits now; negative:
 * no limit). Returns the count sent, which is below size when the time ran out, or -1 with
 * errno when the call failed before any byte was sent: EINTR (a signal was caught during
 * the wait, see Signals above), EIO (hung up), EINVAL (a
 * negative size, or a NULL buf with a positive size), EBADF, or the error of write(2). As
 * with the waiting reads, a failure after some bytes went returns their count. Sent means
 * taken by the driver: see RS232_Drain() for the line. Prints nothing. A writing call (see
 * Threads above).
 */
RS232_API int RS232_WriteTimeout(int comport_number, const unsigned char* buf, int size,
                                 int timeout_ms) RS232_NOEXCEPT;

/*
 * Queue counts: the bytes received and not yet read (FIONREAD), and the bytes written and
 * not yet sent by the driver (TIOCOUTQ). Return the count, or -1 with errno (EBADF for an
 * index that is not open, else the error of the request). A pseudo-terminal hands every
 * byte written to its far end's queue at once, so its TIOCOUTQ, and RS232_OutputWaiting(),
 * is always 0, however much the far end has not read. Print nothing. Asking calls (see
 * Threads above).
 */
RS232_API int RS232_InputWaiting(int comport_number) RS232_NOEXCEPT;
RS232_API int RS232_OutputWaiting(int comport_number) RS232_NOEXCEPT;

/*
 * Waits until the output queue has gone out on the line, for no longer than timeout_ms
 * (negative: no limit): the close's wait (see RS232_CloseComport()), its sleeps of 10 ms and
 * the transmitter included, with this bound in place of both of its own. Neither the
 * close's cap nor its stall window applies: a line held by flow control for longer than
 * the stall window is waited for while it lets go within timeout_ms. Discards nothing. An
 * empty queue returns at once, so on a pseudo-terminal (whose TIOCOUTQ is always 0, see
 * RS232_OutputWaiting()) it always returns 0 at once. Returns 0, or -1 with errno:
 * ETIMEDOUT when bytes are still queued at timeout_ms (a held line, flow control), EINTR
 * when a signal is caught (see Signals above), EBADF for an index that is not open, else the
 * error of TIOCOUTQ (EIO for a device that has hung up). Prints nothing. A writing call (see
 * Threads above).
 */
RS232_API int RS232_Drain(int comport_number, int timeout_ms) RS232_NOEXCEPT;

/* The kinds of the layer's messages (see Messages above). */
enum {
  RS232_MESSAGE_REFUSAL = 0, /* an argument RS232_OpenComport() refuses (standard output) */
  RS232_MESSAGE_ERROR = 1    /* a failed system call, as perror() prints it (standard error) */
};

/* A receiver of the layer's messages: kind, the whole text as it would be printed (its
 * newline included), and the data given to RS232_SetMessageHandler(). */
typedef void (*RS232_MessageHandler)(int kind, const char* text, void* data);

/*
 * Sends every message of the layer to handler, with data, in place of printing it; NULL
 * (the default) prints them where Messages above says, through stdio as ever. The
 * handler is called in the thread of the call that reports, before that call returns;
 * it must not call the layer (nor throw, in C++); errno is the same after it as before,
 * whatever the handler does. A text is at most 255 bytes: one longer (only a refused mode
 * string of more than 240 characters makes one) is cut to 254 bytes and its newline.
 * One setting for the whole process: set it before ports are used from other threads.
 * Prints nothing; needs no open port.
 */
RS232_API void RS232_SetMessageHandler(RS232_MessageHandler handler, void* data) RS232_NOEXCEPT;

/*
 * Gives the signal mask that the layer's waits in the calling thread hand to ppoll(2) (see
 * Signals above), as ppoll(2) takes it: the signals it holds stay blocked in the waits, the
 * others are let in. NULL (the default) goes back to the thread's own mask at each call.
 * With it, a thread that keeps a signal blocked and lets it in only here cannot miss it:
 * one that comes outside a wait stays pending until the next wait, which it ends at once
 * with EINTR (or the count moved). For example, a loop that stops at SIGINT:
 *
 *   sigset_t stop, in_waits;
 *   sigemptyset(&stop);
 *   sigaddset(&stop, SIGINT);
 *   pthread_sigmask(SIG_BLOCK, &stop, &in_waits);  (its handler installed before)
 *   sigdelset(&in_waits, SIGINT);
 *   RS232_SetWaitMask(&in_waits);
 *   while (!stopped && (n = RS232_ReadAny(port, buf, sizeof buf, -1)) >= 0) ...
 *
 * One setting per thread, kept until it is given again; it does not reach the close's wait
 * nor RS232_SendBreak(). Returns 0; nothing is refused. Prints nothing; needs no open port.
 * Declared where <signal.h> declares sigset_t (SIG_BLOCK defined: POSIX, not strict C89).
 */
#ifdef SIG_BLOCK
RS232_API int RS232_SetWaitMask(const sigset_t* mask) RS232_NOEXCEPT;
#endif

#ifdef __cplusplus
}
#endif

#endif /* RS232_H */

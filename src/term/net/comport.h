// SPDX-License-Identifier: MIT
// RFC 2217's COM-PORT-OPTION subnegotiations: the client's requests as bytes for the wire,
// and the server's answers and notifications (the command's number + 100) read back.
#ifndef RS232TERM_NET_COMPORT_H
#define RS232TERM_NET_COMPORT_H

#include <cstddef>
#include <cstdint>

namespace comport {

enum Command : uint8_t {
  kSignature = 0,
  kSetBaudrate = 1,
  kSetDatasize = 2,
  kSetParity = 3,
  kSetStopsize = 4,
  kSetControl = 5,
  kNotifyLinestate = 6,
  kNotifyModemstate = 7,
  kFlowSuspend = 8,
  kFlowResume = 9,
  kSetLinestateMask = 10,
  kSetModemstateMask = 11,
  kPurgeData = 12,
};
constexpr uint8_t kLastCommand = kPurgeData;
// The server's number for a command.
constexpr uint8_t kServer = 100;

// SET-CONTROL's values.
enum Control : uint8_t {
  kFlowAsk = 0,
  kFlowNone = 1,
  kFlowXonXoff = 2,
  kFlowHardware = 3,
  kBreakAsk = 4,
  kBreakOn = 5,
  kBreakOff = 6,
  kDtrAsk = 7,
  kDtrOn = 8,
  kDtrOff = 9,
  kRtsAsk = 10,
  kRtsOn = 11,
  kRtsOff = 12,
};

// NOTIFY-MODEMSTATE's bits.
constexpr uint8_t kModemDcd = 0x80;
constexpr uint8_t kModemRi = 0x40;
constexpr uint8_t kModemDsr = 0x20;
constexpr uint8_t kModemCts = 0x10;

// The command's name as RFC 2217 spells it ("SET-BAUDRATE"), "?" for none.
const char* name(uint8_t command);

// IAC SB COM-PORT-OPTION command value IAC SE, IAC doubled: the value in 4 bytes of network
// order for SET-BAUDRATE, none for SIGNATURE, else 1 byte. The count written, 0 when cap is
// too small (22 bytes always do).
size_t request(uint8_t command, uint32_t value, uint8_t* out, size_t cap);
constexpr size_t kMaxRequest = 22;

// A subnegotiation of option 44 from the server, read: the command (without the 100) and
// its value. False for what is none (a client's number, a short value).
struct Answer {
  uint8_t command = 0;
  uint32_t value = 0;
};
bool parse(const uint8_t* body, size_t n, Answer* answer);

}  // namespace comport

#endif

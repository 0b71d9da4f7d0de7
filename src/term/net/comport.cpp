// SPDX-License-Identifier: MIT
#include "comport.h"

#include "telnet.h"

#include <array>

namespace comport {

namespace {

// Indexed by the command's number, so the order has to follow the Command enum; the static_assert
// below keeps the count equal to kLastCommand + 1.
constexpr std::array<const char*, kLastCommand + 1> kNames = {
    "SIGNATURE",           "SET-BAUDRATE",       "SET-DATASIZE",       "SET-PARITY",
    "SET-STOPSIZE",        "SET-CONTROL",        "NOTIFY-LINESTATE",   "NOTIFY-MODEMSTATE",
    "FLOWCONTROL-SUSPEND", "FLOWCONTROL-RESUME", "SET-LINESTATE-MASK", "SET-MODEMSTATE-MASK",
    "PURGE-DATA",
};
static_assert(kNames.size() == kLastCommand + 1);

// The value's byte count for each command: SET-BAUDRATE has 4, SIGNATURE and the two flow-control
// notices have none, and every other command has 1.
size_t value_size(uint8_t command) {
  switch (command) {
    case kSetBaudrate:
      return 4;
    case kSignature:
    case kFlowSuspend:
    case kFlowResume:
      return 0;
    default:
      return 1;
  }
}

}  // namespace

const char* name(uint8_t command) {
  if (command >= kNames.size()) return "?";
  return kNames.at(command);
}

// The body is the command byte, then the value's low size bytes with the most significant first.
// For example, SET-BAUDRATE 9600 gives 01 00 00 25 80.
size_t request(uint8_t command, uint32_t value, uint8_t* out, size_t cap) {
  uint8_t body[1 + sizeof(uint32_t)] = {command};
  const size_t size = value_size(command);
  for (size_t i = 0; i < size; ++i) {
    body[1 + i] = static_cast<uint8_t>(value >> (8 * (size - 1 - i)));
  }
  return telnet::encode_subnegotiation(telnet::kComPort, body, 1 + size, out, cap);
}

bool parse(const uint8_t* body, size_t n, Answer* answer) {
  // Only the server's numbers 100 to 112 are accepted; a client's number or an unknown one returns
  // false.
  if (n < 1 || body[0] < kServer || body[0] > kServer + kLastCommand) return false;
  const auto command = static_cast<uint8_t>(body[0] - kServer);
  const size_t size = value_size(command);
  if (n < 1 + size) return false;
  uint32_t value = 0;
  // Bytes past the command's value size are ignored.
  for (size_t i = 0; i < size; ++i) value = value << 8 | body[1 + i];
  answer->command = command;
  answer->value = value;
  return true;
}

}  // namespace comport

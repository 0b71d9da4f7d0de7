// SPDX-License-Identifier: MIT
// The C example's twin in C++: sends a line to a serial device, prints what comes back
// and the modem lines.
//   rs232-hello-cpp [port [line]]     e.g.  rs232-hello-cpp ttyUSB0 AT
#include <rs232.h>

#include <chrono>
#include <cstddef>
#include <iostream>
#include <string>

int main(int argc, char* argv[]) {
  const std::string name = argc > 1 ? argv[1] : "ttyUSB0";
  const std::string line = std::string(argc > 2 ? argv[2] : "hello") + "\r\n";
  const int port = RS232_GetPortnr(name.c_str());
  if (port < 0) {
    std::cerr << name << " is no port name\n";
    return 1;
  }
  if (RS232_OpenComport(port, 115200, "8N1", 0) != 0) return 1;  // it said why
  RS232_cputs(port, line.c_str());

  // The answer: what comes within a second, up to a newline.
  std::string answer;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (answer.empty() || answer.back() != '\n') {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    unsigned char buf[256];
    const int n =
        left.count() > 0 ? RS232_ReadAny(port, buf, sizeof buf, static_cast<int>(left.count())) : 0;
    if (n <= 0) break;  // the second is over, or the port failed
    answer.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
  }
  std::cout << answer << "CTS " << RS232_IsCTSEnabled(port) << "  DSR " << RS232_IsDSREnabled(port)
            << "  DCD " << RS232_IsDCDEnabled(port) << "  RI " << RS232_IsRINGEnabled(port) << '\n';
  RS232_CloseComport(port);
  return 0;
}

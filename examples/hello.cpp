// The C example's twin in C++: sends a line to a serial device, prints what comes back
// and the modem lines.
//   rs232-hello-cpp [port [line]]     e.g.  rs232-hello-cpp ttyUSB0 AT
#include <rs232.h>

#include <chrono>
#include <cstddef>
#include <iostream>
#include <string>
#include <thread>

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

  // The answer: what comes within a second, up to a newline. Polling never waits.
  std::string answer;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < end && (answer.empty() || answer.back() != '\n')) {
    unsigned char buf[256];
    const int n = RS232_PollComport(port, buf, sizeof buf);
    if (n < 0) break;
    answer.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
    if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::cout << answer << "CTS " << RS232_IsCTSEnabled(port) << "  DSR " << RS232_IsDSREnabled(port)
            << "  DCD " << RS232_IsDCDEnabled(port) << "  RI " << RS232_IsRINGEnabled(port) << '\n';
  RS232_CloseComport(port);
  return 0;
}

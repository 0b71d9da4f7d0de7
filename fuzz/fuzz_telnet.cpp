// SPDX-License-Identifier: MIT
// The telnet codec on any bytes, cut into reads where the input's first byte says: no fault,
// the data no longer than what came in, every reply a whole negotiation command, and the same
// data and events however the reads are cut.
#include "net/comport.h"
#include "net/telnet.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Record : telnet::Events {
  std::string log;
  void reply(const uint8_t* bytes, size_t n) override {
    if (n != 3 || bytes[0] != telnet::kIac || bytes[1] < telnet::kWill) std::abort();
    log.append(reinterpret_cast<const char*>(bytes), n);
  }
  void option(telnet::Side side, uint8_t opt, bool on, bool refused) override {
    log += {'o', static_cast<char>(side), static_cast<char>(opt), static_cast<char>(on),
            static_cast<char>(refused)};
  }
  void subnegotiation(uint8_t opt, const uint8_t* body, size_t n) override {
    if (n > telnet::Codec::kMaxBody) std::abort();
    comport::Answer a;
    if (opt == telnet::kComPort) (void)comport::parse(body, n, &a);
    log += {'s', static_cast<char>(opt)};
    log.append(reinterpret_cast<const char*>(body), n);
    log += 'e';
  }
  void command(uint8_t cmd) override { log += {'c', static_cast<char>(cmd)}; }
};

std::string run(const uint8_t* data, size_t size, size_t step, std::string* events) {
  telnet::Codec codec(true);
  Record rec;
  codec.ask(telnet::Side::us, telnet::kComPort, rec);
  codec.ask(telnet::Side::him, telnet::kBinary, rec);
  std::string out;
  std::vector<uint8_t> chunk;
  for (size_t at = 0; at < size; at += step) {
    const size_t n = size - at < step ? size - at : step;
    chunk.assign(data + at, data + at + n);
    const size_t got = codec.decode(chunk.data(), n, rec);
    if (got > n) std::abort();
    out.append(reinterpret_cast<const char*>(chunk.data()), got);
  }
  *events = rec.log;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = 1 + data[0] % 16;
  std::string whole_events, cut_events;
  const std::string whole = run(data + 1, size - 1, size, &whole_events);
  const std::string cut = run(data + 1, size - 1, step, &cut_events);
  if (whole != cut || whole_events != cut_events) std::abort();

  // Encoding what was decoded gives it back.
  std::vector<uint8_t> wire(2 * whole.size() + 1);
  size_t taken = 0;
  const size_t n = telnet::encode_data(reinterpret_cast<const uint8_t*>(whole.data()), whole.size(),
                                       wire.data(), wire.size(), &taken);
  if (taken != whole.size()) std::abort();
  telnet::Codec back;
  Record ignored;
  if (back.decode(wire.data(), n, ignored) != whole.size() ||
      std::memcmp(wire.data(), whole.data(), whole.size()) != 0 || !ignored.log.empty()) {
    std::abort();
  }
  return 0;
}

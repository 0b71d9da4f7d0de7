// SPDX-License-Identifier: MIT
// The README's farm recipe as it shows it: its ser2net configuration serving a board by its
// /dev/serial/by-id name (here a link in the private /dev to a virtual port, the accepter on
// 127.0.0.1 and a free port), and its console line run by a shell on a terminal the test
// holds as the user's.
#include "net_kit.h"

#include <fstream>
#include <regex>
#include <sstream>

#ifndef SOURCE_DIR
#error "SOURCE_DIR names the checkout, whose README shows the recipe"
#endif

namespace {

const std::string kConsole = "rs232term -i -d rfc2217://exporter:7001 -b 115200";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The README's block of that language after the paragraph that starts with lead.
std::string block_after(const std::string& readme, const std::string& lead,
                        const std::string& language) {
  const size_t at = readme.find(lead);
  if (at == std::string::npos) return "";
  const std::string open = "```" + language + "\n";
  const size_t from = readme.find(open, at);
  const size_t to = readme.find("```\n", from + open.size());
  if (from == std::string::npos || to == std::string::npos) return "";
  return readme.substr(from + open.size(), to - from - open.size());
}

void replace_once(std::string& text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from << " in " << text;
  text.replace(at, from.size(), to);
}

TEST(FarmRecipe, TheExportersBoardIsTheConsolesWithItsRateAndBreak) {
  SER2NET_REQUIRE();
  const std::string readme = read_file(SOURCE_DIR "/README.md");
  std::string yaml = block_after(readme, "**The exporter.**", "yaml");
  ASSERT_FALSE(yaml.empty());
  EXPECT_EQ(block_after(readme, "**The console.**", "sh"), kConsole + "\n");
  EXPECT_NE(block_after(readme, "**LAVA.**", "jinja").find("'" + kConsole + "'"),
            std::string::npos);

  // Only on this machine, and only the private /dev's link to a virtual port.
  replace_once(yaml, "tcp,7001", "tcp,127.0.0.1,@PORT@");
  std::smatch by_id;
  ASSERT_TRUE(std::regex_search(yaml, by_id, std::regex("serialdev,(/dev/serial/by-id/[^,]+),")));
  vport::Port port("ttyUSB0");
  ASSERT_EQ(std::system("mkdir -p /dev/serial/by-id"), 0);
  unlink(by_id[1].str().c_str());
  ASSERT_EQ(symlink(port.path().c_str(), by_id[1].str().c_str()), 0);
  netkit::Ser2net::Config config{port.path()};
  config.yaml = yaml;
  netkit::Ser2net server(config);

  std::string line = kConsole;
  replace_once(line, "exporter:7001", server.address());
  vport::Terminal t({"sh", "-c", line});
  const std::string start =
      "rs232term: rfc2217://" + server.address() +
      " at 115200 8N1, hardware flow control; Ctrl-T q quits, Ctrl-T h for help\r\n";
  ASSERT_TRUE(t.read_until([&] { return t.screen == start; })) << t.screen;
  port.send("login: ");
  EXPECT_TRUE(t.read_until([&] { return t.screen == start + "login: "; })) << t.screen;
  t.type("root\r");
  EXPECT_EQ(port.receive(5), "root\r");
  const unsigned breaks = port.state().break_ends;
  t.type(
      "\x14"
      "b");
  EXPECT_TRUE(t.read_until([&] {
    return t.screen.find("rs232term: BREAK sent\r\n") != std::string::npos;
  })) << t.screen;
  EXPECT_EQ(port.state().break_ends, breaks + 1);
  t.type(
      "\x14"
      "q");
  EXPECT_EQ(t.wait(), 0) << t.screen;
  unlink(by_id[1].str().c_str());
}

}  // namespace

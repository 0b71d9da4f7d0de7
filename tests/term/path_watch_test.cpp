// SPDX-License-Identifier: MIT
// -r's watch in-process: the place a path is watched from, what inotify(7) events mean for
// the name looked for, and the watch moving down as the directories of the path come.
#include "path_watch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(PathWatch, APathIsWatchedFromItsDirectoryForItsLastName) {
  struct Case {
    const char* path;
    const char* dir;
    const char* name;
  };
  const std::vector<Case> cases = {
      {"/dev/ttyUSB0", "/dev", "ttyUSB0"},
      {"/dev/serial/by-id/usb-FTDI_FT232R-if00-port0", "/dev/serial/by-id",
       "usb-FTDI_FT232R-if00-port0"},
      {"/ttyX", "/", "ttyX"},
      {"ttyX", ".", "ttyX"},
      {"./ttyX", ".", "ttyX"},
      {"dev/ttyX", "dev", "ttyX"},
      {"/dev//ttyX", "/dev/", "ttyX"},
      {"/dev/", "/dev", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Place p = place_of(c.path);
    EXPECT_STREQ(p.dir, c.dir);
    EXPECT_STREQ(p.name, c.name);
  }
}

// One event as inotify(7) gives it: the header, then the name padded with NULs.
std::string event(int wd, uint32_t mask, const std::string& name = "") {
  const size_t len = name.empty() ? 0 : (name.size() / 16 + 1) * 16;
  std::string bytes(sizeof(inotify_event) + len, '\0');
  inotify_event e{};
  e.wd = wd;
  e.mask = mask;
  e.len = static_cast<uint32_t>(len);
  std::memcpy(bytes.data(), &e, sizeof e);
  std::memcpy(bytes.data() + sizeof e, name.data(), name.size());
  return bytes;
}

constexpr int kWatched = 1;
constexpr int kEarlier = 2;  // a watch that arm() has since moved from

TEST(PathWatch, EventsSayWhetherToLookAgainAndWhetherToMoveTheWatch) {
  struct Case {
    const char* name;
    bool on_dir;
    std::string events;
    bool node;
    bool rearm;
  };
  const std::vector<Case> cases = {
      {"none", true, "", false, false},
      {"the name made", true, event(kWatched, IN_CREATE, "ttyUSB0"), true, false},
      {"the name renamed to", true, event(kWatched, IN_MOVED_TO, "ttyUSB0"), true, false},
      {"the name's mode changed", true, event(kWatched, IN_ATTRIB, "ttyUSB0"), true, false},
      {"another name", true, event(kWatched, IN_CREATE, "ttyUSB1"), false, false},
      {"a longer name", true, event(kWatched, IN_CREATE, "ttyUSB00"), false, false},
      {"a shorter name", true, event(kWatched, IN_CREATE, "ttyUSB"), false, false},
      {"the name, after others", true,
       event(kWatched, IN_CREATE, "ttyS0") + event(kWatched, IN_ATTRIB, "ttyUSB0") +
           event(kWatched, IN_CREATE, "ttyS1"),
       true, false},
      {"the name at a watch moved from", true, event(kEarlier, IN_CREATE, "ttyUSB0"), false, false},
      {"the directory removed", true, event(kWatched, IN_DELETE_SELF), true, true},
      {"the directory moved", true, event(kWatched, IN_MOVE_SELF), true, true},
      {"the watch gone", true, event(kWatched, IN_IGNORED), true, true},
      {"the queue overflowed", true, event(-1, IN_Q_OVERFLOW), true, true},
      {"above the directory, anything", false, event(kWatched, IN_CREATE, "serial"), true, true},
      {"above the directory, a watch moved from", false, event(kEarlier, IN_CREATE, "serial"),
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int p[2];
    ASSERT_EQ(pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
    ASSERT_EQ(write(p[1], c.events.data(), c.events.size()), ssize_t(c.events.size()));
    const Watch w{p[0], kWatched, c.on_dir};
    const Seen seen = read_events(w, "ttyUSB0");
    EXPECT_EQ(seen.node, c.node);
    EXPECT_EQ(seen.rearm, c.rearm);
    char left = 0;
    EXPECT_EQ(read(p[0], &left, 1), -1) << "events left unread";
    close(p[0]);
    close(p[1]);
  }
}

// /dev/serial/by-id comes with the first adapter: the watch starts on the nearest directory
// that exists and moves down as each of the path's comes.
TEST(PathWatch, TheWatchMovesDownAsTheDirectoriesOfThePathCome) {
  char tmpl[] = "/tmp/path_watch_test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  const std::string path = root + "/serial/by-id/usb-x";
  const Place place = place_of(path.c_str());
  Watch w;
  ASSERT_EQ(open_watch(w, place), 0) << std::strerror(errno);
  EXPECT_FALSE(w.on_dir);
  EXPECT_FALSE(read_events(w, place.name).node);

  ASSERT_EQ(mkdir((root + "/serial").c_str(), 0755), 0);
  Seen seen = read_events(w, place.name);
  EXPECT_TRUE(seen.rearm);
  ASSERT_TRUE(arm(w, place));
  EXPECT_FALSE(w.on_dir);

  ASSERT_EQ(mkdir((root + "/serial/by-id").c_str(), 0755), 0);
  seen = read_events(w, place.name);
  EXPECT_TRUE(seen.rearm);
  ASSERT_TRUE(arm(w, place));
  EXPECT_TRUE(w.on_dir);

  // Events of the watches moved from are left behind; another name is no reason to look.
  const int other = open((root + "/serial/by-id/usb-y").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_NE(other, -1);
  close(other);
  seen = read_events(w, place.name);
  EXPECT_FALSE(seen.node);
  EXPECT_FALSE(seen.rearm);

  ASSERT_EQ(symlink("../../usb-y", path.c_str()), 0);
  seen = read_events(w, place.name);
  EXPECT_TRUE(seen.node);
  EXPECT_FALSE(seen.rearm);

  // The directory going away sends the watch back up.
  for (const char* name : {"/serial/by-id/usb-x", "/serial/by-id/usb-y"}) {
    unlink((root + name).c_str());
  }
  ASSERT_EQ(rmdir((root + "/serial/by-id").c_str()), 0);
  seen = read_events(w, place.name);
  EXPECT_TRUE(seen.rearm);
  ASSERT_TRUE(arm(w, place));
  EXPECT_FALSE(w.on_dir);

  close(w.fd);
  rmdir((root + "/serial").c_str());
  rmdir(root.c_str());
}

}  // namespace

// The core's path helper, reads and replacements of files.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ebics/error.hpp"
#include "ebics/fileio.hpp"

namespace fio = ebics::fileio;

namespace {

// Gives each test an empty folder of its own, so that a test can compare the complete list of
// names in it.
class FileIo : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/ebics_fileio_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  void write(const std::string& name, const std::string& data) const {
    // The stream is a temporary that ends with this statement, so the data is flushed and the file
    // closed before write() returns.
    std::ofstream(path(name), std::ios::binary) << data;
  }
  std::string dir_;
};

// Turns an OSError into its errno so that a test can compare numbers. 0 means that f threw
// nothing; exceptions of other types pass through and fail the test.
int os_errno(const std::function<void()>& f) {
  try {
    f();
  } catch (const ebics::OSError& e) {
    return e.err();
  }
  return 0;
}

TEST_F(FileIo, NulByteIsRefusedEverywhere) {
  write("victim", "old");
  // The length of 6 is given because the literal starts with a NUL. Taken as a C string, this path
  // would end at "victim", which exists, so a missed check would read or replace that file.
  const std::string bad = path("victim") + std::string("\0.json", 6);
  for (auto f : std::initializer_list<std::function<void()>>{
           [&] { fio::check_path(bad); }, [&] { fio::path_kind(bad); }, [&] { fio::read_file(bad); },
           [&] { fio::check_replaceable(bad); }, [&] { fio::replace_file(bad, "new"); }}) {
    // The try block is inside the loop so that one function's error does not hide the result of
    // the next.
    try {
      f();
      ADD_FAILURE() << "no error";
    } catch (const ebics::ValueError& e) {
      EXPECT_STREQ(e.what(), "embedded null byte");
    }
  }
  EXPECT_EQ(fio::read_file(path("victim")), "old");
}

TEST_F(FileIo, WhatIsNoRegularFileIsNeitherReadNorReplaced) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(path("dir").c_str(), 0700), 0);
  // The target is relative to the folder that holds the link, so it leads to the FIFO made above.
  ASSERT_EQ(::symlink("fifo", path("link").c_str()), 0);
  EXPECT_EQ(fio::path_kind(path("missing")), fio::PathKind::missing);
  EXPECT_EQ(fio::path_kind(path("fifo")), fio::PathKind::other);
  struct Case {
    std::string name;
    int err;
  };
  for (const Case& c : {Case{"fifo", EINVAL}, Case{"dir", EISDIR}, Case{"link", EINVAL}}) {
    SCOPED_TRACE(c.name);
    // A plain blocking open of a FIFO waits for a writer, and there is none here. A read that did
    // not look at the file type first could hang instead of failing.
    EXPECT_EQ(os_errno([&] { fio::read_file(path(c.name)); }), c.err);
    EXPECT_EQ(os_errno([&] { fio::replace_file(path(c.name), "x"); }), c.err);
    fio::ReplaceOptions follow;
    follow.follow_links = true;
    // Following the link changes nothing in the result, since what it leads to is a FIFO as well.
    EXPECT_EQ(os_errno([&] { fio::replace_file(path(c.name), "x", follow); }), c.err);
  }
  struct stat st;
  ASSERT_EQ(::lstat(path("fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  // lstat looks at the link itself; stat would report the FIFO behind it and miss a link that had
  // been replaced.
  ASSERT_EQ(::lstat(path("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(FileIo, SizeCapAndHeadCheck) {
  write("small", std::string(100, 'a'));
  // The cap is inclusive: 100 bytes pass a limit of 100 and fail with EFBIG at 99.
  EXPECT_EQ(fio::read_file(path("small"), 100).size(), 100u);
  EXPECT_EQ(os_errno([&] { fio::read_file(path("small"), 99); }), EFBIG);
  // The head check sees the first 64 bytes (or the whole shorter file) once,
  // and its error stops the read.
  std::string seen;
  int calls = 0;
  auto keep = [&](std::string_view head) {
    // Copies the bytes into a string, so the later comparison does not depend on how long the view
    // stays valid.
    seen = head;
    ++calls;
  };
  EXPECT_EQ(fio::read_file(path("small"), SIZE_MAX, keep).size(), 100u);
  EXPECT_EQ(seen, std::string(64, 'a'));
  EXPECT_EQ(calls, 1);
  write("tiny", "abc");
  EXPECT_EQ(fio::read_file(path("tiny"), SIZE_MAX, keep), "abc");
  EXPECT_EQ(seen, "abc");
  EXPECT_THROW(fio::read_file(path("small"), SIZE_MAX, [](std::string_view) { throw ebics::RuntimeError("no"); }),
               ebics::RuntimeError);
}


// The names in the test folder, sorted.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  // A folder that cannot be opened gives the same empty list as an empty one.
  if (!d) return out;
  while (struct dirent* e = ::readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) out.emplace_back(e->d_name);
  ::closedir(d);
  // readdir promises no order, and one test compares the whole list.
  std::sort(out.begin(), out.end());
  return out;
}

// Counts the names that is_temp_name accepts for this one target. Temporary files of other targets
// and names of the older random kind are left out.
size_t temps_of(const std::string& dir, const std::string& name) {
  auto names = names_in(dir);
  return size_t(std::count_if(names.begin(), names.end(), [&](const std::string& n) { return fio::is_temp_name(n, name); }));
}

// A temporary file made by a child process through temp_name, the child
// then ending (gone) or waiting on a pipe until the test ends (live).
struct Maker {
  pid_t pid = -1;
  // Write end of the pipe on which a staying child waits; closing it is what lets the child end.
  int hold = -1;
  std::string name;
  // Returns once the child has made its file and sent the name. With stay false the child has also
  // been reaped by then, so its process id is no longer in use by it.
  Maker(const std::string& dir, const std::string& base, bool stay, bool folder = false) {
    int fds[2], ready[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::pipe(ready), 0);
    pid = ::fork();
    if (pid == 0) {
      ::close(fds[1]);
      ::close(ready[0]);
      // Called in the child on purpose: the name records the process that makes it, and that must
      // be the child and not the test.
      const std::string n = fio::temp_name(base);
      const std::string full = dir + "/" + n;
      if (folder) {
        if (::mkdir(full.c_str(), 0700) != 0) _exit(2);
        // The file inside makes sure that cleaning up has to remove a folder with content, for
        // which a plain rmdir would fail.
        std::ofstream(full + "/inside.csv") << "x";
      } else {
        std::ofstream(full) << "secret";
      }
      // Sent after the file or folder exists, so a parent that knows the name can rely on finding
      // it.
      if (::write(ready[1], n.data(), n.size()) != ssize_t(n.size())) _exit(3);
      ::close(ready[1]);
      char c;
      // Blocks until the parent closes its end, when read returns 0; a negative result, as from an
      // interrupting signal, is tried again. The child closed its own copy of the write end above,
      // otherwise the end of the pipe would not be seen.
      if (stay) while (::read(fds[0], &c, 1) < 0) {}
      // _exit leaves without running the destructors and exit handlers that the child copied from
      // the test process.
      _exit(0);
    }
    ::close(ready[1]);
    ::close(fds[0]);
    char buf[512];
    ssize_t n;
    while ((n = ::read(ready[0], buf, sizeof buf)) > 0) name.append(buf, size_t(n));
    ::close(ready[0]);
    // A child forked later inherits a copy of this end. finish() can therefore return only after
    // such children have ended or closed it too.
    hold = fds[1];
    if (!stay) finish();
  }
  // Closes the pipe before it waits, since a staying child ends only on that close. Both fields go
  // back to -1, so the destructor may call this again after a test has done so.
  void finish() {
    if (hold >= 0) ::close(hold);
    hold = -1;
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~Maker() { finish(); }
};

TEST_F(FileIo, TemporaryNamesTellTheirMaker) {
  const std::string name = fio::temp_name("keys.json");
  fio::Owner owner;
  ASSERT_TRUE(fio::is_temp_name(name, "keys.json", &owner)) << name;
  EXPECT_TRUE(fio::is_temp_name(name));
  // The target name has to match in full; sharing the beginning "keys" is not enough.
  EXPECT_FALSE(fio::is_temp_name(name, "keys"));
  EXPECT_EQ(owner.pid, long(::getpid()));
  const fio::ProcessScope scope = fio::process_scope();
  EXPECT_EQ(owner.scope.boot_id, scope.boot_id);
  EXPECT_EQ(owner.scope.pid_ns, scope.pid_ns);
  EXPECT_TRUE(owner.this_host);
  EXPECT_FALSE(fio::owner_gone(owner, 0));  // this process
  // Names of another kind are none of ours: the older random names above all.
  for (const char* other : {".keys.json.0a1b2c3d.tmp", "keys.json", ".keys.json.tmp", ".keys.json.12-34-x-0000000g-00000000.tmp"})
    EXPECT_FALSE(fio::is_temp_name(other, "keys.json")) << other;
  // A long name is cut so that the temporary name is still a valid one.
  const std::string base(250, 'k');
  const std::string long_name = fio::temp_name(base);
  EXPECT_LE(long_name.size(), 255u);
  // is_temp_name must allow for the same cut of the base name, or the leftovers of long names
  // would not be recognised.
  EXPECT_TRUE(fio::is_temp_name(long_name, base));
  write(base, "old");
  fio::replace_file(path(base), "new");
  EXPECT_EQ(fio::read_file(path(base)), "new");
}

TEST_F(FileIo, SaveRemovesTemporaryFilesOfGoneMakersOnly) {
  write("keys.json", "old");
  // Three makers: one that has ended, one still waiting, and one that has ended but worked for
  // another target.
  Maker gone(dir_, "keys.json", false), live(dir_, "keys.json", true), other(dir_, "other.json", false);
  Maker gone_folder(dir_, "keys.json", false, true);
  // Of another PID namespace: its maker cannot be seen from here.
  std::string foreign = gone.name;
  const std::string ns = "-" + fio::process_scope().pid_ns + "-";
  // Exchanges the namespace field between its two dashes and keeps the rest, so the name stays
  // well formed and names the same process id.
  foreign.replace(foreign.find(ns), ns.size(), "-1-");
  std::ofstream(path(foreign)) << "x";
  // Of this host's earlier boot, dated before this boot began.
  std::string earlier = gone.name;
  const size_t boot_at = earlier.find(ns) + ns.size();
  // The sixteen characters right behind the namespace field are overwritten with another value of
  // equal length, which keeps the name's layout.
  earlier.replace(boot_at, 16, "0123456789abcdef");
  std::ofstream(path(earlier)) << "x";
  // Access and modification time, both 1000 seconds after the start of 1970 and so before any boot
  // of this machine.
  struct timespec old_times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path(earlier).c_str(), old_times, 0), 0);
  write(".keys.json.0a1b2c3d.tmp", "older kind, maker unknown");
  // The ended maker's file and folder, the live one's, the foreign one and the earlier one. The
  // file for other.json and the older random name do not count.
  EXPECT_EQ(temps_of(dir_, "keys.json"), 5u);

  fio::replace_file(path("keys.json"), "new");
  EXPECT_EQ(fio::read_file(path("keys.json")), "new");
  auto left = names_in(dir_);
  auto has = [&](const std::string& n) { return std::find(left.begin(), left.end(), n) != left.end(); };
  EXPECT_FALSE(has(gone.name));
  EXPECT_FALSE(has(gone_folder.name));
  EXPECT_FALSE(has(earlier));
  EXPECT_TRUE(has(live.name));
  EXPECT_TRUE(has(foreign));
  EXPECT_TRUE(has(other.name));  // another file's: its own next save cleans it
  EXPECT_TRUE(has(".keys.json.0a1b2c3d.tmp"));
  // The child ends and is reaped here, so the next save finds its maker gone and may remove the
  // file that the first save had to keep.
  live.finish();
  fio::replace_file(path("keys.json"), "newer");
  EXPECT_EQ(temps_of(dir_, "keys.json"), 1u);  // the foreign namespace's
}

// The reviewer's case: a process killed again and again while it saves.
TEST_F(FileIo, CopiesOfKilledWritersDoNotPileUp) {
  const std::string target = path("keys.json");
  // A mebibyte per version makes each save long enough for a kill to land in the middle of one.
  const std::string a(1 << 20, 'a'), b(1 << 20, 'b');
  write("keys.json", a);
  // The fixed seed repeats the sequence of delays, though the point that a writer has reached when
  // it is killed still varies.
  std::mt19937 rng(7);
  size_t most = 0;
  for (int round = 0; round < 40; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Has no exit of its own: the child saves in turn until the signal ends it, and so does not
      // run on into the parent's code.
      for (int i = 0;; ++i) fio::replace_file(target, i % 2 ? a : b);
    }
    // Waits from 2 to just under 22 milliseconds, which spreads the kills over different steps of
    // a save.
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 20000));
    ::kill(pid, SIGKILL);
    // Reaping comes first: until then the killed process still holds its id and could pass for a
    // living maker in the next round.
    ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
    most = std::max(most, temps_of(dir_, "keys.json"));
    // Whatever the moment, the file is one whole version.
    const std::string now = fio::read_file(target);
    EXPECT_TRUE(now == a || now == b);
  }
  // Each writer's first save cleared what the one before left: one at most.
  EXPECT_LE(most, 1u);
  fio::replace_file(target, "saved");
  EXPECT_EQ(temps_of(dir_, "keys.json"), 0u);
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"keys.json"});
}

}  // namespace

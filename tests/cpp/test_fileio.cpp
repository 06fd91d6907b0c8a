// The core's path helper, reads and replacements of files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "ebics/error.hpp"
#include "ebics/fileio.hpp"

namespace fio = ebics::fileio;

namespace {

// Gives each test a new directory of its own, so names such as "fifo" or "small" cannot collide
// between tests or runs.
class FileIo : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/ebics_fileio_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  void write(const std::string& name, const std::string& data) const {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a test reads it.
    std::ofstream(path(name), std::ios::binary) << data;
  }
  std::string dir_;
};

// Returns 0 when nothing is thrown. Exceptions other than OSError pass through and fail the test.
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
  // The explicit length 6 keeps the NUL and the five characters after it. A C call given this path
  // would stop at the NUL and reach "victim" itself.
  const std::string bad = path("victim") + std::string("\0.json", 6);
  for (auto f : std::initializer_list<std::function<void()>>{
           [&] { fio::check_path(bad); }, [&] { fio::path_kind(bad); }, [&] { fio::read_file(bad); },
           [&] { fio::check_replaceable(bad); }, [&] { fio::replace_file(bad, "new"); }}) {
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
  ASSERT_EQ(::symlink("fifo", path("link").c_str()), 0);
  EXPECT_EQ(fio::path_kind(path("missing")), fio::PathKind::missing);
  EXPECT_EQ(fio::path_kind(path("fifo")), fio::PathKind::other);
  struct Case {
    std::string name;
    int err;
  };
  // A blocking open of a FIFO without a writer would hang here, so the calls must report EINVAL
  // instead of waiting. The link gives the same error whether or not it is followed, since its
  // target is the FIFO.
  for (const Case& c : {Case{"fifo", EINVAL}, Case{"dir", EISDIR}, Case{"link", EINVAL}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(os_errno([&] { fio::read_file(path(c.name)); }), c.err);
    EXPECT_EQ(os_errno([&] { fio::replace_file(path(c.name), "x"); }), c.err);
    fio::ReplaceOptions follow;
    follow.follow_links = true;
    EXPECT_EQ(os_errno([&] { fio::replace_file(path(c.name), "x", follow); }), c.err);
  }
  struct stat st;
  ASSERT_EQ(::lstat(path("fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  // lstat looks at the link itself, where stat would report the FIFO behind it.
  ASSERT_EQ(::lstat(path("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(FileIo, SizeCapAndHeadCheck) {
  write("small", std::string(100, 'a'));
  EXPECT_EQ(fio::read_file(path("small"), 100).size(), 100u);
  // The cap is inclusive: 100 bytes pass a limit of 100 and fail one of 99.
  EXPECT_EQ(os_errno([&] { fio::read_file(path("small"), 99); }), EFBIG);
  // The head check sees the first 64 bytes (or the whole shorter file) once,
  // and its error stops the read.
  std::string seen;
  int calls = 0;
  auto keep = [&](std::string_view head) {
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

}  // namespace

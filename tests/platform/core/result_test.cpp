/*
 * Fixes how a failed system call is carried: its errno goes into a SystemError with the paths
 * concerned, which a Result or Status holds and from which an Error can be made. On success
 * errnum() is 0, so it may be asked without checking ok() first.
 */
#include "core/result.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "core/error.h"
#include "core/fd.h"

namespace platform::core {
namespace {

TEST(Result, HoldsTheValueOrTheErrorNeverBoth) {
  Result<std::string> value(std::string("bytes"));
  // Ends the test on failure, because the lines below use the value.
  ASSERT_TRUE(value.ok());
  EXPECT_TRUE(static_cast<bool>(value));
  EXPECT_EQ(*value, "bytes");
  EXPECT_EQ(value->size(), 5u);
  EXPECT_EQ(value.errnum(), 0);

  const Result<std::string> failed(SystemError{ENOENT, "a/b", "s/b"});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.errnum(), ENOENT);
  EXPECT_EQ(failed.error().path, "a/b");
  EXPECT_EQ(failed.error().sourcePath, "s/b");

  // A value moves out with the descriptor it owns.
  Result<Fd> opened(Fd(::open("/", O_PATH | O_CLOEXEC)));
  ASSERT_TRUE(opened.ok());
  // value() on an rvalue hands the Fd over, so the descriptor ends up with one owner, `fd`.
  const Fd fd = std::move(opened).value();
  EXPECT_TRUE(fd.valid());
}

TEST(Result, AStatusIsSuccessOrItsError) {
  EXPECT_TRUE(Status().ok());
  EXPECT_EQ(Status().errnum(), 0);
  EXPECT_TRUE(Status::of(0).ok());
  const Status failed = Status::of(EACCES);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.errnum(), EACCES);
  EXPECT_TRUE(failed.error().path.empty());
}

TEST(SystemError, ReadsErrnoAndIsPlacedWhereItHappened) {
  // errno is read right after it is set, since a library call in between could overwrite it.
  errno = ELOOP;
  SystemError error = SystemError::last();
  EXPECT_EQ(error.errnum, ELOOP);
  error.sourcePath = "from";
  // at() fills in `path` alone; the number and the source path already set must survive.
  const SystemError placed = std::move(error).at("to");
  EXPECT_EQ(placed.errnum, ELOOP);
  EXPECT_EQ(placed.path, "to");
  EXPECT_EQ(placed.sourcePath, "from");
}

TEST(SystemError, SaysWhetherItOnlyTellsOfAResourceThatRanShort) {
  struct Case {
    int errnum;
    bool shortage;
  };
  // ENOSPC does not count as a shortage although a full disk is one in plain words, while EIO
  // does.
  const Case cases[] = {{ENOMEM, true}, {ENOBUFS, true}, {EMFILE, true},  {ENFILE, true},
                        {EIO, true},    {ENOENT, false}, {EACCES, false}, {ENOSPC, false},
                        {EFBIG, false}, {ELOOP, false},  {EPERM, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(SystemError{c.errnum}.isResourceShortage(), c.shortage) << std::strerror(c.errnum);
  }
}

TEST(ErrorPosix, FromACallsErrorKeepsItsNumberTextAndPaths) {
  // The fields go in the order number, path, source path, so the destination comes before the
  // source.
  const ErrorRef error = Error::posix(SystemError{EXDEV, "dst/x", "src/x"});
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain, NSPOSIXErrorDomain);
  EXPECT_EQ(error->code, EXDEV);
  EXPECT_EQ(error->description, errorText(EXDEV));
  EXPECT_EQ(error->path, "dst/x");
  EXPECT_EQ(error->sourcePath, "src/x");
}

}  // namespace
}  // namespace platform::core

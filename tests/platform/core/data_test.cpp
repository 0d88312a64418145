/*
 * Exercises the Data buffer: how it is built from copied bytes, from an adopted malloc block and
 * from files, and how it turns into Base64. The file tests make real entries in a TempDir and read
 * them through two entry points, one giving an optional and one a Result, whose outcome is
 * flattened to a short text for comparison. The access-time tests depend on order: the time is
 * aged, recorded, and compared again after the read. Base64 is checked against fixed vectors
 * first, then by a round trip through a decoder written here that shares no code with the encoder.
 */
#include "core/data.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "support/support.h"

namespace platform::core {
namespace {

using testing_support::TempDir;
using testing_support::writeFile;

// The caller picks the seed, so a failing run can be repeated with the same bytes.
std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  // Draws int and narrows afterwards, because the standard does not allow a character type as the
  // distribution's result.
  std::uniform_int_distribution<int> byte(0, 255);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(byte(gen));
  return out;
}

// Independent decoder for the round trip; rejects anything but canonical
// padded Base64.
std::optional<std::string> decodeBase64(const std::string& text) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Besides rejecting partial groups, this keeps text[i + j] in range below. Empty text passes and
  // decodes to an empty string.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    unsigned value = 0;
    int pad = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      unsigned digit = 0;
      if (c == '=') {
        // Padding may stand only in the last group, and only in its third or fourth place: "Zg=="
        // passes, "Z===" is rejected at j = 1.
        if (i + 4 != text.size() || j < 2) return std::nullopt;
        ++pad;
      } else {
        // A digit after padding, as in "Zg=v", is rejected.
        if (pad != 0) return std::nullopt;
        const auto at = alphabet.find(c);
        if (at == std::string::npos) return std::nullopt;
        digit = static_cast<unsigned>(at);
      }
      // A padding character shifts in six zero bits, so the bytes sit at the same positions
      // whatever the padding. "Zg==" gives digits 25, 32, 0, 0 and value 0x660000, whose top byte
      // 0x66 is "f".
      value = (value << 6) | digit;
    }
    out.push_back(static_cast<char>((value >> 16) & 0xFF));
    // No padding yields three bytes, one "=" two, and two "=" only the byte pushed above.
    if (pad < 2) out.push_back(static_cast<char>((value >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(value & 0xFF));
  }
  return out;
}

TEST(Data, WithBytesCopiesEveryByte) {
  // The explicit length keeps the embedded NUL; built from the literal alone, the string would end
  // after "a".
  const std::string bytes("a\0b\xFF", 4);
  Data data = Data::withBytes(bytes);
  EXPECT_EQ(data.length(), 4u);
  EXPECT_EQ(data.view(), bytes);
  // Different addresses show that the Data holds its own copy and does not point into `bytes`.
  EXPECT_NE(data.bytes(), static_cast<const void*>(bytes.data()));
}

TEST(Data, EmptyDataHasLengthZeroAndUsablePointer) {
  // Even a null block of length zero must give a non-null bytes(), so that a caller may pass the
  // pointer on to functions that demand one.
  for (const Data& data : {Data(), Data::withBytes(""), Data::dataWithBytesNoCopy(nullptr, 0)}) {
    EXPECT_EQ(data.length(), 0u);
    EXPECT_NE(data.bytes(), nullptr);
    EXPECT_TRUE(data.view().empty());
  }
}

TEST(Data, AdoptsAMallocBlockWithoutCopying) {
  // The sanitizer build's leak checker reports the block if it is not freed.
  auto* block = static_cast<char*>(std::malloc(5));
  // Has to end the test on failure, since the memcpy below writes through the pointer.
  ASSERT_NE(block, nullptr);
  std::memcpy(block, "x\0y\0z", 5);
  Data data = Data::dataWithBytesNoCopy(block, 5);
  EXPECT_EQ(data.bytes(), static_cast<const void*>(block));
  EXPECT_EQ(data.view(), std::string_view("x\0y\0z", 5));
  // The move must carry the same block over. Were both objects to keep it, it would be freed twice
  // when they are destroyed.
  Data moved = std::move(data);
  EXPECT_EQ(moved.bytes(), static_cast<const void*>(block));
  EXPECT_EQ(moved.length(), 5u);
}

TEST(Data, AdoptsAZeroSizedBlock) {
  // malloc(0) may return null or a unique pointer that still has to be freed. Both are allowed, so
  // only the length is checked.
  void* block = std::malloc(0);
  Data data = Data::dataWithBytesNoCopy(block, 0);
  EXPECT_EQ(data.length(), 0u);
}

TEST(DataWithContentsOfFile, ReadsRegularFilesWhole) {
  TempDir dir;
  // Seven bytes past 1 MiB is an odd length, 1048583, so a reader that works in power-of-two
  // chunks ends on a partial one.
  const std::string binary = randomBytes(1024 * 1024 + 7, 1);
  writeFile(dir / "big", binary);
  writeFile(dir / "small", std::string("\0abc\0", 5));
  writeFile(dir / "empty", "");
  // dataWithContentsOfFile is given no link rule here and is expected to follow the link to the
  // contents of "small".
  ASSERT_EQ(::symlink((dir / "small").c_str(), (dir / "link").c_str()), 0);
  struct Case {
    std::string name;
    std::string contents;
  };
  for (const Case& c : {Case{"big", binary}, Case{"small", std::string("\0abc\0", 5)},
                        Case{"empty", ""}, Case{"link", std::string("\0abc\0", 5)}}) {
    SCOPED_TRACE(c.name);
    auto data = Data::dataWithContentsOfFile(dir / c.name);
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(data->length(), c.contents.size());
    // Compared inside EXPECT_TRUE, so a mismatch does not print a megabyte of binary.
    EXPECT_TRUE(data->view() == c.contents);
  }
}

TEST(DataWithContentsOfFile, ReadsToEndOfFileNotToTheReportedSize) {
  // Files under /proc report size 0 and have contents.
  auto data = Data::dataWithContentsOfFile("/proc/self/status");
  ASSERT_TRUE(data.has_value());
  // A reader that believed the size of 0 would return nothing; substr on an empty view is still
  // valid, so that shows as a failed comparison and not as an exception.
  EXPECT_EQ(data->view().substr(0, 5), "Name:");
}

TEST(DataWithContentsOfFile, AbsentForMissingAndNonRegularEntries) {
  TempDir dir;
  testing_support::makeDirs(dir / "directory");
  // Nobody has this FIFO open for writing, so a plain blocking open for reading would hang the
  // test.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "fifo").c_str(), (dir / "fifo-link").c_str()), 0);
  // The kind of entry has to be settled before reading: /dev/zero has no end, and /dev/null would
  // pass for an empty file. The links show that the target's kind counts, and the empty string
  // names nothing.
  for (const std::string& path :
       {dir / "missing", dir / "directory", dir / "fifo", dir / "fifo-link", dir / "dangling",
        std::string("/dev/zero"), std::string("/dev/null"), std::string()}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(Data::dataWithContentsOfFile(path).has_value());
  }
}

TEST(DataWithContentsOfFile, NeverReadsAFifoEvenWithDataWaiting) {
  TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // Holding it open read-write gives the FIFO a writer and bytes to read.
  const int keeper = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(keeper, 0);
  // With bytes waiting, a read would succeed at once, so a refusal can only come from the entry's
  // kind.
  ASSERT_EQ(::write(keeper, "abc", 3), 3);
  EXPECT_FALSE(Data::dataWithContentsOfFile(fifo).has_value());
  char left[4] = {};
  // The buffer has room for one byte more than was written, so 3 means exactly the original bytes
  // remain. O_NONBLOCK makes a drained FIFO fail this read where it would otherwise block.
  EXPECT_EQ(::read(keeper, left, sizeof left), 3) << "the FIFO's bytes were consumed";
  ::close(keeper);
}

TEST(DataWithContentsOfFile, BoundedReadRefusesLargerFiles) {
  TempDir dir;
  writeFile(dir / "ten", "0123456789");
  // The bound is inclusive: ten bytes fit a limit of 10 and are refused at 9.
  EXPECT_EQ(Data::dataWithContentsOfFile(dir / "ten", 10).value().view(), "0123456789");
  EXPECT_EQ(Data::dataWithContentsOfFile(dir / "ten", 100).value().view(), "0123456789");
  EXPECT_FALSE(Data::dataWithContentsOfFile(dir / "ten", 9).has_value());
  // A file whose reported size is 0 is held to the bound while read.
  EXPECT_FALSE(Data::dataWithContentsOfFile("/proc/self/status", 16).has_value());
}

// ---- contentsOfFile ----

// A printable outcome, so a failing row shows what came back.
std::string outcome(const Result<Data>& contents) {
  if (contents) return "data \"" + std::string(contents->view()) + "\"";
  if (contents.errnum() == EFBIG) return "too large";
  if (contents.error().isResourceShortage()) return "no resource";
  // A missing file, a directory, a FIFO and a refused link all end here, so the tables below fix
  // the kind of failure and not its exact errno.
  return "unreadable";
}

TEST(ContentsOfFile, RefusingAFinalLinkReadsOnlyARegularFileReachedWithoutOne) {
  TempDir dir;
  writeFile(dir / "file", "0123456789");
  testing_support::makeDirs(dir / "directory");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  // A relative target is resolved from the directory that holds the link, so "file" means the one
  // in `dir`.
  ASSERT_EQ(::symlink("file", (dir / "link").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (dir / "dangling").c_str()), 0);
  ASSERT_EQ(::symlink("directory", (dir / "directory-link").c_str()), 0);
  // Makes "parent-link/file" a second spelling of "file", with the link in a component that is not
  // the last.
  ASSERT_EQ(::symlink(".", (dir / "parent-link").c_str()), 0);
  struct Case {
    std::string name;
    FinalLink link;
    std::size_t maxLength;
    // Written in the words outcome() returns.
    std::string expected;
  };
  const Case cases[] = {
      {"file", FinalLink::refuse, 10, "data \"0123456789\""},
      {"file", FinalLink::refuse, 9, "too large"},
      {"link", FinalLink::follow, 10, "data \"0123456789\""},
      {"link", FinalLink::refuse, 10, "unreadable"},
      // A refused link is unreadable, even where its target is too large.
      {"link", FinalLink::refuse, 9, "unreadable"},
      {"dangling", FinalLink::refuse, 10, "unreadable"},
      {"directory-link", FinalLink::refuse, 10, "unreadable"},
      {"directory", FinalLink::refuse, 10, "unreadable"},
      {"fifo", FinalLink::refuse, 10, "unreadable"},
      {"missing", FinalLink::refuse, 10, "unreadable"},
      // Only the last component is held to the rule.
      {"parent-link/file", FinalLink::refuse, 10, "data \"0123456789\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + (c.link == FinalLink::refuse ? ", link refused" : ", link followed") +
                 ", at most " + std::to_string(c.maxLength));
    EXPECT_EQ(outcome(Data::contentsOfFile(dir / c.name, c.maxLength, c.link)), c.expected);
  }
}

TEST(ContentsOfFile, TooLargeFromTheSizeOrWhileRead) {
  TempDir dir;
  // A sparse file far beyond the bound is refused by its size: nothing is
  // read and nothing of its size allocated.
  const int fd = ::open((dir / "sparse").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // Sets a size of 1 TiB without writing data. The shift is done in off_t because 1 << 40 would
  // overflow an int.
  ASSERT_EQ(::ftruncate(fd, off_t{1} << 40), 0);
  ::close(fd);
  EXPECT_EQ(outcome(Data::contentsOfFile(dir / "sparse", 1024, FinalLink::refuse)), "too large");
  // Files under /proc report size 0: the bound holds while they are read.
  EXPECT_EQ(outcome(Data::contentsOfFile("/proc/self/status", 16, FinalLink::refuse)), "too large");
}

TEST(ContentsOfFile, AFileThatCanNotBeOpenedIsUnreadableWhateverItsSize) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to read as another user";
  TempDir dir;
  // Other users must be able to search the directory; otherwise the refusal would come from the
  // directory and not from the file's 0600 mode.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  writeFile(dir / "private", "0123456789", 0600);
  const int code = testing_support::asNobody([&] {
    // The file has ten bytes, within a bound of 100 and beyond a bound of 1. Both must answer
    // alike, so the smaller bound may not turn the result into "too large".
    const Result<Data> big = Data::contentsOfFile(dir / "private", 100, FinalLink::refuse);
    const Result<Data> small = Data::contentsOfFile(dir / "private", 1, FinalLink::refuse);
    return outcome(big) == "unreadable" && outcome(small) == "unreadable" ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
}

// ---- access times ----

timespec accessTime(const std::string& path) {
  // Zeroed first, so a failed stat records a failure and still returns a defined time.
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_atim;
}

// Gives `path` an access time of 2001, older than its modification time and
// by more than a day, so that a relatime mount would move it on a read.
void ageAccessTime(const std::string& path) {
  // UTIME_OMIT leaves the modification time as it is; the seconds beside it are ignored.
  const timespec times[2] = {{1000000000, 123456789}, {0, UTIME_OMIT}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << std::strerror(errno);
}

bool sameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether a plain read of `path` moves its aged access time here (not on a
// noatime mount, for one).
bool plainReadMovesAccessTime(const std::string& path) {
  ageAccessTime(path);
  const timespec before = accessTime(path);
  testing_support::readFile(path);
  const bool moved = !sameTime(accessTime(path), before);
  // Ages the time again for the caller. After the read above it would be recent, a relatime mount
  // would leave it alone, and the checks that follow would pass without proving anything.
  ageAccessTime(path);
  return moved;
}

TEST(ContentsOfFile, ReadsMoveNoAccessTime) {
  TempDir dir;
  writeFile(dir / "file", "contents");
  // Where even an ordinary read leaves the time alone, an unchanged time would say nothing about
  // Data.
  if (!plainReadMovesAccessTime(dir / "file"))
    GTEST_SKIP() << "reads move no access time on this mount";
  const timespec before = accessTime(dir / "file");
  EXPECT_TRUE(Data::dataWithContentsOfFile(dir / "file").has_value());
  EXPECT_TRUE(sameTime(accessTime(dir / "file"), before))
      << "a followed read moved the access time";
  // `before` still serves here, because the first read was required to leave the time unchanged.
  EXPECT_TRUE(Data::contentsOfFile(dir / "file", 100, FinalLink::refuse).ok());
  EXPECT_TRUE(sameTime(accessTime(dir / "file"), before))
      << "a no-follow read moved the access time";
}

// O_NOATIME is refused to a reader who neither owns the file nor holds
// CAP_FOWNER; such a reader still gets the contents.
TEST(ContentsOfFile, AReaderWhoMayNotKeepTheAccessTimeStillReads) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to read as another user";
  TempDir dir;
  // Lets the other user reach the file, whose 0644 mode then permits the read though root owns it.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  writeFile(dir / "shared", "for everyone", 0644);
  const int code = testing_support::asNobody([&] {
    const auto data = Data::dataWithContentsOfFile(dir / "shared");
    return data && data->view() == "for everyone" ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
}

struct Base64Case {
  std::string input;
  std::string encoded;
};

TEST(Base64, EncodesTheStandardVectorsAndBinary) {
  // A worked row: FB FF is 111110 111111 1111 in groups of six bits; filled with two zeros that is
  // 62, 63, 60, hence "+/8" and one "=".
  const std::vector<Base64Case> cases = {
      // RFC 4648, section 10.
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      // RFC 4648, section 9.
      {"\x14\xfb\x9c\x03\xd9\x7e", "FPucA9l+"},
      {"\x14\xfb\x9c\x03\xd9", "FPucA9k="},
      {"\x14\xfb\x9c\x03", "FPucAw=="},
      // Both ends of the alphabet and NUL bytes.
      {std::string(3, '\0'), "AAAA"},
      {std::string(1, '\0'), "AA=="},
      {"\xff\xff\xff", "////"},
      {"\xfb\xef\xbe", "++++"},
      {"\xfb\xff", "+/8="},
      {"{\"partner\": \"x\"}\n", "eyJwYXJ0bmVyIjogIngifQo="},
  };
  for (const auto& c : cases) {
    // Traces the encoded form because the input may hold NUL or unprintable bytes.
    SCOPED_TRACE("encoded \"" + c.encoded + "\"");
    EXPECT_EQ(base64Encode(c.input), c.encoded);
    EXPECT_EQ(Data::withBytes(c.input).base64EncodedString(), c.encoded);
  }
}

TEST(Base64, EncodedLengthIsFourCharactersPerThreeBytesBegun) {
  // Covers empty input, each remainder modulo 3, and the steps around 49152: 49151 and 49152 bytes
  // both take 65536 characters, 49153 takes 65540.
  for (std::size_t size : {0u, 1u, 2u, 3u, 4u, 49151u, 49152u, 49153u}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(base64EncodedLength(size), base64Encode(std::string(size, 'x')).size());
  }
}

TEST(Base64, LongInputIsOneLineOfWholeQuanta) {
  // 12288 bytes and the next two sizes leave remainders 0, 1 and 2, so a long input is tried with
  // no, two and one padding characters.
  for (std::size_t size : {3u * 4096u, 3u * 4096u + 1u, 3u * 4096u + 2u, 100000u}) {
    SCOPED_TRACE(size);
    const std::string input = randomBytes(size, static_cast<unsigned>(size));
    const std::string encoded = base64Encode(input);
    // Rounds up to whole groups: 100000 bytes make 33334 groups, or 133336 characters.
    EXPECT_EQ(encoded.size(), (size + 2) / 3 * 4);
    EXPECT_EQ(encoded.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(decodeBase64(encoded), std::optional<std::string>(input));
  }
}

}  // namespace
}  // namespace platform::core

// The message of the system-log record of a failed step: its form, the
// escapes that keep it one line, and the bound on its length.
#include "install/failure_record.h"

#include <cerrno>
#include <optional>
#include <regex>
#include <string>

#include <gtest/gtest.h>

namespace {

using package_copy::Failure;
using package_copy::failureRecord;
using package_copy::kMaxFailureRecordSize;
using package_copy::Step;

// The expected texts show how a record is put together: the step's words, "failed at", the path,
// the source in "(from ...)" when it isn't empty, the error's text and last its number. An empty
// path keeps its place, which gives "copy failed at : No such file or directory (2)".
TEST(FailureRecord, NamesTheStepThePathAndTheError) {
  // The failure's fields as plain values, made into a Failure for each row:
  // GCC 12 takes an array of aggregates holding strings for uninitialized.
  struct Case {
    Step step;
    int errnum;
    const char* path;
    const char* sourcePath;
    const char* expected;
  };
  const Case cases[] = {
      {Step::quarantineRemoval, ENOENT, "/dl/Foo.app", "",
       "quarantine removal failed at /dl/Foo.app: No such file or directory (2)"},
      {Step::parentCreation, ENOTDIR, "/Applications/sub", "",
       "parent creation failed at /Applications/sub: Not a directory (20)"},
      {Step::overlapCheck, EACCES, "/Applications/closed/Foo.app", "",
       "overlap check failed at /Applications/closed/Foo.app: Permission denied (13)"},
      {Step::installLock, EROFS, "/run/package_copy/803-2-5ad1c0ffee.lock", "",
       "install lock failed at /run/package_copy/803-2-5ad1c0ffee.lock: Read-only file system "
       "(30)"},
      {Step::sameApplicationTest, ENOMEM, "/Applications/Foo.app", "",
       "same-application test failed at /Applications/Foo.app: Cannot allocate memory (12)"},
      {Step::installedCopyRemoval, EPERM, "/Applications/Foo.app", "",
       "installed copy removal failed at /Applications/Foo.app: Operation not permitted (1)"},
      {Step::copy, ENOSPC, "/Applications/Foo.app/Contents/Resources/big.bin",
       "/dl/Foo.app/Contents/Resources/big.bin",
       "copy failed at /Applications/Foo.app/Contents/Resources/big.bin (from "
       "/dl/Foo.app/Contents/Resources/big.bin): No space left on device (28)"},
      {Step::copy, ECANCELED, "/Applications/Foo.app", "",
       "copy failed at /Applications/Foo.app: Operation canceled (125)"},
      {Step::copy, ENOENT, "", "", "copy failed at : No such file or directory (2)"},
      {Step::quarantineRemoval, ENOSYS, "/dl/file", "",
       "quarantine removal failed at /dl/file: Function not implemented, /proc is needed (38)"},
      {Step::copy, 9999, "/A.app", "",
       "copy failed at /A.app: Error 22 while retrieving error 9999 (9999)"},
  };
  // The error texts and numbers are Linux's, such as 125 for ECANCELED. ENOSYS has a text of its
  // own that names /proc, and an unknown number such as 9999 still gives a full record, with the
  // failed lookup (22 is EINVAL) as its text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(failureRecord({c.step, {c.errnum, c.path, c.sourcePath}}), c.expected);
  }
}

TEST(FailureRecord, AnOverlapSaysWhatOverlapsWhat) {
  using platform::fs::Overlap;
  struct Case {
    Overlap overlap;
    std::string destination, source, expected;
  };
  // The last row mixes a backslash followed by the letter n with a real line feed. The backslash
  // is doubled and the line feed becomes \012, so a reader can tell the two apart in the record.
  const Case cases[] = {
      {Overlap::destinationInsideSource, "/a/Foo.app", "/a",
       "overlap check failed: DESTINATION /a/Foo.app lies inside SOURCE /a"},
      {Overlap::sourceInsideDestination, "/dl", "/dl/Foo.app",
       "overlap check failed: SOURCE /dl/Foo.app lies inside DESTINATION /dl"},
      {Overlap::same, "/Applications/Foo.app", "/dl/link.app",
       "overlap check failed: DESTINATION /Applications/Foo.app is SOURCE /dl/link.app"},
      {Overlap::destinationInsideSource, "/a/\\n\n/X.app", "/a/\\n\n",
       "overlap check failed: DESTINATION /a/\\\\n\\012/X.app lies inside SOURCE /a/\\\\n\\012"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // With an overlap set, errnum stays 0 and the record carries neither error text nor number; it
    // names the destination and the source instead.
    Failure failure{Step::overlapCheck, {0, c.destination, c.source}};
    failure.overlap = c.overlap;
    EXPECT_EQ(failureRecord(failure), c.expected);
  }
}

TEST(FailureRecord, AnOverlapOfLongPathsStaysWithinTheBound) {
  const std::string source = "/dl/" + std::string(3000, 's');
  // The destination holds the whole source path and is 6020 bytes long, against 3004 for the
  // source, so both have to be cut to fit one record.
  const std::string destination = source + "/Contents/" + std::string(3000, 'd') + "/X.app";
  Failure failure{Step::overlapCheck, {0, destination, source}};
  failure.overlap = platform::fs::Overlap::destinationInsideSource;
  const std::string record = failureRecord(failure);
  EXPECT_LE(record.size(), kMaxFailureRecordSize);
  // A dot in this pattern doesn't match a line feed, so a full match also shows that the record is
  // a single line.
  static const std::regex form(R"(overlap check failed: DESTINATION (.*) lies inside SOURCE (.*))");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(record, match, form)) << record;
  // Each cut path must keep both its ends: the tail names the item, the head says where it lies.
  // The destination is checked by its tail and the source by its head.
  EXPECT_TRUE(match[1].str().ends_with("ddd/X.app")) << record;
  EXPECT_TRUE(match[2].str().starts_with("/dl/sss")) << record;
  EXPECT_NE(match[1].str().find(" bytes cut...]"), std::string::npos) << record;
  EXPECT_NE(match[2].str().find(" bytes cut...]"), std::string::npos) << record;
}

TEST(FailureRecord, EscapesWhatWouldBreakTheLine) {
  struct Case {
    const char* name;
    std::string path;
    std::string written;
  };
  // Control bytes and bytes outside valid UTF-8 are written one by one as three octal digits: 0xe2
  // 0x82 becomes \342\202. The NUL row gives its length, 7, because a plain literal would end at
  // the NUL. The backslash row holds the text \012 itself, which must not read like an escaped
  // line feed.
  const Case cases[] = {
      {"line feed", "/dl/a\nb.app", "/dl/a\\012b.app"},
      {"carriage return and tab", "/dl/\r\t.app", "/dl/\\015\\011.app"},
      {"NUL", std::string("/dl/a\0b", 7), "/dl/a\\000b"},
      {"delete", "/dl/\x7f", "/dl/\\177"},
      {"backslash", "/dl/a\\012.app", "/dl/a\\\\012.app"},
      {"valid UTF-8 kept", "/dl/\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa6.app",
       "/dl/\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa6.app"},
      {"a lone byte", "/dl/\xff.app", "/dl/\\377.app"},
      {"a truncated sequence", "/dl/\xe2\x82", "/dl/\\342\\202"},
      {"an overlong form", "/dl/\xc0\xaf", "/dl/\\300\\257"},
      {"a surrogate", "/dl/\xed\xa0\x80", "/dl/\\355\\240\\200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failureRecord({Step::quarantineRemoval, {ENOENT, c.path, ""}}),
              "quarantine removal failed at " + c.written + ": No such file or directory (2)");
  }
}

// The count of bytes a cut path leaves out, and the path without the marker.
struct Cut {
  std::size_t count = 0;
  std::string kept;
};
// Looks for the first cut marker and joins what stands on its two sides: "/ab[...12 bytes
// cut...]yz" gives the count 12 and the text "/abyz". A path without a marker gives nullopt, which
// is how the tests tell a whole path from a cut one.
std::optional<Cut> cutOf(const std::string& path) {
  static const std::regex marker(R"(\[\.\.\.(\d+) bytes cut\.\.\.\])");
  std::smatch match;
  if (!std::regex_search(path, match, marker)) return std::nullopt;
  return Cut{std::stoul(match[1].str()), match.prefix().str() + match.suffix().str()};
}

TEST(FailureRecord, CutsALongPathInItsMiddleAndSaysSo) {
  const std::string path = "/Applications/Foo.app/" + std::string(3000, 'a') + "/big.bin";
  const std::string record = failureRecord({Step::copy, {ENOSPC, path, ""}});

  EXPECT_LE(record.size(), kMaxFailureRecordSize);
  // The lower limit keeps the cut from being wasteful: a record that dropped far more than it had
  // to would pass the upper limit alone.
  EXPECT_GE(record.size(), kMaxFailureRecordSize - 30) << "the budget is used";
  // These two are assertions because the substr below takes the fixed prefix and suffix off by
  // their lengths, which has a meaning only when both are there.
  ASSERT_TRUE(record.starts_with("copy failed at /Applications/Foo.app/aaa")) << record;
  ASSERT_TRUE(record.ends_with("aaa/big.bin: No space left on device (28)")) << record;
  const std::string prefix = "copy failed at ";
  const std::string suffix = ": No space left on device (28)";
  const std::string written =
      record.substr(prefix.size(), record.size() - prefix.size() - suffix.size());
  const auto cut = cutOf(written);
  ASSERT_TRUE(cut) << record;
  // The path is 3030 bytes and none of them needs an escape, so the bytes kept and the bytes
  // counted as cut must add up to exactly 3030.
  EXPECT_EQ(cut->kept.size() + cut->count, path.size()) << "the count is what was left out";
}

TEST(FailureRecord, NeverCutsInsideACharacterOrAnEscape) {
  struct Case {
    const char* name;
    std::string unit;     // repeated to make the path
    std::string written;  // how one unit is written
  };
  const Case cases[] = {
      {"two-byte characters", "\xc3\xa9", "\xc3\xa9"},
      {"four-byte characters", "\xf0\x9f\x93\xa6", "\xf0\x9f\x93\xa6"},
      {"escaped bytes", "\n", "\\012"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = "/";
    // The 2000 units come to 4000 written bytes for the two-byte character and 8000 for the other
    // two rows, since one line feed is written as the four bytes \012.
    for (int i = 0; i < 2000; ++i) path += c.unit;
    const std::string record = failureRecord({Step::quarantineRemoval, {ENOENT, path, ""}});
    EXPECT_LE(record.size(), kMaxFailureRecordSize);
    // The path's leading slash is counted with the prefix, so that the text left over starts on
    // the boundary of a unit.
    const std::string prefix = "quarantine removal failed at /";
    const std::string suffix = ": No such file or directory (2)";
    ASSERT_TRUE(record.starts_with(prefix) && record.ends_with(suffix)) << record;
    const auto cut =
        cutOf(record.substr(prefix.size(), record.size() - prefix.size() - suffix.size()));
    ASSERT_TRUE(cut) << record;
    // What is kept is whole units only.
    ASSERT_EQ(cut->kept.size() % c.written.size(), 0u) << record;
    for (std::size_t at = 0; at < cut->kept.size(); at += c.written.size())
      ASSERT_EQ(cut->kept.compare(at, c.written.size(), c.written), 0) << "at byte " << at;
  }
}

TEST(FailureRecord, TwoPathsShareTheBound) {
  const std::string shortPath = "/Applications/Foo.app/Contents/x";
  const std::string longPath = "/dl/" + std::string(2000, 'b') + "/x";
  struct Case {
    const char* name;
    std::string path, source;
    bool pathCut, sourceCut;
  };
  // The short path is 32 bytes and the long one 2006. A short path must come out whole whichever
  // side it is on; the long one beside it bears the cut.
  const Case cases[] = {
      {"short destination, long source", shortPath, longPath, false, true},
      {"long destination, short source", longPath, shortPath, true, false},
      {"both long", longPath, longPath, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string record = failureRecord({Step::copy, {EIO, c.path, c.source}});
    EXPECT_LE(record.size(), kMaxFailureRecordSize);
    static const std::regex form(R"(copy failed at (.*) \(from (.*)\): Input/output error \(5\))");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(record, match, form)) << record;
    const std::string path = match[1].str(), source = match[2].str();
    EXPECT_EQ(cutOf(path).has_value(), c.pathCut) << path;
    EXPECT_EQ(cutOf(source).has_value(), c.sourceCut) << source;
    // A path that isn't cut can be compared as it is, because neither path holds a byte that would
    // be escaped.
    if (!c.pathCut) {
      EXPECT_EQ(path, c.path);
    }
    if (!c.sourceCut) {
      EXPECT_EQ(source, c.source);
    }
    EXPECT_TRUE(source.ends_with("/x")) << "the tail of a cut path is kept";
  }
}

}  // namespace

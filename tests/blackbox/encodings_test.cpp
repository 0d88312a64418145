// The built tool with information dictionaries in the encodings that real
// toolchains write: a same-application install replaces the installed copy
// whatever the encoding of either Info.plist.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/plist_bytes.h"
#include "support/support.h"

namespace {

using testing_support::ByteOrder;
using testing_support::readFile;
using testing_support::runTool;
using testing_support::TempDir;
using testing_support::utf16;
using testing_support::utf32;
using testing_support::writeFile;

// Uses lstat, so a symbolic link counts by itself even when its target is gone; any failure of the
// call reads as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// An Info.plist declaring `encoding`, with `identifier` as bytes in it.
std::string infoPlist(const std::string& encoding, const std::string& identifier) {
  // Nothing is converted here: the declaration only names the encoding. Callers pass the
  // identifier already in the right bytes, or run the whole text through utf16 or utf32 and put
  // the mark in front. The rest is ASCII, so the single-byte encodings need no conversion.
  return "<?xml version=\"1.0\" encoding=\"" + encoding +
         "\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n"
         "\t<key>CFBundleIdentifier</key>\n\t<string>" +
         identifier +
         "</string>\n"
         "\t<key>CFBundleShortVersionString</key>\n\t<string>2.0</string>\n"
         "</dict>\n</plist>\n";
}

const std::string kId = "com.example.app";
// The explicit length keeps the zero bytes. Built from the bare literal, this string would end at
// its first zero as FF FE, which is the UTF-16LE mark, and the big-endian one below would be
// empty.
const std::string kUtf32LeMark("\xFF\xFE\0\0", 4);
const std::string kUtf32BeMark("\0\0\xFE\xFF", 4);

struct Case {
  std::string name;
  std::string installed;  // the installed copy's Info.plist
  std::string source;     // the new version's
  bool replaced = true;   // same application: the installed copy goes first
};

std::vector<Case> cases() {
  // Puts the same bytes on both sides and leaves `replaced` at its default of true.
  auto same = [](const std::string& name, const std::string& plist) {
    return Case{name, plist, plist};
  };
  // E9 is é in ISO-8859-1, as 8E is in Mac OS Roman and C3 A9 in UTF-8. In the rows that mix
  // encodings the identifiers therefore differ as bytes and match only once both are decoded.
  const std::string latin1 = infoPlist("ISO-8859-1", "com.example.caf\xE9");
  return {
      same("UTF-8 with a byte-order mark", "\xEF\xBB\xBF" + infoPlist("UTF-8", kId)),
      same("UTF-16LE with a mark", "\xFF\xFE" + utf16(infoPlist("UTF-16", kId), ByteOrder::little)),
      same("UTF-16BE with a mark", "\xFE\xFF" + utf16(infoPlist("UTF-16", kId), ByteOrder::big)),
      same("UTF-32LE with a mark",
           kUtf32LeMark + utf32(infoPlist("UTF-32", kId), ByteOrder::little)),
      same("UTF-32BE with a mark", kUtf32BeMark + utf32(infoPlist("UTF-32", kId), ByteOrder::big)),
      same("UTF-16LE named by the declaration",
           utf16(infoPlist("UTF-16LE", kId), ByteOrder::little)),
      same("UTF-16 named, big-endian", utf16(infoPlist("UTF-16", kId), ByteOrder::big)),
      same("ISO-8859-1", latin1),
      same("Mac OS Roman", infoPlist("macintosh", "com.example.caf\x8E")),
      {"ISO-8859-1 installed, UTF-16 new", latin1,
       "\xFF\xFE" + utf16(infoPlist("UTF-16", "com.example.caf\xC3\xA9"), ByteOrder::little)},
      {"Mac OS Roman installed, UTF-8 with a mark new",
       infoPlist("macintosh", "com.example.caf\x8E"),
       "\xEF\xBB\xBF" + infoPlist("UTF-8", "com.example.caf\xC3\xA9")},
      // No identifier on either side: merged into, as for any other bundle.
      {"an encoding nobody knows", infoPlist("x-unknown", kId), infoPlist("x-unknown", kId), false},
  };
}

TEST(EncodingsTest, SameApplicationIsReplacedWhateverItsInfoPlistEncoding) {
  TempDir dir;
  int round = 0;
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    // Each case gets its own numbered directory, so no installed copy carries over into the next
    // one.
    const std::string run = dir / std::to_string(round++);
    const std::string source = run + "/dl/Foo.app";
    const std::string destination = run + "/Applications/Foo.app";
    writeFile(source + "/Contents/Info.plist", c.source);
    writeFile(source + "/Contents/MacOS/Foo", "new", 0755);
    writeFile(destination + "/Contents/Info.plist", c.installed);
    writeFile(destination + "/Contents/MacOS/Foo", "old", 0755);
    // The new version lacks this file, so it tells the two outcomes apart: removing the installed
    // copy first takes it away, while a merge leaves it.
    writeFile(destination + "/Contents/Resources/dropped.txt", "only in the old version");

    const auto result = runTool({source, destination});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    // With `replaced` false, as in the x-unknown row, the file must still be there.
    EXPECT_EQ(exists(destination + "/Contents/Resources/dropped.txt"), !c.replaced);
    // These hold for a merge as well, since the source's files overwrite those of the same name.
    EXPECT_EQ(readFile(destination + "/Contents/MacOS/Foo"), "new");
    EXPECT_EQ(readFile(destination + "/Contents/Info.plist"), c.source);
  }
}

}  // namespace

/*
 * Checks windowsLongPath and windowsNameProblem against tables of inputs and exact results. Both
 * are pure text functions, so the tests touch no file system. Each failure prints its input, which
 * identifies the table row.
 */
#include "platform/windows_names.h"

#include <gtest/gtest.h>

#include <string>

namespace vorna::platform {
namespace {

TEST(WindowsLongPath, DrivesAndSharesTakeTheVerbatimPrefixOthersStayAsTheyAre) {
  struct Case {
    std::string in, want;
  };
  // In the third row "a" is kept, "." skipped, "b" pushed and popped again by "..", the empty
  // element between the two backslashes skipped, and "c" and "d" kept, which gives C:\a\c\d behind
  // the prefix. Rows climbing above the root stop at the drive or the share.
  const Case cases[] = {
      {"C:\\a\\b.txt", "\\\\?\\C:\\a\\b.txt"},
      {"c:/a/b", "\\\\?\\c:\\a\\b"},
      {"C:\\a\\.\\b\\..\\c\\\\d\\", "\\\\?\\C:\\a\\c\\d"},
      {"C:\\..\\..\\x", "\\\\?\\C:\\x"},
      {"C:\\", "\\\\?\\C:\\"},
      {"C:\\a\\..", "\\\\?\\C:\\"},
      {"\\\\server\\share\\dir\\f", "\\\\?\\UNC\\server\\share\\dir\\f"},
      {"//server/share/./dir/../f", "\\\\?\\UNC\\server\\share\\f"},
      {"\\\\server\\share", "\\\\?\\UNC\\server\\share\\"},
      {"\\\\server\\share\\..\\..\\f", "\\\\?\\UNC\\server\\share\\f"},
      // No share: no path to a file, so nothing to lengthen.
      {"\\\\server", "\\\\server"},
      {"\\\\server\\\\x", "\\\\server\\\\x"},
      // Already verbatim, or not absolute.
      {"\\\\?\\C:\\a\\..\\b", "\\\\?\\C:\\a\\..\\b"},
      {"\\\\.\\pipe\\x", "\\\\.\\pipe\\x"},
      {"a\\b", "a\\b"},
      {"C:a", "C:a"},
      {"\\a\\b", "\\a\\b"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windowsLongPath(std::string_view(c.in)), c.want) << c.in;
    // Widening char by char is right only while the table stays ASCII; the accented path has its
    // own check below.
    const std::wstring wide(c.in.begin(), c.in.end());
    EXPECT_EQ(windowsLongPath(std::wstring_view(wide)), std::wstring(c.want.begin(), c.want.end()))
        << c.in;
  }
  // Text beyond ASCII passes through as it is.
  EXPECT_EQ(windowsLongPath(std::wstring_view(L"D:/\u00e9t\u00e9/x")),
            L"\\\\?\\D:\\\u00e9t\u00e9\\x");
}

TEST(WindowsNameProblem, DevicesStreamsAndTrailingDotsOrSpaces) {
  const std::string device = "is a device name on Windows";
  const std::string stream = "holds a colon, which names an alternate data stream on Windows";
  const std::string trailing = "ends in a dot or a space, which Windows drops from names";
  struct Case {
    std::string name, want;
  };
  // "NUL .txt" is cut at its first dot to "NUL " and then loses the space, so it is a device.
  // "nul." reports the trailing dot because that check comes before the device check. Among the
  // ordinary names, "COM10" has two digits, ".aux" has an empty stem, and the bytes C2 B4 are an
  // acute accent, next to the superscripts C2 B2 and C2 B3.
  const Case cases[] = {
      {"CON", device},
      {"con", device},
      {"Prn", device},
      {"aux", device},
      {"NUL", device},
      {"nul.txt", device},
      {"nul.tar.gz", device},
      {"NUL .txt", device},
      {"COM1", device},
      {"com9.log", device},
      {"LPT1", device},
      {"lpt9", device},
      {"COM0", device},
      {"LPT0", device},
      {"COM\xC2\xB9", device},
      {"com\xC2\xB2.txt", device},
      {"LPT\xC2\xB3", device},
      {"file:stream", stream},
      {"c:", stream},
      {"name.", trailing},
      {"name ", trailing},
      {"nul.", trailing},
      // Ordinary names, however close.
      {"", ""},
      {".", ""},
      {"..", ""},
      {"console", ""},
      {"nully", ""},
      {"auxiliary.txt", ""},
      {"COM10", ""},
      {"LPT", ""},
      {"COM", ""},
      {"COM\xC2\xB4", ""},
      {"com1x", ""},
      {"x.nul", ""},
      {".aux", ""},
      {"\xC3\xA9t\xC3\xA9", ""},
      {"a b.txt", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(windowsNameProblem(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace vorna::platform

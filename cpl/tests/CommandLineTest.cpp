// The command-line option lookup: whole tokens separated by white space, compared with or
// without case, and the value after an option.
#include <gtest/gtest.h>
#include <w32/utf.h>

#include <string>

#include "MainFrame.h"

namespace {

// One row of the lookup table: the command line, the option sought, whether case is ignored, and
// whether a match is expected.
struct OptionCase {
  const char16_t* commandLine;
  const char16_t* option;
  bool ignoreCase;
  bool found;
};

TEST(CommandLine, OptionsAreWholeTokens) {
  // "-hidden" and "-hide-notray" contain the option but not as a whole token, "/hide" is not read
  // as "-hide", and tabs, CR and LF separate tokens as spaces do.
  const OptionCase cases[] = {
      {u"-hide", u"-hide", true, true},
      {u"-HIDE", u"-hide", true, true},
      {u"-Hide", u"-hide", false, false},
      {u"-NoTray -hide", u"-notray", true, true},
      {u"  -exit  ", u"-exit", true, true},
      {u"\t-exit\r\n", u"-exit", true, true},
      {u"-hidden", u"-hide", true, false},
      {u"x-hide", u"-hide", true, false},
      {u"-hide-notray", u"-notray", true, false},
      {u"", u"-hide", true, false},
      {u"   ", u"-hide", true, false},
      {u"-exit -hide -notray", u"-notray", true, true},
      {u"/hide", u"-hide", true, false},
  };
  for (const OptionCase& c : cases) {
    SCOPED_TRACE(w32::Utf16ToUtf8(c.commandLine) + " / " + w32::Utf16ToUtf8(c.option));
    // A null value pointer asks only whether the option is present.
    EXPECT_EQ(FindCommandLineOption(c.commandLine, c.option, nullptr, c.ignoreCase), c.found);
  }
}

TEST(CommandLine, TheTokenAfterAnOptionIsItsValue) {
  std::u16string value = u"unchanged";
  // The option matches without case, and the next token, "42", becomes the value.
  EXPECT_TRUE(FindCommandLineOption(u"-a -size 42 -b", u"-SIZE", &value, true));
  EXPECT_EQ(value, u"42");
  // An option at the end of the line is still found, and its value is set empty.
  EXPECT_TRUE(FindCommandLineOption(u"-a -size", u"-size", &value, true));
  EXPECT_EQ(value, u"");
  value = u"unchanged";
  // A lookup that fails leaves the value as it was.
  EXPECT_FALSE(FindCommandLineOption(u"-a -sizes 42", u"-size", &value, true));
  EXPECT_EQ(value, u"unchanged");
}

TEST(CommandLine, TheProgramKeepsItsCommandLine) {
  SetProgramCommandLine(u"-hide -notray");
  EXPECT_EQ(std::u16string(GetProgramCommandLine()), u"-hide -notray");
  // After nullptr is set, the getter still returns a string, and it is empty.
  SetProgramCommandLine(nullptr);
  EXPECT_EQ(std::u16string(GetProgramCommandLine()), u"");
}

}  // namespace

// The bounded string helpers: results 0, 111 and 87, and the text they leave.
#include "WnString.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(WnString, ResultsOfFormatCopyAndAppend) {
  WCHAR buffer[8];
  EXPECT_EQ(WnStringFormat(buffer, 8, u"%s-%03u", u"ab", 7u), 0u);
  EXPECT_EQ(std::u16string(buffer), u"ab-007");
  EXPECT_EQ(WnStringFormat(buffer, 8, u"%hs", "123456789"), static_cast<DWORD>(ERROR_BUFFER_OVERFLOW));
  EXPECT_EQ(std::u16string(buffer), u"1234567");
  EXPECT_EQ(WnStringFormat(buffer, 0, u"x"), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(WnStringFormat(buffer, 8, u"%y"), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  EXPECT_EQ(WnStringCopy(buffer, 8, u"abc"), 0u);
  EXPECT_EQ(WnStringCopy(buffer, 4, u"abcd"), static_cast<DWORD>(ERROR_BUFFER_OVERFLOW));
  EXPECT_EQ(std::u16string(buffer), u"abc");
  EXPECT_EQ(WnStringCopy(buffer, 0, u"a"), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  EXPECT_EQ(WnStringAppend(buffer, 8, u"de"), 0u);
  EXPECT_EQ(WnStringAppend(buffer, 8, u"fghij"), static_cast<DWORD>(ERROR_BUFFER_OVERFLOW));
  EXPECT_EQ(std::u16string(buffer), u"abcdefg");
  EXPECT_EQ(WnStringAppend(buffer, 8, u"x"), static_cast<DWORD>(ERROR_BUFFER_OVERFLOW)) << "already full";
  EXPECT_EQ(std::u16string(buffer), u"abcdefg");
}

}  // namespace

// The result codes: their fixed values and the names the control panel shows for them.
#include "OstrelStatus.h"

#include <gtest/gtest.h>

#include <iterator>
#include <ostream>
#include <set>
#include <string>

namespace {

struct NameCase {
  DWORD code;
  const char* name;
};

// Every listed code with its name, written as plain numbers so that a wrong value of a macro
// shows up as a wrong name.
constexpr NameCase kListedCodes[] = {
    {0x00000000u, "OSTREL_STATUS_SUCCESS"},
    {0xE0000001u, "OSTREL_STATUS_FAILED"},
    {0xE0000002u, "OSTREL_STATUS_INTERNAL_ERROR"},
    {0xE0000003u, "OSTREL_STATUS_NO_MEMORY"},
    {0xE0000004u, "OSTREL_STATUS_NO_RESOURCES"},
    {0xE0000005u, "OSTREL_STATUS_TIMEOUT"},
    {0xE0000006u, "OSTREL_STATUS_ABORTED"},
    {0xE0000007u, "OSTREL_STATUS_NO_MORE_ITEMS"},
    {0xE0000008u, "OSTREL_STATUS_NEW_ENUM_EXPECTED"},
    {0xE0000009u, "OSTREL_STATUS_NO_FIRMWARE"},
    {0xE0000010u, "OSTREL_STATUS_NOT_SUPPORTED"},
    {0xE0000011u, "OSTREL_STATUS_NOT_POSSIBLE"},
    {0xE0000012u, "OSTREL_STATUS_NOT_ALLOWED"},
    {0xE0000013u, "OSTREL_STATUS_NOT_OPENED"},
    {0xE0000014u, "OSTREL_STATUS_VERSION_MISMATCH"},
    {0xE0000015u, "OSTREL_STATUS_LENGTH_MISMATCH"},
    {0xE0000016u, "OSTREL_STATUS_MAGIC_MISMATCH"},
    {0xE0000017u, "OSTREL_STATUS_CRC_MISMATCH"},
    {0xE0000018u, "OSTREL_STATUS_NOT_IN_HIGH_SPEED_MODE"},
    {0xE0000020u, "OSTREL_STATUS_REJECTED"},
    {0xE0000021u, "OSTREL_STATUS_ALREADY_DONE"},
    {0xE0000022u, "OSTREL_STATUS_WRONG_DIRECTION"},
    {0xE0000023u, "OSTREL_STATUS_REGISTRY_ACCESS_FAILED"},
    {0xE0000024u, "OSTREL_STATUS_IN_ERROR_STATE"},
    {0xE0000025u, "OSTREL_STATUS_NO_SERVER"},
    {0xE0000026u, "OSTREL_STATUS_INITIATOR_NOT_FOUND"},
    {0xE0000027u, "OSTREL_STATUS_NO_DEVICES"},
    {0xE0000028u, "OSTREL_STATUS_NO_STREAMING_DEVICE"},
    {0xE0000030u, "OSTREL_STATUS_INVALID_PARAMETER"},
    {0xE0000031u, "OSTREL_STATUS_INVALID_BUFFER_SIZE"},
    {0xE0000032u, "OSTREL_STATUS_INVALID_SAMPLE_SIZE"},
    {0xE0000033u, "OSTREL_STATUS_INVALID_TYPE"},
    {0xE0000034u, "OSTREL_STATUS_INVALID_SAMPLE_RATE"},
    {0xE0000035u, "OSTREL_STATUS_INVALID_IOCTL"},
    {0xE0000036u, "OSTREL_STATUS_INVALID_INBUFFER_SIZE"},
    {0xE0000037u, "OSTREL_STATUS_INVALID_OUTBUFFER_SIZE"},
    {0xE0000038u, "OSTREL_STATUS_INVALID_LENGTH"},
    {0xE0000039u, "OSTREL_STATUS_INVALID_COMMAND"},
    {0xE000003Au, "OSTREL_STATUS_INVALID_STATE"},
    {0xE0000040u, "OSTREL_STATUS_OBJECT_NOT_FOUND"},
    {0xE0000041u, "OSTREL_STATUS_IN_USE"},
    {0xE0000042u, "OSTREL_STATUS_NO_SUCH_IF"},
    {0xE0000043u, "OSTREL_STATUS_NO_SUCH_EP"},
    {0xE0000044u, "OSTREL_STATUS_CHANNEL_CONFIG_CHANGED"},
    {0xE0000050u, "OSTREL_STATUS_INVALID_MSG_TYPE"},
    {0xE0000051u, "OSTREL_STATUS_UNEXPECTED_MSG_CODE"},
    {0xE0000052u, "OSTREL_STATUS_INVALID_MSG_SIZE"},
    {0xE0000053u, "OSTREL_STATUS_INVALID_HD_SIZE"},
    {0xE0000060u, "OSTREL_STATUS_DEVICE_REMOVED"},
    {0xE0000061u, "OSTREL_STATUS_NO_DEVICE"},
    {0xE0000070u, "OSTREL_STATUS_ALLOC_BUFFER_FAILED"},
    {0xE0000071u, "OSTREL_STATUS_ALLOC_IRPRES_FAILED"},
    {0xE0000072u, "OSTREL_STATUS_SUBMIT_BUFFER_FAILED"},
    {0xE0000073u, "OSTREL_STATUS_START_CHANNEL_FAILED"},
    {0xE0000074u, "OSTREL_STATUS_STREAMS_STARTUP_FAILED"},
    {0xE0000080u, "OSTREL_STATUS_UNSUPPORTED_SAMPLE_RATE"},
    {0xE0000090u, "OSTREL_STATUS_SOUND_DEVICE_IN_USE"},
    {0xE0000100u, "OSTREL_STATUS_PENDING"},
};
static_assert(std::size(kListedCodes) == 58);

// Values that are no code: Win32 codes, holes inside the blocks, neighbours of the blocks.
constexpr NameCase kUnlistedCodes[] = {
    {2u, "???"},  // ERROR_FILE_NOT_FOUND
    {5u, "???"},  // ERROR_ACCESS_DENIED
    {997u, "???"},  // ERROR_IO_PENDING
    {0xE0000000u, "???"},
    {0xE000000Au, "???"},
    {0xE000000Bu, "???"},
    {0xE000000Cu, "???"},
    {0xE000000Du, "???"},
    {0xE000000Eu, "???"},
    {0xE000000Fu, "???"},
    {0xE0000019u, "???"},
    {0xE000003Bu, "???"},
    {0xE0000045u, "???"},
    {0xE0000054u, "???"},
    {0xE0000091u, "???"},
    {0xE0000101u, "???"},
    {0x00000100u, "???"},  // PENDING without the severity bits
    {0xC0000038u, "???"},  // INVALID_LENGTH without the customer bit
    {0xFFFFFFFFu, "???"},
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << std::hex << "0x" << c.code << " " << c.name; }

class OstrelStatusNameTest : public testing::TestWithParam<NameCase> {};

TEST_P(OstrelStatusNameTest, NameOfCode) {
  const NameCase& c = GetParam();
  EXPECT_STREQ(OstrelStatusName(c.code), c.name) << std::hex << "code 0x" << c.code;
}

INSTANTIATE_TEST_SUITE_P(Listed, OstrelStatusNameTest, testing::ValuesIn(kListedCodes));
INSTANTIATE_TEST_SUITE_P(Unlisted, OstrelStatusNameTest, testing::ValuesIn(kUnlistedCodes));

// Walking the whole code space finds each listed name exactly once and nothing else.
TEST(OstrelStatusName, CodeSpaceHoldsExactlyTheListedNames) {
  std::set<std::string> expected;
  for (const NameCase& c : kListedCodes) expected.insert(c.name);
  ASSERT_EQ(expected.size(), 58u);

  std::multiset<std::string> found;
  found.insert(OstrelStatusName(0));
  for (DWORD code = 0xE0000000u; code <= 0xE0000FFFu; ++code) {
    const std::string name = OstrelStatusName(code);
    if (name != "???") found.insert(name);
  }
  EXPECT_EQ(found.size(), 58u) << "names found, duplicates counted";
  EXPECT_EQ(std::set<std::string>(found.begin(), found.end()), expected);
}

}  // namespace

// The wire protocol: storing and fetching message data, what a post sends, the event
// registration record, the I/O control codes and counted arrays from the driver.
#include "OstrelProtocol.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <ostream>
#include <set>
#include <vector>

namespace {

// The bytes of a range, so that a failed comparison prints them.
std::vector<BYTE> Bytes(const void* p, std::size_t n) {
  const BYTE* b = static_cast<const BYTE*>(p);
  return std::vector<BYTE>(b, b + n);
}

template <typename T>
std::vector<BYTE> Bytes(const T& record) {
  return Bytes(&record, sizeof(record));
}

// A message whose every byte is set, so that an operation that touches it shows.
OstrelMessage DirtyMessage() {
  OstrelMessage msg;
  std::memset(&msg, 0xA5, sizeof(msg));
  return msg;
}

std::vector<BYTE> Pattern(DWORD length) {
  std::vector<BYTE> bytes(length);
  for (DWORD i = 0; i < length; ++i) bytes[i] = static_cast<BYTE>(i * 7 + 1);
  return bytes;
}

// A message with data of the given length stored the ordinary way.
OstrelMessage MessageWithData(DWORD length) {
  OstrelMessage msg;
  OstrelMessageInit(msg, OSTREL_MSG_TYPE_NOTIFICATION, OSTREL_NOTIFICATION_DEVICE_CHANGED);
  const std::vector<BYTE> data = Pattern(length);
  EXPECT_EQ(OstrelMessageSetData(msg, data.data(), length), OSTREL_STATUS_SUCCESS) << "length " << length;
  return msg;
}

// A message whose data length field says what another process wrote, whatever the data area holds.
OstrelMessage MessageClaimingLength(DWORD length) {
  OstrelMessage msg = MessageWithData(OSTREL_MESSAGE_MAX_DATA);
  msg.Header.DataLength = length;
  return msg;
}

TEST(OstrelMessage, InitClearsAllButHeaderSizeTypeAndCode) {
  OstrelMessage msg = DirtyMessage();
  OstrelMessageInit(msg, OSTREL_MSG_TYPE_REQUEST, OSTREL_REQUEST_SET_SAMPLE_RATE);
  EXPECT_EQ(msg.Header.HeaderSize, 32u);
  EXPECT_EQ(msg.Header.DataLength, 0u);
  EXPECT_EQ(msg.Header.Type, 1u);
  EXPECT_EQ(msg.Header.Code, 1001u);
  EXPECT_EQ(msg.Header.TransactionNumber, 0u);
  EXPECT_EQ(msg.Header.Routing1, 0u);
  EXPECT_EQ(msg.Header.Routing2, 0u);
  EXPECT_EQ(msg.Header.Status, 0u);
  const std::array<BYTE, OSTREL_MESSAGE_MAX_DATA> zero{};
  EXPECT_EQ(Bytes(msg.Data), Bytes(zero)) << "data area zero-filled";
}

TEST(OstrelMessage, PrepareReadZeroesOnlyTypeAndCode) {
  OstrelMessage msg = MessageWithData(4);
  msg.Header.TransactionNumber = 17;
  msg.Header.Status = OSTREL_STATUS_TIMEOUT;
  OstrelMessage expected = msg;
  expected.Header.Type = 0;
  expected.Header.Code = 0;
  OstrelMessagePrepareRead(msg);
  EXPECT_EQ(msg.Header.Type, 0u);
  EXPECT_EQ(msg.Header.Code, 0u);
  EXPECT_EQ(Bytes(msg), Bytes(expected)) << "nothing else changed";
}

struct StoreCase {
  DWORD length;
  bool nullData;
  DWORD status;
  DWORD postSize;  // after the call, from a message that had no data
};

constexpr StoreCase kStoreCases[] = {
    {0, true, OSTREL_STATUS_SUCCESS, 32},
    {0, false, OSTREL_STATUS_SUCCESS, 32},
    {1, false, OSTREL_STATUS_SUCCESS, 33},
    {16, false, OSTREL_STATUS_SUCCESS, 48},
    {511, false, OSTREL_STATUS_SUCCESS, 543},
    {512, false, OSTREL_STATUS_SUCCESS, 544},
    {513, false, OSTREL_STATUS_INVALID_LENGTH, 32},
    {0xFFFFFFFF, false, OSTREL_STATUS_INVALID_LENGTH, 32},
    {4, true, ERROR_INVALID_PARAMETER, 32},
};

void PrintTo(const StoreCase& c, std::ostream* os) {
  *os << "length " << c.length << (c.nullData ? " from null" : "") << std::hex << " -> 0x" << c.status;
}

class OstrelMessageStoreTest : public testing::TestWithParam<StoreCase> {};

TEST_P(OstrelMessageStoreTest, StoreCopiesDataOrLeavesTheMessageUnchanged) {
  const StoreCase& c = GetParam();
  OstrelMessage msg;
  OstrelMessageInit(msg, OSTREL_MSG_TYPE_REPLY, OSTREL_REPLY_STATUS);
  std::memset(msg.Data, 0x5A, sizeof(msg.Data));
  const OstrelMessage before = msg;
  const std::vector<BYTE> data = Pattern(c.length <= 1024 ? c.length : 1024);

  const DWORD status = OstrelMessageSetData(msg, c.nullData ? nullptr : data.data(), c.length);

  EXPECT_EQ(status, c.status) << "length " << c.length;
  EXPECT_EQ(OstrelMessagePostSize(msg), c.postSize);
  if (status == OSTREL_STATUS_SUCCESS) {
    EXPECT_EQ(msg.Header.DataLength, c.length);
    EXPECT_EQ(Bytes(msg.Data, c.length), Bytes(data.data(), c.length)) << "data copied to offset 32";
    EXPECT_EQ(Bytes(msg.Data + c.length, OSTREL_MESSAGE_MAX_DATA - c.length),
              Bytes(before.Data + c.length, OSTREL_MESSAGE_MAX_DATA - c.length))
        << "bytes after the data untouched";
  } else {
    EXPECT_EQ(msg.Header.DataLength, 0u);
    EXPECT_EQ(Bytes(msg), Bytes(before)) << "message unchanged";
  }
}

INSTANTIATE_TEST_SUITE_P(Lengths, OstrelMessageStoreTest, testing::ValuesIn(kStoreCases));

TEST(OstrelMessage, FailedStoreKeepsEarlierData) {
  OstrelMessage msg = MessageWithData(8);
  const OstrelMessage before = msg;
  const std::vector<BYTE> data = Pattern(513);
  EXPECT_EQ(OstrelMessageSetData(msg, data.data(), 513), OSTREL_STATUS_INVALID_LENGTH);
  EXPECT_EQ(msg.Header.DataLength, 8u);
  EXPECT_EQ(Bytes(msg), Bytes(before)) << "message unchanged";
}

// A data length field above 512 can only come from outside; a post never sends past the record.
TEST(OstrelMessage, PostSizeOfACorruptLengthStaysInsideTheRecord) {
  for (DWORD length : {513u, 544u, 0xFFFFFFFFu}) {
    EXPECT_EQ(OstrelMessagePostSize(MessageClaimingLength(length)), 544u) << "length field " << length;
  }
}

struct FetchCase {
  DWORD dataLength;  // the message's data length field
  DWORD capacity;    // offered by the reader
  DWORD status;
};

constexpr FetchCase kFetchCases[] = {
    {0, 0, OSTREL_STATUS_SUCCESS},
    {0, 16, OSTREL_STATUS_SUCCESS},
    {8, 8, OSTREL_STATUS_SUCCESS},
    {8, 9, OSTREL_STATUS_SUCCESS},
    {8, 7, OSTREL_STATUS_INVALID_LENGTH},
    {8, 0, OSTREL_STATUS_INVALID_LENGTH},
    {512, 512, OSTREL_STATUS_SUCCESS},
    {512, 511, OSTREL_STATUS_INVALID_LENGTH},
    // Corrupt length fields, even when the reader's buffer is large enough for them.
    {513, 1024, OSTREL_STATUS_INVALID_LENGTH},
    {1024, 1024, OSTREL_STATUS_INVALID_LENGTH},
    {0xFFFFFFFF, 1024, OSTREL_STATUS_INVALID_LENGTH},
};

void PrintTo(const FetchCase& c, std::ostream* os) {
  *os << "data length " << c.dataLength << ", capacity " << c.capacity << std::hex << " -> 0x" << c.status;
}

class OstrelMessageFetchTest : public testing::TestWithParam<FetchCase> {};

TEST_P(OstrelMessageFetchTest, FetchCopiesOutOrTouchesNothing) {
  const FetchCase& c = GetParam();
  const OstrelMessage msg = c.dataLength <= OSTREL_MESSAGE_MAX_DATA ? MessageWithData(c.dataLength)
                                                                     : MessageClaimingLength(c.dataLength);
  std::vector<BYTE> buffer(1024, 0xEE);
  DWORD length = 0xDEADBEEF;

  const DWORD status = OstrelMessageGetData(msg, buffer.data(), c.capacity, &length);

  EXPECT_EQ(status, c.status) << "data length " << c.dataLength << ", capacity " << c.capacity;
  if (status == OSTREL_STATUS_SUCCESS) {
    EXPECT_EQ(length, c.dataLength);
    EXPECT_EQ(Bytes(buffer.data(), c.dataLength), Bytes(msg.Data, c.dataLength)) << "data copied out";
    EXPECT_EQ(buffer[c.dataLength], 0xEE) << "nothing written after the data";
  } else {
    EXPECT_EQ(length, 0xDEADBEEFu) << "length left alone";
    EXPECT_EQ(std::vector<BYTE>(1024, 0xEE), buffer) << "buffer untouched";
  }
}

INSTANTIATE_TEST_SUITE_P(Capacities, OstrelMessageFetchTest, testing::ValuesIn(kFetchCases));

TEST(OstrelMessage, FetchWithoutLengthPointer) {
  const OstrelMessage msg = MessageWithData(4);
  BYTE buffer[4] = {};
  EXPECT_EQ(OstrelMessageGetData(msg, buffer, sizeof(buffer), nullptr), OSTREL_STATUS_SUCCESS);
  EXPECT_EQ(Bytes(buffer), Bytes(msg.Data, 4));
}

struct ExactCase {
  DWORD dataLength;
  DWORD size;  // what the reader expects
  DWORD status;
};

constexpr ExactCase kExactCases[] = {
    {8, 8, OSTREL_STATUS_SUCCESS},
    {0, 0, OSTREL_STATUS_SUCCESS},
    {512, 512, OSTREL_STATUS_SUCCESS},
    {9, 8, OSTREL_STATUS_INVALID_LENGTH},
    {16, 8, OSTREL_STATUS_INVALID_LENGTH},
    {7, 8, OSTREL_STATUS_INVALID_MSG_SIZE},
    {0, 8, OSTREL_STATUS_INVALID_MSG_SIZE},
    {0, 16, OSTREL_STATUS_INVALID_MSG_SIZE},
    {600, 8, OSTREL_STATUS_INVALID_LENGTH},
    {600, 600, OSTREL_STATUS_INVALID_LENGTH},  // a corrupt length is never a match
};

void PrintTo(const ExactCase& c, std::ostream* os) {
  *os << "data length " << c.dataLength << ", size " << c.size << std::hex << " -> 0x" << c.status;
}

class OstrelMessageExactTest : public testing::TestWithParam<ExactCase> {};

TEST_P(OstrelMessageExactTest, ExactFetchRefusesLongerAndShorterData) {
  const ExactCase& c = GetParam();
  const OstrelMessage msg = c.dataLength <= OSTREL_MESSAGE_MAX_DATA ? MessageWithData(c.dataLength)
                                                                     : MessageClaimingLength(c.dataLength);
  std::vector<BYTE> buffer(1024, 0xEE);

  const DWORD status = OstrelMessageGetDataExact(msg, buffer.data(), c.size);

  EXPECT_EQ(status, c.status) << "data length " << c.dataLength << ", size " << c.size;
  if (status == OSTREL_STATUS_SUCCESS) {
    EXPECT_EQ(Bytes(buffer.data(), c.size), Bytes(msg.Data, c.size)) << "data copied out";
  } else {
    EXPECT_EQ(std::vector<BYTE>(1024, 0xEE), buffer) << "buffer untouched";
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, OstrelMessageExactTest, testing::ValuesIn(kExactCases));

// A device key travels as 8 data bytes: key0 then key1, little-endian.
TEST(OstrelMessage, DeviceKeyRoundTrip) {
  OstrelMessage msg;
  OstrelMessageInit(msg, OSTREL_MSG_TYPE_NOTIFICATION, OSTREL_NOTIFICATION_OUTPUT_GAINS_CHANGED);
  const OstrelDeviceKey sent{0x04030201, 0x08070605};
  ASSERT_EQ(OstrelMessageSetData(msg, &sent, sizeof(sent)), OSTREL_STATUS_SUCCESS);
  const BYTE wire[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(Bytes(msg.Data, 8), Bytes(wire)) << "key0 then key1, little-endian";
  EXPECT_EQ(OstrelMessagePostSize(msg), 40u);
  OstrelDeviceKey received{};
  EXPECT_EQ(OstrelMessageGetDataExact(msg, &received, sizeof(received)), OSTREL_STATUS_SUCCESS);
  EXPECT_EQ(received.Key0, 0x04030201u);
  EXPECT_EQ(received.Key1, 0x08070605u);
}

struct RegistrationCase {
  ULONG_PTR messageEvent;
  ULONG_PTR notificationEvent;
};

// Handle values as a 32-bit program holds them, high bits included, and no handle at all.
constexpr RegistrationCase kRegistrationCases[] = {
    {0x00000000u, 0x00000000u},
    {0x00000004u, 0x00000000u},
    {0x00000000u, 0x00000008u},
    {0x0000012Cu, 0x00000130u},
    {0x80000004u, 0xFFFFFFFCu},
    {0xFFFFFFFFu, 0x7FFFFFFFu},
};

void PrintTo(const RegistrationCase& c, std::ostream* os) {
  *os << std::hex << "handles 0x" << c.messageEvent << ", 0x" << c.notificationEvent;
}

class OstrelEventRegistrationTest : public testing::TestWithParam<RegistrationCase> {};

TEST_P(OstrelEventRegistrationTest, HandlesAreZeroExtendedIntoTheirSlots) {
  const RegistrationCase& c = GetParam();
  const OstrelEventRegistration registration = OstrelMakeEventRegistration(
      reinterpret_cast<HANDLE>(c.messageEvent), reinterpret_cast<HANDLE>(c.notificationEvent));
  BYTE wire[16];
  std::memcpy(wire, &registration, sizeof(wire));
  for (int slot = 0; slot < 2; ++slot) {
    const ULONG_PTR handle = slot == 0 ? c.messageEvent : c.notificationEvent;
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(wire[slot * 8 + i], static_cast<BYTE>(handle >> (8 * i))) << "slot " << slot << " byte " << i;
      EXPECT_EQ(wire[slot * 8 + 4 + i], 0) << "slot " << slot << " upper byte " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Handles, OstrelEventRegistrationTest, testing::ValuesIn(kRegistrationCases));

struct IoctlCase {
  DWORD code;
  DWORD function;  // as the code table lists it
  bool perUnit;    // addressed to one unit rather than to the driver
};

constexpr IoctlCase kIoctlCases[] = {
    {IOCTL_OSTREL_GET_DRIVER_INFO, 0x801, false},
    {IOCTL_OSTREL_POST_MESSAGE, 0x810, false},
    {IOCTL_OSTREL_READ_MESSAGE, 0x811, false},
    {IOCTL_OSTREL_READ_NOTIFICATION, 0x812, false},
    {IOCTL_OSTREL_SET_EVENTS, 0x816, false},
    {IOCTL_OSTREL_REGISTER, 0x819, false},
    {IOCTL_OSTREL_GET_DEVICE_LIST, 0x820, false},
    {IOCTL_OSTREL_ATTACH, 0x821, false},
    {IOCTL_OSTREL_GET_ASIO_INPUT_CHANNELS, 0x824, false},
    {IOCTL_OSTREL_GET_ASIO_OUTPUT_CHANNELS, 0x825, false},
    {IOCTL_OSTREL_GET_ASIO_CHANNEL_INFO, 0x826, false},
    {IOCTL_OSTREL_GET_SAMPLE_RATES, 0x830, false},
    {IOCTL_OSTREL_GET_BUFFER_SIZES, 0x831, false},
    {IOCTL_OSTREL_GET_STREAMING_STATUS, 0x834, false},
    {IOCTL_OSTREL_GET_ERROR_COUNTERS, 0x835, false},
    {IOCTL_OSTREL_SET_STREAMING_STATE, 0x840, false},
    {IOCTL_OSTREL_SET_SAMPLE_RATE, 0x900, false},
    {IOCTL_OSTREL_SET_BUFFER_SIZES, 0x901, false},
    {IOCTL_OSTREL_ANNOUNCE_SAMPLE_RATE, 0x902, false},
    {IOCTL_OSTREL_SET_POLICY, 0x903, false},
    {IOCTL_OSTREL_GET_POLICY, 0x904, false},
    {IOCTL_OSTREL_SELECT_STREAMING_DEVICE, 0x910, false},
    {IOCTL_OSTREL_GET_CHANNEL_LAYOUT, 0xB00, true},
    {IOCTL_OSTREL_SET_CHANNEL_CONFIGURATION, 0xB08, true},
    {IOCTL_OSTREL_SET_CHANNEL_NAMES, 0xB10, true},
    {IOCTL_OSTREL_SET_SOUND_DEVICE_NAMES, 0xB11, true},
    {IOCTL_OSTREL_GET_SPDIF_INPUT_STATUS, 0xB20, true},
    {IOCTL_OSTREL_SET_SPDIF_PASS_THROUGH, 0xB21, true},
    {IOCTL_OSTREL_GET_SPDIF_PASS_THROUGH, 0xB22, true},
    {IOCTL_OSTREL_GET_INPUT_LEVELS, 0xB30, true},
    {IOCTL_OSTREL_GET_OUTPUT_LEVELS, 0xB31, true},
    {IOCTL_OSTREL_GET_MIXER_PINS, 0xB38, true},
    {IOCTL_OSTREL_GET_OUTPUT_GAINS, 0xB40, true},
    {IOCTL_OSTREL_GET_CROSS_POINT_GAINS, 0xB41, true},
    {IOCTL_OSTREL_SET_OUTPUT_GAINS, 0xB44, true},
    {IOCTL_OSTREL_SET_CROSS_POINT_GAINS, 0xB45, true},
    {IOCTL_OSTREL_SET_BYPASS_VOLUME, 0xB46, true},
    {IOCTL_OSTREL_GET_BYPASS_VOLUME, 0xB47, true},
    {IOCTL_OSTREL_SET_BYPASS_MUTE, 0xB48, true},
    {IOCTL_OSTREL_GET_BYPASS_MUTE, 0xB49, true},
    {IOCTL_OSTREL_GET_WDM_VOLUME, 0xB70, true},
    {IOCTL_OSTREL_SET_WDM_VOLUME, 0xB71, true},
    {IOCTL_OSTREL_SET_PLUGIN_PARAMETER, 0xB90, true},
    {IOCTL_OSTREL_GET_PLUGIN_PARAMETER, 0xB91, true},
    {IOCTL_OSTREL_SET_PORT_VALUE, 0xC20, true},
    {IOCTL_OSTREL_SET_PORT_STATE, 0xC22, true},
};

TEST(OstrelIoctl, EveryCodeCarriesItsFunctionDeviceTypeMethodAndAccess) {
  std::set<DWORD> codes;
  for (const IoctlCase& c : kIoctlCases) {
    EXPECT_EQ(OstrelIoctlFunction(c.code), c.function) << std::hex << "code 0x" << c.code;
    EXPECT_EQ((c.code >> 2) & 0xFFF, c.function) << std::hex << "code 0x" << c.code;
    EXPECT_EQ(c.code >> 16, 0x8088u) << std::hex << "device type of 0x" << c.code;
    EXPECT_EQ((c.code >> 14) & 3, 0u) << std::hex << "access of 0x" << c.code;
    EXPECT_EQ(c.code & 3, 0u) << std::hex << "method of 0x" << c.code;
    EXPECT_EQ(OstrelIoctlAddressesUnit(c.code), c.perUnit) << std::hex << "code 0x" << c.code;
    EXPECT_TRUE(codes.insert(c.code).second) << std::hex << "code 0x" << c.code << " listed twice";
  }
  EXPECT_EQ(codes.size(), 46u);
}

struct CountCase {
  DWORD count;  // as the driver wrote it
  DWORD valid;
};

constexpr CountCase kDeviceCountCases[] = {
    {0, 0}, {1, 1}, {7, 7}, {8, 8}, {9, 8}, {0xFFFFFFFF, 8},
};

// Entries beyond the count are ignored even when they are filled in.
TEST(OstrelDeviceList, ValidEntriesFollowTheCountUpToEight) {
  OstrelDeviceList list;
  std::memset(&list, 0x11, sizeof(list));
  for (const CountCase& c : kDeviceCountCases) {
    list.Count = c.count;
    EXPECT_EQ(OstrelValidCount(list.Count, list.Devices), c.valid) << "count " << c.count;
  }
}

TEST(OstrelCountedArrays, CountNeverExceedsTheArray) {
  OstrelSampleRateInfo rates{};
  rates.Count = 13;
  EXPECT_EQ(OstrelValidCount(rates.Count, rates.Rates), 12u);
  OstrelAsioChannelList channels{};
  channels.Count = 97;
  EXPECT_EQ(OstrelValidCount(channels.Count, channels.Channels), 96u);
  OstrelChannelLayout layout{};
  layout.Count = 0xFFFFFFFF;
  EXPECT_EQ(OstrelValidCount(layout.Count, layout.Entries), 12u);
}

}  // namespace

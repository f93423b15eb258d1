// The client's request round trip against a scripted driver that plays the service.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "OstrelClient.h"
#include "ScriptedDriver.h"

namespace {

OstrelMessage Reply(DWORD code, DWORD transaction, DWORD status, const void* data = nullptr, DWORD size = 0) {
  OstrelMessage reply;
  OstrelMessageInit(reply, OSTREL_MSG_TYPE_REPLY, code);
  reply.Header.TransactionNumber = transaction;
  reply.Header.Status = status;
  if (size > 0) OstrelMessageSetData(reply, data, size);
  return reply;
}

OstrelMessage Parse(const std::vector<BYTE>& input) {
  OstrelMessage message = {};
  std::memcpy(&message, input.data(), std::min(input.size(), sizeof message));
  return message;
}

struct Client : ::testing::Test {
  ScriptedDriver driver;
  OstrelCplClient client;
  std::vector<OstrelMessage> requests;

  void SetUp() override { ASSERT_EQ(client.ConnectWithEvents(OSTREL_DEVICE_PATH, OSTREL_CONNECTION_CLIENT), 0u); }
  // Answers each posted request with the replies `answer` builds for it.
  void Serve(std::function<std::vector<OstrelMessage>(const OstrelMessage&)> answer) {
    driver.SetScript(IOCTL_OSTREL_POST_MESSAGE, [this, answer](const std::vector<BYTE>& input) {
      const OstrelMessage request = Parse(input);
      requests.push_back(request);
      for (const OstrelMessage& reply : answer(request)) driver.QueueMessage(OSTREL_CONNECTION_CLIENT, false, reply);
      return ScriptedDriver::Answer{};
    });
  }
};

TEST_F(Client, ReplyStatusAndCodes) {
  struct Case {
    DWORD replyCode;
    DWORD replyStatus;
    DWORD expected;
  } cases[] = {
      {OSTREL_REPLY_STATUS, 0, 0},
      {OSTREL_REPLY_STATUS, OSTREL_STATUS_SOUND_DEVICE_IN_USE, OSTREL_STATUS_SOUND_DEVICE_IN_USE},
      {2002, 0, OSTREL_STATUS_UNEXPECTED_MSG_CODE},
  };
  for (const Case& c : cases) {
    Serve([&](const OstrelMessage& request) {
      return std::vector<OstrelMessage>{Reply(c.replyCode, request.Header.TransactionNumber, c.replyStatus)};
    });
    EXPECT_EQ(client.RequestSampleRate(96000, 20000), c.expected) << "reply " << c.replyCode;
    EXPECT_EQ(client.RequestPolicy(1, 20000), c.expected) << "reply " << c.replyCode;
  }
  ASSERT_FALSE(requests.empty());
  const OstrelMessage& rate = requests[0];
  EXPECT_EQ(rate.Header.Type, OSTREL_MSG_TYPE_REQUEST);
  EXPECT_EQ(rate.Header.Code, OSTREL_REQUEST_SET_SAMPLE_RATE);
  EXPECT_EQ(rate.Header.DataLength, 4u);
  EXPECT_EQ(rate.Header.Routing1, 0u);
  EXPECT_NE(rate.Header.TransactionNumber, 0u);
}

TEST_F(Client, UnansweredRequestTimesOutAfterItsTimeOut) {
  Serve([](const OstrelMessage&) { return std::vector<OstrelMessage>{}; });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.RequestPolicy(1, 100), OSTREL_STATUS_TIMEOUT);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(elapsed, 100);
  EXPECT_LT(elapsed, 1000);
}

TEST_F(Client, LateReplyIsDroppedByTransactionNumber) {
  DWORD timedOut = 0;
  Serve([&](const OstrelMessage& request) {
    if (timedOut == 0) {
      timedOut = request.Header.TransactionNumber;
      return std::vector<OstrelMessage>{};
    }
    // The late reply to the first request arrives just before the reply to this one, both
    // before the client looks.
    return std::vector<OstrelMessage>{Reply(OSTREL_REPLY_STATUS, timedOut, OSTREL_STATUS_INTERNAL_ERROR),
                                      Reply(OSTREL_REPLY_STATUS, request.Header.TransactionNumber, 0)};
  });
  EXPECT_EQ(client.RequestSampleRate(44100, 50), OSTREL_STATUS_TIMEOUT);
  EXPECT_EQ(client.RequestSampleRate(44100, 20000), 0u);
}

// Exposes the transaction counter so that its wrap can be reached.
class WrappingClient : public OstrelClient {
 public:
  void SetCounter(DWORD value) { m_transaction = value; }
};

TEST(ClientCounter, WrapsToOneNeverZero) {
  ScriptedDriver driver;
  WrappingClient client;
  ASSERT_EQ(client.ConnectWithEvents(OSTREL_DEVICE_PATH, OSTREL_CONNECTION_CLIENT), 0u);
  std::vector<DWORD> seen;
  driver.SetScript(IOCTL_OSTREL_POST_MESSAGE, [&](const std::vector<BYTE>& input) {
    const OstrelMessage request = Parse(input);
    seen.push_back(request.Header.TransactionNumber);
    driver.QueueMessage(OSTREL_CONNECTION_CLIENT, false, Reply(OSTREL_REPLY_STATUS, request.Header.TransactionNumber, 0));
    return ScriptedDriver::Answer{};
  });
  client.SetCounter(0xFFFFFFFE);
  EXPECT_EQ(client.RequestPolicy(0, 20000), 0u);
  EXPECT_EQ(client.RequestPolicy(0, 20000), 0u);
  EXPECT_EQ(seen, (std::vector<DWORD>{0xFFFFFFFF, 1}));
}

TEST_F(Client, SoundDeviceConfigurationRead) {
  struct Case {
    DWORD code;
    DWORD status;
    DWORD dataSize;
    DWORD expected;
  } cases[] = {
      {OSTREL_REPLY_SOUND_DEVICE_CONFIG, 0, 16, 0},
      {OSTREL_REPLY_STATUS, OSTREL_STATUS_OBJECT_NOT_FOUND, 0, OSTREL_STATUS_UNEXPECTED_MSG_CODE},
      {OSTREL_REPLY_SOUND_DEVICE_CONFIG, OSTREL_STATUS_INTERNAL_ERROR, 16, OSTREL_STATUS_INTERNAL_ERROR},
      {OSTREL_REPLY_SOUND_DEVICE_CONFIG, 0, 12, OSTREL_STATUS_INVALID_MSG_SIZE},
      {OSTREL_REPLY_SOUND_DEVICE_CONFIG, 0, 20, OSTREL_STATUS_INVALID_LENGTH},
  };
  for (const Case& c : cases) {
    Serve([&](const OstrelMessage& request) {
      const DWORD data[5] = {7, 8, 3, 4, 0};
      return std::vector<OstrelMessage>{Reply(c.code, request.Header.TransactionNumber, c.status, data, c.dataSize)};
    });
    DWORD render = 99, capture = 99;
    EXPECT_EQ(client.GetSoundDeviceConfiguration(7, 8, render, capture), c.expected) << c.code << " " << c.dataSize;
    if (c.expected == 0) {
      EXPECT_EQ(render, 3u);
      EXPECT_EQ(capture, 4u);
    } else {
      EXPECT_EQ(render, 99u);
    }
  }
  const OstrelMessage& query = requests.back();
  EXPECT_EQ(query.Header.Code, OSTREL_REQUEST_GET_SOUND_DEVICE_CONFIG);
  EXPECT_EQ(query.Header.DataLength, 16u);
}

TEST(ClientNotConnected, PostFailsWithNotOpened) {
  OstrelClient client;
  EXPECT_EQ(client.RequestSampleRate(48000, 100), OSTREL_STATUS_NOT_OPENED);
}

}  // namespace

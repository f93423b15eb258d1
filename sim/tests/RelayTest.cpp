// The message relay through ostreld: between a server (this test, as the service) and two client
// processes (as control panels) each client gets exactly the replies to its own requests, whatever
// order the server answers in, through events set across processes; a notification of the server
// reaches both; a reply for a client that has gone is dropped. A queue holds 256 entries and
// refuses posts beyond them.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "SimTest.h"

namespace {

using namespace simtest;

constexpr DWORD kRequestsPerClient = 40;
// Entries a message or notification queue of the driver holds.
constexpr DWORD kQueueCapacity = 256;

// The number a relay client put into its request: its tag * 1000 + the request's number.
DWORD DataOf(const OstrelMessage& request) {
  DWORD data = 0;
  EXPECT_EQ(OstrelMessageGetDataExact(request, &data, sizeof data), 0u);
  return data;
}

TEST(Relay, RepliesReachTheirOwnClientByTheRoutingWords) {
  Ostreld daemon({"--units", "1"});
  ASSERT_TRUE(daemon.Ready());
  DriverHandle server;
  Event messages;
  ASSERT_EQ(server.SetEvents(messages, nullptr), 0u);
  ASSERT_EQ(server.Register(OSTREL_CONNECTION_SERVER), 0u);

  const std::string count = std::to_string(kRequestsPerClient);
  Child first({RELAY_CLIENT, "1", count});
  Child second({RELAY_CLIENT, "2", count});
  ASSERT_EQ(first.ReadLine(), "registered");
  ASSERT_EQ(second.ReadLine(), "registered");

  // Take every request, then answer them in reverse order of arrival, each with its data as status.
  std::vector<OstrelMessage> requests;
  while (requests.size() < 2 * kRequestsPerClient) {
    ASSERT_TRUE(messages.Wait()) << requests.size() << " requests so far";
    OstrelMessage request;
    while (server.Read(false, request) == 0) requests.push_back(request);
  }
  ASSERT_EQ(requests.size(), 2 * kRequestsPerClient);
  std::map<std::pair<DWORD, DWORD>, std::set<DWORD>> tagsByRouting;
  for (const OstrelMessage& request : requests)
    tagsByRouting[{request.Header.Routing1, request.Header.Routing2}].insert(DataOf(request) / 1000);
  ASSERT_EQ(tagsByRouting.size(), 2u) << "one pair of routing words per client";
  for (const auto& [routing, tags] : tagsByRouting) EXPECT_EQ(tags.size(), 1u) << "and only that client's requests";

  std::reverse(requests.begin(), requests.end());
  for (const OstrelMessage& request : requests) {
    OstrelMessage reply;
    OstrelMessageInit(reply, OSTREL_MSG_TYPE_REPLY, OSTREL_REPLY_STATUS);
    reply.Header.TransactionNumber = request.Header.TransactionNumber;
    reply.Header.Routing1 = request.Header.Routing1;
    reply.Header.Routing2 = request.Header.Routing2;
    reply.Header.Status = DataOf(request);
    ASSERT_EQ(server.Post(reply), 0u);
  }
  EXPECT_EQ(first.ReadLine(), "replies ok");
  EXPECT_EQ(second.ReadLine(), "replies ok");

  // A notification of the server goes to every client.
  OstrelMessage notification;
  OstrelMessageInit(notification, OSTREL_MSG_TYPE_NOTIFICATION, OSTREL_NOTIFICATION_DEVICE_LIST_CHANGED);
  ASSERT_EQ(server.Post(notification), 0u);
  EXPECT_EQ(first.ReadLine(), "notification 3030");
  EXPECT_EQ(second.ReadLine(), "notification 3030");

  // The first client goes; a late reply to it is dropped, and the server is not failed for it.
  EXPECT_EQ(first.Finish(), 0);
  const auto gone = std::find_if(requests.begin(), requests.end(),
                                 [](const OstrelMessage& request) { return DataOf(request) / 1000 == 1; });
  ASSERT_NE(gone, requests.end());
  OstrelMessage late;
  OstrelMessageInit(late, OSTREL_MSG_TYPE_REPLY, OSTREL_REPLY_STATUS);
  late.Header.TransactionNumber = gone->Header.TransactionNumber;
  late.Header.Routing1 = gone->Header.Routing1;
  late.Header.Routing2 = gone->Header.Routing2;
  ASSERT_TRUE(WaitUntil([] { return Status()["connections"]["byKind"]["client"] == 1; }));
  EXPECT_EQ(server.Post(late), 0u);
  EXPECT_EQ(Status()["relay"]["droppedReplies"], 1);
  EXPECT_EQ(second.Finish(), 0);
}

TEST(Relay, AFullQueueRefusesPostsUntilItIsRead) {
  Ostreld daemon({"--units", "1"});
  ASSERT_TRUE(daemon.Ready());
  DriverHandle server, client;
  Event messages, notifications;
  ASSERT_EQ(server.SetEvents(messages, nullptr), 0u);
  ASSERT_EQ(server.Register(OSTREL_CONNECTION_SERVER), 0u);
  ASSERT_EQ(client.SetEvents(nullptr, notifications), 0u);
  ASSERT_EQ(client.Register(OSTREL_CONNECTION_CLIENT), 0u);

  // Requests to a server that does not read, and notifications to a client that does not.
  struct Case {
    const char* queue;
    DriverHandle& poster;
    DriverHandle& reader;
    DWORD type;
    DWORD code;
    bool notification;
    const Event& event;
  } cases[] = {
      {"the server's messages", client, server, OSTREL_MSG_TYPE_REQUEST, OSTREL_REQUEST_SET_SAMPLE_RATE, false,
       messages},
      {"the client's notifications", server, client, OSTREL_MSG_TYPE_NOTIFICATION,
       OSTREL_NOTIFICATION_STREAMING_CHANGED, true, notifications},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.queue);
    OstrelMessage message;
    OstrelMessageInit(message, c.type, c.code);
    for (DWORD n = 1; n <= kQueueCapacity; ++n) {
      message.Header.TransactionNumber = n;
      ASSERT_EQ(c.poster.Post(message), 0u) << "entry " << n;
    }
    EXPECT_TRUE(c.event.Wait()) << "the event is set for new entries";
    message.Header.TransactionNumber = kQueueCapacity + 1;
    EXPECT_EQ(c.poster.Post(message), OSTREL_STATUS_NO_RESOURCES);

    // One read makes room for one more; the oldest entry comes first and the refused one never.
    OstrelMessage read;
    ASSERT_EQ(c.reader.Read(c.notification, read), 0u);
    EXPECT_EQ(read.Header.TransactionNumber, 1u);
    message.Header.TransactionNumber = kQueueCapacity + 2;
    EXPECT_EQ(c.poster.Post(message), 0u);
    EXPECT_EQ(c.poster.Post(message), OSTREL_STATUS_NO_RESOURCES);
    std::vector<DWORD> numbers;
    while (c.reader.Read(c.notification, read) == 0) numbers.push_back(read.Header.TransactionNumber);
    ASSERT_EQ(numbers.size(), kQueueCapacity);
    EXPECT_EQ(numbers.front(), 2u);
    EXPECT_EQ(numbers.back(), kQueueCapacity + 2);
  }
  EXPECT_EQ(Status()["relay"]["refusedPosts"], 4);
}

}  // namespace

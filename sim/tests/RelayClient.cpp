// Test helper: a client of the driver (connection kind 2, with both events) in a process of its
// own, as the control panel is. Arguments: TAG COUNT. It posts COUNT requests (code 1001,
// transaction numbers 1..COUNT, data TAG * 1000 + n), waits for the replies on its message event
// and checks that each is one of its own and carries, as its status, the data of its request
// (which is what the test's server answers). It prints
//   "registered"           once connected,
//   "replies ok"           when every reply has come, exactly once each (else "bad reply ..."),
//   "notification CODE"    for the first notification, which its notification event announces,
// and exits when its standard input closes. No wait lasts longer than kWaitMs.
#include <OstrelProtocol.h>
#include <unistd.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

namespace {

constexpr DWORD kWaitMs = 10000;

HANDLE g_file = INVALID_HANDLE_VALUE;
HANDLE g_done = nullptr;

DWORD Call(DWORD code, const void* input, DWORD inputSize, void* output, DWORD outputSize) {
  OVERLAPPED overlapped = {};
  overlapped.hEvent = g_done;
  DWORD bytes = 0;
  if (DeviceIoControl(g_file, code, const_cast<void*>(input), inputSize, output, outputSize, nullptr, &overlapped))
    return 0;
  if (GetLastError() != ERROR_IO_PENDING) return GetLastError();
  if (WaitForSingleObject(g_done, kWaitMs) != WAIT_OBJECT_0) {
    CancelIo(g_file);
    GetOverlappedResult(g_file, &overlapped, &bytes, TRUE);  // a cancelled call completes at once
    return WAIT_TIMEOUT;
  }
  return GetOverlappedResult(g_file, &overlapped, &bytes, FALSE) ? 0 : GetLastError();
}

int Fail(const char* what, DWORD value) {
  std::printf("bad reply: %s %u\n", what, value);
  std::fflush(stdout);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const DWORD tag = static_cast<DWORD>(std::atoi(argv[1]));
  const DWORD count = static_cast<DWORD>(std::atoi(argv[2]));
  g_file = CreateFileW(u"\\\\.\\{A6C1259C-4686-4FDF-B6F1-908973C97E91}", GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  g_done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE messages = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE notifications = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  const OstrelEventRegistration events = OstrelMakeEventRegistration(messages, notifications);
  const DWORD kind = OSTREL_CONNECTION_CLIENT;
  if (g_file == INVALID_HANDLE_VALUE || Call(IOCTL_OSTREL_SET_EVENTS, &events, sizeof events, nullptr, 0) != 0 ||
      Call(IOCTL_OSTREL_REGISTER, &kind, sizeof kind, nullptr, 0) != 0)
    return Fail("cannot connect", GetLastError());
  std::printf("registered\n");
  std::fflush(stdout);

  for (DWORD n = 1; n <= count; ++n) {
    OstrelMessage request;
    OstrelMessageInit(request, OSTREL_MSG_TYPE_REQUEST, OSTREL_REQUEST_SET_SAMPLE_RATE);
    request.Header.TransactionNumber = n;
    const DWORD data = tag * 1000 + n;
    OstrelMessageSetData(request, &data, sizeof data);
    if (const DWORD status = Call(IOCTL_OSTREL_POST_MESSAGE, &request, OstrelMessagePostSize(request), nullptr, 0))
      return Fail("post refused", status);
  }

  std::set<DWORD> answered;
  while (answered.size() < count) {
    if (WaitForSingleObject(messages, kWaitMs) != WAIT_OBJECT_0) return Fail("no reply after", answered.size());
    OstrelMessage reply;
    OstrelMessagePrepareRead(reply);
    while (Call(IOCTL_OSTREL_READ_MESSAGE, nullptr, 0, &reply, sizeof reply) == 0) {
      const DWORD n = reply.Header.TransactionNumber;
      if (reply.Header.Type != OSTREL_MSG_TYPE_REPLY) return Fail("type", reply.Header.Type);
      if (n == 0 || n > count || !answered.insert(n).second) return Fail("transaction", n);
      if (reply.Header.Status != tag * 1000 + n) return Fail("status of someone else's request", reply.Header.Status);
      OstrelMessagePrepareRead(reply);
    }
  }
  std::printf("replies ok\n");
  std::fflush(stdout);

  OstrelMessage notification;
  OstrelMessagePrepareRead(notification);
  while (Call(IOCTL_OSTREL_READ_NOTIFICATION, nullptr, 0, &notification, sizeof notification) != 0)
    if (WaitForSingleObject(notifications, kWaitMs) != WAIT_OBJECT_0) return Fail("no notification", 0);
  std::printf("notification %u\n", notification.Header.Code);
  std::fflush(stdout);

  char byte;
  while (read(0, &byte, 1) > 0) {
  }
  CloseHandle(g_file);
  return 0;
}

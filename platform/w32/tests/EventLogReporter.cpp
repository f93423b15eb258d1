// Test helper: a program that is its own message file. It reports one information event with
// the given id and insertion strings from the given source, then prints the result.
//
//   w32_eventlog_reporter SOURCE EVENT_ID [STRING...]     EVENT_ID in decimal or 0x hexadecimal
#include <windows.h>
#include <w32/msgtable.h>
#include <w32/utf.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr w32::MessageTableEntry kMessages[] = {
    {0x60070001, u"%1\r\n"},
    {0xA0070002, u"%1\r\n"},
    {0xE0070003, u"%1\r\n"},
    {0x40000010, u"Unit %1 went from %2 to %3.%n"},
    {0x40000011, u"100%% of %1!s!, tab%there%.%0 and never this"},
    {0x40000012, u"Only %1 and %2; %3 and %12 stay."},
};
W32_EMBED_MESSAGE_TABLE(kMessages);

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::u16string source = w32::Utf8ToUtf16(argv[1]);
  const DWORD id = static_cast<DWORD>(std::strtoul(argv[2], nullptr, 0));
  std::vector<std::u16string> strings;
  for (int i = 3; i < argc; ++i) strings.push_back(w32::Utf8ToUtf16(argv[i]));
  std::vector<LPCWSTR> pointers;
  for (const std::u16string& string : strings) pointers.push_back(string.c_str());
  HANDLE log = RegisterEventSourceW(nullptr, source.c_str());
  if (log == nullptr) {
    std::printf("error %u\n", GetLastError());
    return 1;
  }
  const BOOL reported = ReportEventW(log, EVENTLOG_INFORMATION_TYPE, 0, id, nullptr,
                                     static_cast<WORD>(pointers.size()), 0, pointers.data(), nullptr);
  if (reported)
    std::printf("reported\n");
  else
    std::printf("error %u\n", GetLastError());
  DeregisterEventSource(log);
  return reported ? 0 : 1;
}

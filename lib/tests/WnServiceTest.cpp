// The service-control wrappers against the stand-in's service manager: opening the manager,
// installing a service with every CreateServiceW argument in its place, opening, starting,
// controlling, stopping and deleting it, with the codes of the refusals; the control handler
// and its forwarder inside a running service, device events through a service status handle;
// and the module path with its parts.
#include "WnService.h"

#include <w32/devinterface.h>
#include <w32/utf.h>

#include <gtest/gtest.h>
#include <testsupport/Wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr GUID kUnitClass = {0xA6C1259C, 0x4686, 0x4FDF, {0xB6, 0xF1, 0x90, 0x89, 0x73, 0xC9, 0x7E, 0x91}};
constexpr WCHAR kServiceName[] = u"WnTestService";
constexpr WCHAR kDisplayName[] = u"Wn test service";
constexpr WCHAR kDependencies[] = u"eventlog\0PlugPlay\0";  // the literal adds the second terminator

using testsupport::WaitUntil;

std::vector<std::string> Lines(const std::string& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool HasLine(const std::string& file, const std::string& wanted) {
  for (const std::string& line : Lines(file))
    if (line == wanted) return true;
  return false;
}

DWORD State(SC_HANDLE service) {
  SERVICE_STATUS status = {};
  return QueryServiceStatus(service, &status) ? status.dwCurrentState : 0;
}

// Opens the manager as the service program does.
DWORD OpenManager(WnServiceCtrlMgr& manager) {
  return manager.Open(nullptr, SERVICES_ACTIVE_DATABASEW, SC_MANAGER_ALL_ACCESS);
}

TEST(WnServiceCtrlMgr, OpenAndTheRefusals) {
  WnServiceCtrlMgr manager;
  EXPECT_EQ(manager.Close(), 0u) << "closed: nothing to do";
  ASSERT_EQ(OpenManager(manager), 0u);
  EXPECT_NE(manager.Get(), nullptr);
  // A second open releases the first handle; a failed one leaves the object closed.
  ASSERT_EQ(manager.Open(nullptr, nullptr, SC_MANAGER_CONNECT), 0u);
  EXPECT_EQ(manager.Open(nullptr, u"NoSuchDatabase", SC_MANAGER_ALL_ACCESS),
            static_cast<DWORD>(ERROR_DATABASE_DOES_NOT_EXIST));
  EXPECT_EQ(manager.Get(), nullptr);
  EXPECT_EQ(manager.Close(), 0u);

  ASSERT_EQ(OpenManager(manager), 0u);
  WnServiceCtrl service;
  EXPECT_EQ(service.Open(manager, u"NoSuchService", SERVICE_ALL_ACCESS), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  EXPECT_EQ(service.Get(), nullptr);
  EXPECT_EQ(service.Open(manager, u"eventlog", SERVICE_QUERY_STATUS), 0u);
  EXPECT_EQ(State(service.Get()), static_cast<DWORD>(SERVICE_RUNNING)) << "the built-in event log service";
  WnServiceCtrlMgr closed;
  EXPECT_EQ(service.Open(closed, u"eventlog", SERVICE_QUERY_STATUS), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(service.Get(), nullptr) << "the held handle was released before the failed open";
}

class WnServiceLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    m_trace = std::string(std::getenv("TAVORN_ROOT")) + "/wn_service_host.trace";
    std::remove(m_trace.c_str());
    const std::string command = std::string(WN_SERVICE_HOST) + " " + w32::Utf16ToUtf8(kServiceName) + " " + m_trace +
                                " " + w32::Utf16ToUtf8(w32::GuidToString(kUnitClass));
    m_binaryPath = w32::Utf8ToUtf16(command);
    ASSERT_EQ(OpenManager(m_manager), 0u);
  }
  // Leaves no running or installed service behind, whatever the test did.
  void TearDown() override {
    WnServiceCtrl service;
    if (service.Open(m_manager, kServiceName, SERVICE_ALL_ACCESS) != ERROR_SUCCESS) return;
    SERVICE_STATUS status;
    if (ControlService(service.Get(), SERVICE_CONTROL_STOP, &status))
      WaitUntil([&] { return State(service.Get()) == SERVICE_STOPPED; });
    DeleteService(service.Get());
  }

  DWORD Install(WnServiceCtrl& service) {
    return service.Create(m_manager, kServiceName, kDisplayName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                          SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, m_binaryPath.c_str(), u"PlugPlay", nullptr,
                          kDependencies, nullptr, nullptr);
  }

  WnServiceCtrlMgr m_manager;
  std::string m_trace;
  std::u16string m_binaryPath;
};

TEST_F(WnServiceLifecycle, CreateHandsEveryArgumentToTheManager) {
  WnServiceCtrl service;
  ASSERT_EQ(Install(service), 0u);
  ASSERT_NE(service.Get(), nullptr);

  alignas(8) BYTE buffer[4096];
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer);
  DWORD needed = 0;
  ASSERT_TRUE(QueryServiceConfigW(service.Get(), config, sizeof buffer, &needed)) << GetLastError();
  EXPECT_EQ(config->dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(config->dwStartType, static_cast<DWORD>(SERVICE_DEMAND_START));
  EXPECT_EQ(config->dwErrorControl, static_cast<DWORD>(SERVICE_ERROR_NORMAL));
  EXPECT_EQ(std::u16string(config->lpBinaryPathName), m_binaryPath);
  EXPECT_EQ(std::u16string(config->lpLoadOrderGroup), u"PlugPlay");
  EXPECT_EQ(std::u16string(config->lpDisplayName), kDisplayName);
  EXPECT_EQ(std::u16string(config->lpDependencies, sizeof kDependencies / sizeof(WCHAR)),
            std::u16string(kDependencies, sizeof kDependencies / sizeof(WCHAR)));

  // A second installation of the name is refused and leaves the object closed.
  WnServiceCtrl again;
  ASSERT_EQ(again.Open(m_manager, kServiceName, SERVICE_QUERY_STATUS), 0u);
  EXPECT_EQ(Install(again), static_cast<DWORD>(ERROR_SERVICE_EXISTS));
  EXPECT_EQ(again.Get(), nullptr);

  ASSERT_TRUE(DeleteService(service.Get())) << GetLastError();
  EXPECT_EQ(service.Close(), 0u);
  EXPECT_EQ(service.Get(), nullptr);
  EXPECT_EQ(service.Open(m_manager, kServiceName, SERVICE_ALL_ACCESS), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
}

TEST_F(WnServiceLifecycle, ARunningServiceGetsItsControlsThroughTheForwarder) {
  {
    WnServiceCtrl installer;
    ASSERT_EQ(Install(installer), 0u);
  }
  WnServiceCtrl service;
  ASSERT_EQ(service.Open(m_manager, kServiceName, SERVICE_START | SERVICE_STOP | SERVICE_QUERY_STATUS |
                                                      SERVICE_USER_DEFINED_CONTROL | DELETE),
            0u);
  ASSERT_TRUE(StartServiceW(service.Get(), 0, nullptr)) << GetLastError();
  EXPECT_EQ(State(service.Get()), static_cast<DWORD>(SERVICE_RUNNING));
  ASSERT_TRUE(WaitUntil([&] { return HasLine(m_trace, "registered 0"); })) << "device registration through the list";

  // The handler's answer is the caller's result: control c is answered with c - 128.
  SERVICE_STATUS status;
  EXPECT_TRUE(ControlService(service.Get(), 128, &status)) << GetLastError();
  EXPECT_FALSE(ControlService(service.Get(), 130, &status));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  // Device events arrive as SERVICE_CONTROL_DEVICEEVENT with their type and record.
  const std::string path = w32::Utf16ToUtf8(w32::DeviceInterfacePath(kUnitClass, u"service-unit"));
  ASSERT_EQ(w32::EnableDeviceInterface(kUnitClass, u"service-unit", true), 0u);
  EXPECT_TRUE(WaitUntil([&] { return HasLine(m_trace, "control 11 8000 " + path); }));
  ASSERT_EQ(w32::EnableDeviceInterface(kUnitClass, u"service-unit", false), 0u);
  EXPECT_TRUE(WaitUntil([&] { return HasLine(m_trace, "control 11 8004 " + path); }));

  EXPECT_TRUE(ControlService(service.Get(), SERVICE_CONTROL_STOP, &status)) << GetLastError();
  ASSERT_TRUE(WaitUntil([&] { return State(service.Get()) == SERVICE_STOPPED; }));
  const std::vector<std::string> expected = {"registered 0",
                                             "control 128 0",
                                             "control 130 0",
                                             "control 11 8000 " + path,
                                             "control 11 8004 " + path,
                                             "control 1 0",
                                             "stopped"};
  EXPECT_EQ(Lines(m_trace), expected);
  EXPECT_TRUE(DeleteService(service.Get())) << GetLastError();
}

TEST(WnServiceCallbackForwarder, UnboundForwarderAndMissingContextAnswerNotImplemented) {
  WnServiceCallbackForwarderT<WnService> unbound;
  EXPECT_EQ(unbound.OnServiceControl(SERVICE_CONTROL_STOP, 0, nullptr), static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));
  EXPECT_EQ(WnServiceControlHandler(SERVICE_CONTROL_STOP, 0, nullptr, nullptr),
            static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));
}

TEST(ModulePath, SplitsAPathIntoItsParts) {
  struct Case {
    LPCWSTR path;
    DWORD result;
    LPCWSTR drive;
    LPCWSTR directory;
    LPCWSTR fileName;
    LPCWSTR extension;
  } cases[] = {
      {u"C:\\Program Files\\Tavorn\\tavornsvc.exe", 0, u"C:", u"\\Program Files\\Tavorn\\", u"tavornsvc", u".exe"},
      {u"/opt/tavorn/bin/tavornsvc", 0, u"", u"/opt/tavorn/bin/", u"tavornsvc", u""},
      {u"D:relative.dir/name.tar.gz", 0, u"D:", u"relative.dir/", u"name.tar", u".gz"},
      {u"mixed\\and/slashes\\file", 0, u"", u"mixed\\and/slashes\\", u"file", u""},
      {u"/home/user/.profile", 0, u"", u"/home/user/", u"", u".profile"},
      {u"trailing/", 0, u"", u"trailing/", u"", u""},
      {u"", 0, u"", u"", u"", u""},
  };
  ModulePath path;
  for (const Case& c : cases) {
    const std::string what = w32::Utf16ToUtf8(c.path);
    ASSERT_EQ(path.Set(c.path), c.result) << what;
    EXPECT_EQ(std::u16string(path.GetPath()), c.path) << what;
    EXPECT_EQ(std::u16string(path.GetDrive()), c.drive) << what;
    EXPECT_EQ(std::u16string(path.GetDirectory()), c.directory) << what;
    EXPECT_EQ(std::u16string(path.GetFileName()), c.fileName) << what;
    EXPECT_EQ(std::u16string(path.GetExtension()), c.extension) << what;
  }

  // Too long for the path, or a part too long for its field: every string is left empty.
  const std::u16string longDirectory = u"/" + std::u16string(255, u'd') + u"/x";  // 256 + "x" < MAX_PATH
  const std::u16string tooLong(MAX_PATH, u'p');
  const struct {
    const char* what;
    std::u16string path;
    DWORD result;
  } refusals[] = {
      {"a directory of 257 characters", longDirectory, ERROR_BUFFER_OVERFLOW},
      {"a path of MAX_PATH characters", tooLong, ERROR_INSUFFICIENT_BUFFER},
  };
  for (const auto& refusal : refusals) {
    ASSERT_EQ(path.Set(u"C:\\x.y"), 0u);
    EXPECT_EQ(path.Set(refusal.path.c_str()), refusal.result) << refusal.what;
    for (LPCWSTR part : {path.GetPath(), path.GetDrive(), path.GetDirectory(), path.GetFileName(), path.GetExtension()})
      EXPECT_EQ(part[0], 0) << refusal.what;
  }
}

TEST(ModulePath, LoadReadsTheProgramsOwnPath) {
  ModulePath path;
  ASSERT_EQ(path.Load(nullptr), 0u);
  WCHAR expected[MAX_PATH];
  ASSERT_NE(GetModuleFileNameW(nullptr, expected, MAX_PATH), 0u);
  EXPECT_EQ(std::u16string(path.GetPath()), expected);
  EXPECT_EQ(std::u16string(path.GetDirectory()) + path.GetFileName() + path.GetExtension(), expected);
  EXPECT_EQ(std::u16string(path.GetFileName()), u"wn_service_tests");

  EXPECT_EQ(path.Load(reinterpret_cast<HMODULE>(static_cast<UINT_PTR>(0x1234))), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  EXPECT_EQ(path.GetPath()[0], 0);
  EXPECT_EQ(path.GetFileName()[0], 0);
}

}  // namespace

// Device interfaces as user mode sees them: an interface that a kernel driver enables arrives,
// and one it disables (or whose device goes away) leaves, in another process that registered
// for the class, under the user-mode path with the reference string.
#include <kernel/registry.h>
#include <w32/devinterface.h>
#include <w32/utf.h>

#include "ChildProcess.h"
#include "KernelTest.h"

#include <string>

namespace {

class DeviceInterfaceTest : public KernelTest {};

// KSCATEGORY_RENDER, a class no other test of this program enables.
constexpr GUID kRenderCategory = {0x65E8773E, 0x8F56, 0x11D0, {0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};

TEST_F(DeviceInterfaceTest, AnInterfaceTheKernelEnablesArrivesAndLeavesInAnotherProcess) {
  ChildProcess listener({INTERFACE_LISTENER, w32::Utf16ToUtf8(w32::GuidToString(kRenderCategory))});
  ASSERT_EQ(listener.ReadLine(), "ready");

  PDRIVER_OBJECT bus = nt::CreateDriverObject(u"usbbus");
  ASSERT_NE(bus, nullptr);
  PDEVICE_OBJECT pdo = nullptr;
  ASSERT_EQ(IoCreateDevice(bus, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &pdo), STATUS_SUCCESS);
  ASSERT_EQ(nt::SetDeviceInstancePath(pdo, u"USB\\VID_1234&PID_0002&MI_00\\9&3&0&0000"), STATUS_SUCCESS);
  UNICODE_STRING reference;
  RtlInitUnicodeString(&reference, u"Wave_01");
  UNICODE_STRING link{};
  ASSERT_EQ(IoRegisterDeviceInterface(pdo, &kRenderCategory, &reference, &link), STATUS_SUCCESS);
  const std::string path =
      "\\\\?\\USB#VID_1234&PID_0002&MI_00#9&3&0&0000#{65E8773E-8F56-11D0-A3B9-00A0C9223196}\\Wave_01";

  ASSERT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(listener.ReadLine(), "arrival " + path);
  // Enabling an enabled interface changes nothing; the next line is the removal.
  ASSERT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
  ASSERT_EQ(IoSetDeviceInterfaceState(&link, FALSE), STATUS_SUCCESS);
  EXPECT_EQ(listener.ReadLine(), "removal " + path);
  ASSERT_EQ(IoSetDeviceInterfaceState(&link, FALSE), STATUS_SUCCESS);

  // A device that goes away takes its enabled interfaces with it.
  ASSERT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(listener.ReadLine(), "arrival " + path);
  IoDeleteDevice(pdo);
  EXPECT_EQ(listener.ReadLine(), "removal " + path);

  RtlFreeUnicodeString(&link);
  nt::DeleteDriverObject(bus);
  EXPECT_EQ(listener.Finish(), 0);
}

}  // namespace

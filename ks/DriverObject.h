// What every object of tavornks shares: the object base with its virtual destructor and kind
// tag, allocation from tagged, zero-filled pool, release through KS object bags, the driver-wide
// Windows version switch, an owned pool buffer and a registry key.
#pragma once

#include <ks.h>
#include <ksmedia.h>

#include <iterator>

// Pool tags, as pool tools show them.
inline constexpr ULONG kTagStreaming = 0x41565354;  // "TSVA": device, filters and pins
inline constexpr ULONG kTagObject = 0x6E4B6E4B;     // "KnKn": other objects, registry scratch buffers
inline constexpr ULONG kTagString = 0x42536E4B;     // "KnSB": symbolic-link copies, built value names
inline constexpr ULONG kTagRegistry = 0x67526E4B;   // "KnRg": registry value query buffers

// Kind tags of the KS context objects. Only a pin context's tag is ever tested: a new KSPIN starts
// with its filter's context.
enum ObjectKind : ULONG {
  ObjectKindPin = 0,
  ObjectKindFilter = 1,
  ObjectKindFilterFactory = 2,
  ObjectKindDevice = 3,
  ObjectKindBuilder = 4,  // descriptor builders; never a KS context
};

// True on Windows Vista and later (WDM 6.0); set once at driver entry.
extern BOOLEAN IsVistaOrLater;

// The base of every object. Objects come from zero-filled pool of a given type and tag
// (`new (pool, tag) T(...)`, null when there is no memory) and go back with delete; objects that
// live in a KS object bag are added with AddToBag, whose free callback deletes them.
class DriverObjectBase {
 public:
  explicit DriverObjectBase(ULONG kind) : m_kind(kind) {}
  DriverObjectBase(const DriverObjectBase&) = delete;
  DriverObjectBase& operator=(const DriverObjectBase&) = delete;
  virtual ~DriverObjectBase() = default;

  static void* operator new(size_t size, POOL_TYPE pool, ULONG tag) noexcept;
  static void operator delete(void* block) noexcept;
  static void operator delete(void* block, POOL_TYPE, ULONG) noexcept;

  ULONG Kind() const { return m_kind; }

  // Adds the object to a bag; on success the bag owns it.
  NTSTATUS AddToBag(KSOBJECT_BAG bag);

 private:
  static VOID NTAPI FreeFromBag(PVOID item);

  ULONG m_kind;
};

// A pool buffer with its length in bytes; freed on destruction.
class OwnedBuffer {
 public:
  OwnedBuffer() = default;
  OwnedBuffer(const OwnedBuffer&) = delete;
  OwnedBuffer& operator=(const OwnedBuffer&) = delete;
  ~OwnedBuffer() { Free(); }

  // Allocates a zero-filled buffer, freeing the one held. FALSE when there is no memory.
  BOOLEAN Allocate(POOL_TYPE pool, SIZE_T bytes, ULONG tag);
  VOID Free();

  PVOID Data() const { return m_data; }
  PWSTR Text() const { return static_cast<PWSTR>(m_data); }
  SIZE_T Bytes() const { return m_bytes; }
  SIZE_T Chars() const { return m_bytes / sizeof(WCHAR); }

 private:
  PVOID m_data = nullptr;
  SIZE_T m_bytes = 0;
};

// One open registry key; closed on destruction.
class KernelRegistryKey {
 public:
  KernelRegistryKey() = default;
  KernelRegistryKey(const KernelRegistryKey&) = delete;
  KernelRegistryKey& operator=(const KernelRegistryKey&) = delete;
  ~KernelRegistryKey() { Close(); }

  // Opens a key by its full name ("\Registry\Machine\...") or relative to another open key.
  NTSTATUS Open(PCWSTR name, ACCESS_MASK access, HANDLE root = nullptr);
  // The hardware ("Device Parameters") key of a physical device object.
  NTSTATUS OpenDeviceKey(PDEVICE_OBJECT physicalDeviceObject, ACCESS_MASK access);
  // The "Device Parameters" key of a device interface.
  NTSTATUS OpenInterfaceKey(PUNICODE_STRING symbolicLink, ACCESS_MASK access);
  VOID Close();

  // A REG_SZ value, its length taken from the text with its terminating NUL.
  NTSTATUS SetString(PCWSTR name, PCWSTR text);
  // A REG_SZ value into `text` (`chars` characters, always terminated). STATUS_OBJECT_TYPE_MISMATCH
  // for another type, STATUS_BUFFER_TOO_SMALL when it does not fit.
  NTSTATUS QueryString(PCWSTR name, PWSTR text, SIZE_T chars);
  // A REG_DWORD value; STATUS_UNSUCCESSFUL unless it holds 4 bytes.
  NTSTATUS QueryDword(PCWSTR name, ULONG* value);

  HANDLE Handle() const { return m_handle; }

 private:
  HANDLE m_handle = nullptr;
};

// Bounded, always terminated UTF-16 helpers.
// Copies at most chars - 1 characters of a NUL-terminated or field-bounded source (`sourceChars`
// characters at most are read).
VOID CopyBounded(PWSTR destination, SIZE_T chars, PCWSTR source, SIZE_T sourceChars);
// The length of a string read inside its field: at most `chars`.
SIZE_T BoundedLength(PCWSTR text, SIZE_T chars);
// The index of the first occurrence of `needle` in `haystack`, ASCII letters compared without
// case; -1 when there is none or either is empty.
LONG FindNoCase(PCWSTR haystack, PCWSTR needle);

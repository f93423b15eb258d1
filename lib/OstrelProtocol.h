// The I/O control protocol between the two programs and the Ostrel USB driver.
//
// This header is the single definition of the wire format: every I/O control code, every record
// that crosses with it, byte for byte, and the messages that the driver relays between the
// service (the server connection) and the control panel (client connections). Records are
// little-endian with naturally aligned fields; each size and offset is checked at compile time.
// Strings are UTF-16 arrays of fixed capacity, zero-terminated inside the array. A sender
// zero-fills every record before it sets the fields it means; a receiver ignores what it does not
// interpret.
#pragma once

#include <windows.h>

#include <cstddef>
#include <iterator>

#include "OstrelStatus.h"

// ---------------------------------------------------------------------------------------------
// I/O control codes
// ---------------------------------------------------------------------------------------------

// Every code uses the driver's device type, METHOD_BUFFERED (0) and FILE_ANY_ACCESS (0); a call
// that reads and writes uses the same buffer for input and output.
inline constexpr DWORD OSTREL_IOCTL_DEVICE_TYPE = 0x8088;
inline constexpr DWORD OSTREL_IOCTL_METHOD_BUFFERED = 0;
inline constexpr DWORD OSTREL_IOCTL_FILE_ANY_ACCESS = 0;

// CTL_CODE(OSTREL_IOCTL_DEVICE_TYPE, function, METHOD_BUFFERED, FILE_ANY_ACCESS).
constexpr DWORD OstrelIoctlCode(DWORD function) {
  return (OSTREL_IOCTL_DEVICE_TYPE << 16) | (OSTREL_IOCTL_FILE_ANY_ACCESS << 14) | (function << 2) |
         OSTREL_IOCTL_METHOD_BUFFERED;
}

// The function number of a code: (code >> 2) & 0xFFF.
constexpr DWORD OstrelIoctlFunction(DWORD code) { return (code >> 2) & 0xFFF; }

// Codes addressed to the driver as a whole, issued on a driver-wide connection.
inline constexpr DWORD IOCTL_OSTREL_GET_DRIVER_INFO = OstrelIoctlCode(0x801);
inline constexpr DWORD IOCTL_OSTREL_POST_MESSAGE = OstrelIoctlCode(0x810);
inline constexpr DWORD IOCTL_OSTREL_READ_MESSAGE = OstrelIoctlCode(0x811);
inline constexpr DWORD IOCTL_OSTREL_READ_NOTIFICATION = OstrelIoctlCode(0x812);
inline constexpr DWORD IOCTL_OSTREL_SET_EVENTS = OstrelIoctlCode(0x816);
inline constexpr DWORD IOCTL_OSTREL_REGISTER = OstrelIoctlCode(0x819);
inline constexpr DWORD IOCTL_OSTREL_GET_DEVICE_LIST = OstrelIoctlCode(0x820);
inline constexpr DWORD IOCTL_OSTREL_ATTACH = OstrelIoctlCode(0x821);
inline constexpr DWORD IOCTL_OSTREL_GET_ASIO_INPUT_CHANNELS = OstrelIoctlCode(0x824);
inline constexpr DWORD IOCTL_OSTREL_GET_ASIO_OUTPUT_CHANNELS = OstrelIoctlCode(0x825);
inline constexpr DWORD IOCTL_OSTREL_GET_ASIO_CHANNEL_INFO = OstrelIoctlCode(0x826);
inline constexpr DWORD IOCTL_OSTREL_GET_SAMPLE_RATES = OstrelIoctlCode(0x830);
inline constexpr DWORD IOCTL_OSTREL_GET_BUFFER_SIZES = OstrelIoctlCode(0x831);
inline constexpr DWORD IOCTL_OSTREL_GET_STREAMING_STATUS = OstrelIoctlCode(0x834);
inline constexpr DWORD IOCTL_OSTREL_GET_ERROR_COUNTERS = OstrelIoctlCode(0x835);
inline constexpr DWORD IOCTL_OSTREL_SET_STREAMING_STATE = OstrelIoctlCode(0x840);
inline constexpr DWORD IOCTL_OSTREL_SET_SAMPLE_RATE = OstrelIoctlCode(0x900);
inline constexpr DWORD IOCTL_OSTREL_SET_BUFFER_SIZES = OstrelIoctlCode(0x901);
inline constexpr DWORD IOCTL_OSTREL_ANNOUNCE_SAMPLE_RATE = OstrelIoctlCode(0x902);
inline constexpr DWORD IOCTL_OSTREL_SET_POLICY = OstrelIoctlCode(0x903);
inline constexpr DWORD IOCTL_OSTREL_GET_POLICY = OstrelIoctlCode(0x904);
inline constexpr DWORD IOCTL_OSTREL_SELECT_STREAMING_DEVICE = OstrelIoctlCode(0x910);

// Codes addressed to one unit, issued on a handle bound to it by IOCTL_OSTREL_ATTACH.
inline constexpr DWORD IOCTL_OSTREL_GET_CHANNEL_LAYOUT = OstrelIoctlCode(0xB00);
inline constexpr DWORD IOCTL_OSTREL_SET_CHANNEL_CONFIGURATION = OstrelIoctlCode(0xB08);
inline constexpr DWORD IOCTL_OSTREL_SET_CHANNEL_NAMES = OstrelIoctlCode(0xB10);
inline constexpr DWORD IOCTL_OSTREL_SET_SOUND_DEVICE_NAMES = OstrelIoctlCode(0xB11);
inline constexpr DWORD IOCTL_OSTREL_GET_SPDIF_INPUT_STATUS = OstrelIoctlCode(0xB20);
inline constexpr DWORD IOCTL_OSTREL_SET_SPDIF_PASS_THROUGH = OstrelIoctlCode(0xB21);
inline constexpr DWORD IOCTL_OSTREL_GET_SPDIF_PASS_THROUGH = OstrelIoctlCode(0xB22);
inline constexpr DWORD IOCTL_OSTREL_GET_INPUT_LEVELS = OstrelIoctlCode(0xB30);
inline constexpr DWORD IOCTL_OSTREL_GET_OUTPUT_LEVELS = OstrelIoctlCode(0xB31);
inline constexpr DWORD IOCTL_OSTREL_GET_MIXER_PINS = OstrelIoctlCode(0xB38);
inline constexpr DWORD IOCTL_OSTREL_GET_OUTPUT_GAINS = OstrelIoctlCode(0xB40);
inline constexpr DWORD IOCTL_OSTREL_GET_CROSS_POINT_GAINS = OstrelIoctlCode(0xB41);
inline constexpr DWORD IOCTL_OSTREL_SET_OUTPUT_GAINS = OstrelIoctlCode(0xB44);
inline constexpr DWORD IOCTL_OSTREL_SET_CROSS_POINT_GAINS = OstrelIoctlCode(0xB45);
inline constexpr DWORD IOCTL_OSTREL_SET_BYPASS_VOLUME = OstrelIoctlCode(0xB46);
inline constexpr DWORD IOCTL_OSTREL_GET_BYPASS_VOLUME = OstrelIoctlCode(0xB47);
inline constexpr DWORD IOCTL_OSTREL_SET_BYPASS_MUTE = OstrelIoctlCode(0xB48);
inline constexpr DWORD IOCTL_OSTREL_GET_BYPASS_MUTE = OstrelIoctlCode(0xB49);
inline constexpr DWORD IOCTL_OSTREL_GET_WDM_VOLUME = OstrelIoctlCode(0xB70);
inline constexpr DWORD IOCTL_OSTREL_SET_WDM_VOLUME = OstrelIoctlCode(0xB71);
inline constexpr DWORD IOCTL_OSTREL_SET_PLUGIN_PARAMETER = OstrelIoctlCode(0xB90);
inline constexpr DWORD IOCTL_OSTREL_GET_PLUGIN_PARAMETER = OstrelIoctlCode(0xB91);
inline constexpr DWORD IOCTL_OSTREL_SET_PORT_VALUE = OstrelIoctlCode(0xC20);
inline constexpr DWORD IOCTL_OSTREL_SET_PORT_STATE = OstrelIoctlCode(0xC22);

static_assert(IOCTL_OSTREL_GET_DRIVER_INFO == 0x80882004u);
static_assert(IOCTL_OSTREL_POST_MESSAGE == 0x80882040u);
static_assert(IOCTL_OSTREL_READ_MESSAGE == 0x80882044u);
static_assert(IOCTL_OSTREL_READ_NOTIFICATION == 0x80882048u);
static_assert(IOCTL_OSTREL_SET_EVENTS == 0x80882058u);
static_assert(IOCTL_OSTREL_REGISTER == 0x80882064u);
static_assert(IOCTL_OSTREL_GET_DEVICE_LIST == 0x80882080u);
static_assert(IOCTL_OSTREL_ATTACH == 0x80882084u);
static_assert(IOCTL_OSTREL_GET_ASIO_INPUT_CHANNELS == 0x80882090u);
static_assert(IOCTL_OSTREL_GET_ASIO_OUTPUT_CHANNELS == 0x80882094u);
static_assert(IOCTL_OSTREL_GET_ASIO_CHANNEL_INFO == 0x80882098u);
static_assert(IOCTL_OSTREL_GET_SAMPLE_RATES == 0x808820c0u);
static_assert(IOCTL_OSTREL_GET_BUFFER_SIZES == 0x808820c4u);
static_assert(IOCTL_OSTREL_GET_STREAMING_STATUS == 0x808820d0u);
static_assert(IOCTL_OSTREL_GET_ERROR_COUNTERS == 0x808820d4u);
static_assert(IOCTL_OSTREL_SET_STREAMING_STATE == 0x80882100u);
static_assert(IOCTL_OSTREL_SET_SAMPLE_RATE == 0x80882400u);
static_assert(IOCTL_OSTREL_SET_BUFFER_SIZES == 0x80882404u);
static_assert(IOCTL_OSTREL_ANNOUNCE_SAMPLE_RATE == 0x80882408u);
static_assert(IOCTL_OSTREL_SET_POLICY == 0x8088240cu);
static_assert(IOCTL_OSTREL_GET_POLICY == 0x80882410u);
static_assert(IOCTL_OSTREL_SELECT_STREAMING_DEVICE == 0x80882440u);
static_assert(IOCTL_OSTREL_GET_CHANNEL_LAYOUT == 0x80882c00u);
static_assert(IOCTL_OSTREL_SET_CHANNEL_CONFIGURATION == 0x80882c20u);
static_assert(IOCTL_OSTREL_SET_CHANNEL_NAMES == 0x80882c40u);
static_assert(IOCTL_OSTREL_SET_SOUND_DEVICE_NAMES == 0x80882c44u);
static_assert(IOCTL_OSTREL_GET_SPDIF_INPUT_STATUS == 0x80882c80u);
static_assert(IOCTL_OSTREL_SET_SPDIF_PASS_THROUGH == 0x80882c84u);
static_assert(IOCTL_OSTREL_GET_SPDIF_PASS_THROUGH == 0x80882c88u);
static_assert(IOCTL_OSTREL_GET_INPUT_LEVELS == 0x80882cc0u);
static_assert(IOCTL_OSTREL_GET_OUTPUT_LEVELS == 0x80882cc4u);
static_assert(IOCTL_OSTREL_GET_MIXER_PINS == 0x80882ce0u);
static_assert(IOCTL_OSTREL_GET_OUTPUT_GAINS == 0x80882d00u);
static_assert(IOCTL_OSTREL_GET_CROSS_POINT_GAINS == 0x80882d04u);
static_assert(IOCTL_OSTREL_SET_OUTPUT_GAINS == 0x80882d10u);
static_assert(IOCTL_OSTREL_SET_CROSS_POINT_GAINS == 0x80882d14u);
static_assert(IOCTL_OSTREL_SET_BYPASS_VOLUME == 0x80882d18u);
static_assert(IOCTL_OSTREL_GET_BYPASS_VOLUME == 0x80882d1cu);
static_assert(IOCTL_OSTREL_SET_BYPASS_MUTE == 0x80882d20u);
static_assert(IOCTL_OSTREL_GET_BYPASS_MUTE == 0x80882d24u);
static_assert(IOCTL_OSTREL_GET_WDM_VOLUME == 0x80882dc0u);
static_assert(IOCTL_OSTREL_SET_WDM_VOLUME == 0x80882dc4u);
static_assert(IOCTL_OSTREL_SET_PLUGIN_PARAMETER == 0x80882e40u);
static_assert(IOCTL_OSTREL_GET_PLUGIN_PARAMETER == 0x80882e44u);
static_assert(IOCTL_OSTREL_SET_PORT_VALUE == 0x80883080u);
static_assert(IOCTL_OSTREL_SET_PORT_STATE == 0x80883088u);

// True for the codes addressed to one unit (IOCTL_OSTREL_GET_CHANNEL_LAYOUT and above). The ASIO
// channel queries, though about channels of units, are driver-wide codes.
constexpr bool OstrelIoctlAddressesUnit(DWORD code) { return code >= IOCTL_OSTREL_GET_CHANNEL_LAYOUT; }

// ---------------------------------------------------------------------------------------------
// Capacities
// ---------------------------------------------------------------------------------------------

// Units in the device list.
inline constexpr DWORD OSTREL_MAX_DEVICES = 8;
// Characters of the fixed string fields, terminator included.
inline constexpr DWORD OSTREL_SERIAL_NUMBER_CHARS = 20;
inline constexpr DWORD OSTREL_DEVICE_NAME_CHARS = 42;
inline constexpr DWORD OSTREL_ASIO_CHANNEL_NAME_CHARS = 42;
inline constexpr DWORD OSTREL_CHANNEL_NAME_CHARS = 41;
inline constexpr DWORD OSTREL_SOUND_DEVICE_NAME_CHARS = 41;
// Message header and data area; a whole message is their sum.
inline constexpr DWORD OSTREL_MESSAGE_HEADER_SIZE = 32;
inline constexpr DWORD OSTREL_MESSAGE_MAX_DATA = 512;
inline constexpr DWORD OSTREL_MESSAGE_SIZE = OSTREL_MESSAGE_HEADER_SIZE + OSTREL_MESSAGE_MAX_DATA;
// Sample rates in OstrelSampleRateInfo.
inline constexpr DWORD OSTREL_MAX_SAMPLE_RATES = 12;
// Channel references in OstrelAsioChannelList.
inline constexpr DWORD OSTREL_MAX_ASIO_CHANNELS = 96;
// Room a caller offers for a mixer pin list: mixer outputs, and hardware inputs or playback channels.
inline constexpr DWORD OSTREL_MAX_MIXER_OUTPUT_PINS = 26;
inline constexpr DWORD OSTREL_MAX_MIXER_INPUT_PINS = 18;
// Channels of one Windows volume node.
inline constexpr DWORD OSTREL_MAX_WDM_VOLUME_CHANNELS = 16;
// (channel, value) entries that fit in an OstrelPluginParameter after selector and count.
inline constexpr DWORD OSTREL_MAX_PLUGIN_ENTRIES = 64;
// Entries of the channel layout, and items in each of an entry's two arrays.
inline constexpr DWORD OSTREL_MAX_CHANNEL_LAYOUT_ENTRIES = 12;
inline constexpr DWORD OSTREL_CHANNEL_LAYOUT_ITEMS = 16;
// Words of OstrelChannelConfiguration.
inline constexpr DWORD OSTREL_CHANNEL_CONFIGURATION_WORDS = 34;
// ASIO channel names per direction, and sound devices per direction.
inline constexpr DWORD OSTREL_MAX_CHANNEL_NAMES = 32;
inline constexpr DWORD OSTREL_MAX_SOUND_DEVICES = 32;
// Stereo pair numbers in one sound device entry.
inline constexpr DWORD OSTREL_MAX_SOUND_DEVICE_PAIRS = 8;

// ---------------------------------------------------------------------------------------------
// Connection records
// ---------------------------------------------------------------------------------------------

// The only interface major version the library accepts.
inline constexpr DWORD OSTREL_INTERFACE_VERSION_MAJOR = 2;
// OstrelDriverInfo::Flags: the driver is a debug build.
inline constexpr DWORD OSTREL_DRIVER_FLAG_DEBUG = 0x00000001;

// Output of IOCTL_OSTREL_GET_DRIVER_INFO.
struct OstrelDriverInfo {
  DWORD InterfaceVersionMajor;
  DWORD InterfaceVersionMinor;
  DWORD DriverVersionMajor;
  DWORD DriverVersionMinor;
  DWORD DriverVersionPatch;  // third part of the driver version
  DWORD Flags;               // OSTREL_DRIVER_FLAG_*
};

// Input of IOCTL_OSTREL_SET_EVENTS. Each handle sits zero-extended in an 8-byte slot so that the
// layout is the same for 32-bit and 64-bit callers; 0 means no event.
struct OstrelEventRegistration {
  ULONGLONG MessageEvent;
  ULONGLONG NotificationEvent;
};

// Connection kinds, the input of IOCTL_OSTREL_REGISTER.
inline constexpr DWORD OSTREL_CONNECTION_SERVER = 0;       // the service, one per driver
inline constexpr DWORD OSTREL_CONNECTION_CLIENT = 2;       // receives messages and notifications
inline constexpr DWORD OSTREL_CONNECTION_AUXILIARY_A = 3;  // plain control-panel connection
inline constexpr DWORD OSTREL_CONNECTION_AUXILIARY_B = 4;  // second plain connection of a mixer

// Identifies one unit; the input of IOCTL_OSTREL_ATTACH and the data of unit notifications.
struct OstrelDeviceKey {
  DWORD Key0;
  DWORD Key1;

  bool operator==(const OstrelDeviceKey&) const = default;
};

// OstrelDeviceInfo::Flags.
inline constexpr DWORD OSTREL_DEVICE_FLAG_HIGH_SPEED = 0x00000001;     // on a high-speed USB port
inline constexpr DWORD OSTREL_DEVICE_FLAG_EFFECT_PLUGIN = 0x00000100;  // offers the echo effect
inline constexpr DWORD OSTREL_DEVICE_FLAG_STREAMING = 0x00010000;      // selected for streaming

// One unit of the device list.
struct OstrelDeviceInfo {
  DWORD Key0;
  DWORD Key1;
  WORD VendorId;
  WORD ProductId;
  WCHAR SerialNumber[OSTREL_SERIAL_NUMBER_CHARS];
  WCHAR DeviceName[OSTREL_DEVICE_NAME_CHARS];
  DWORD Flags;  // OSTREL_DEVICE_FLAG_*
};

// Output of IOCTL_OSTREL_GET_DEVICE_LIST: only the first Count entries are valid.
struct OstrelDeviceList {
  DWORD Count;
  OstrelDeviceInfo Devices[OSTREL_MAX_DEVICES];
};

// ---------------------------------------------------------------------------------------------
// Messages relayed by the driver
// ---------------------------------------------------------------------------------------------

// OstrelMessageHeader::Type.
inline constexpr DWORD OSTREL_MSG_TYPE_REQUEST = 1;
inline constexpr DWORD OSTREL_MSG_TYPE_REPLY = 2;
inline constexpr DWORD OSTREL_MSG_TYPE_NOTIFICATION = 3;

// Requests, posted by clients and answered by the service.
inline constexpr DWORD OSTREL_REQUEST_SET_SAMPLE_RATE = 1001;          // DWORD rate in Hz
inline constexpr DWORD OSTREL_REQUEST_SET_BUFFER_SIZES = 1002;         // OstrelBufferSizeRequest
inline constexpr DWORD OSTREL_REQUEST_SELECT_STREAMING_DEVICE = 1003;  // OstrelStreamingDeviceSelection
inline constexpr DWORD OSTREL_REQUEST_DEVICE_BYTE = 1004;              // one byte for every unit's hook
inline constexpr DWORD OSTREL_REQUEST_SET_POLICY = 1005;               // DWORD policy flags
inline constexpr DWORD OSTREL_REQUEST_SET_SOUND_DEVICE_CONFIG = 11001;  // OstrelSoundDeviceConfiguration
inline constexpr DWORD OSTREL_REQUEST_GET_SOUND_DEVICE_CONFIG = 11002;  // key, then two zero words

// Replies. Every request is answered with OSTREL_REPLY_STATUS (result in the header, no data),
// except a successful OSTREL_REQUEST_GET_SOUND_DEVICE_CONFIG, which carries its answer.
inline constexpr DWORD OSTREL_REPLY_STATUS = 2001;
inline constexpr DWORD OSTREL_REPLY_SOUND_DEVICE_CONFIG = 12001;  // OstrelSoundDeviceConfiguration

// Notifications posted by the service to its clients.
inline constexpr DWORD OSTREL_NOTIFICATION_STREAMING_CHANGED = 3010;  // after a stop/start sequence or device-list change
inline constexpr DWORD OSTREL_NOTIFICATION_SAMPLE_RATE_CHANGED = 3011;
inline constexpr DWORD OSTREL_NOTIFICATION_DEVICE_LIST_CHANGED = 3030;

// Notifications posted by the driver that the control panel acts on. 3040 to 3052 carry the
// unit's OstrelDeviceKey.
inline constexpr DWORD OSTREL_NOTIFICATION_SETTINGS_CHANGED = 3001;       // rate and buffer pages refresh
inline constexpr DWORD OSTREL_NOTIFICATION_DEVICE_CHANGED = 3040;         // device page refreshes
inline constexpr DWORD OSTREL_NOTIFICATION_MIXER_PINS_CHANGED = 3050;     // mixers rebuild
inline constexpr DWORD OSTREL_NOTIFICATION_OUTPUT_GAINS_CHANGED = 3051;   // also read by the service
inline constexpr DWORD OSTREL_NOTIFICATION_CROSS_POINTS_CHANGED = 3052;

// Notifications posted by the driver to the service. What the driver means by them is its own
// matter; they are named by number, as are the server's handlers. 3015 and 3016 carry two DWORDs.
inline constexpr DWORD OSTREL_NOTIFICATION_3003 = 3003;  // the service starts streaming
inline constexpr DWORD OSTREL_NOTIFICATION_3004 = 3004;  // the service stops if idle
inline constexpr DWORD OSTREL_NOTIFICATION_3005 = 3005;  // the service refreshes its device list
inline constexpr DWORD OSTREL_NOTIFICATION_3006 = 3006;  // the service starts streaming
inline constexpr DWORD OSTREL_NOTIFICATION_3015 = 3015;  // the service starts streaming
inline constexpr DWORD OSTREL_NOTIFICATION_3016 = 3016;  // the service stops if idle
inline constexpr DWORD OSTREL_NOTIFICATION_3020 = 3020;  // the service announces a device-list change
inline constexpr DWORD OSTREL_NOTIFICATION_3021 = 3021;  // ignored
inline constexpr DWORD OSTREL_NOTIFICATION_WDM_VOLUME_CHANGED = 3060;  // OstrelVolumeNotification

// Header of every message. A reply carries the request's transaction number and both routing
// words unchanged; the routing words are the driver's to use.
struct OstrelMessageHeader {
  DWORD HeaderSize;         // always OSTREL_MESSAGE_HEADER_SIZE
  DWORD DataLength;         // 0..OSTREL_MESSAGE_MAX_DATA
  DWORD Type;               // OSTREL_MSG_TYPE_*
  DWORD Code;               // request, reply or notification code
  DWORD TransactionNumber;  // set by the client in a request, never 0
  DWORD Routing1;           // left zero by the poster of a request
  DWORD Routing2;           // left zero by the poster of a request
  DWORD Status;             // in a reply: the request's result
};

// A whole message. Posting sends only the header and the data in use; reading always offers the
// whole record.
struct OstrelMessage {
  OstrelMessageHeader Header;
  BYTE Data[OSTREL_MESSAGE_MAX_DATA];
};

// Data of OSTREL_REQUEST_SET_BUFFER_SIZES and input of IOCTL_OSTREL_SET_BUFFER_SIZES.
struct OstrelBufferSizeRequest {
  DWORD BufferSize;      // 0..5
  DWORD AsioBufferSize;  // 0..3
  DWORD PassBack;        // copied unchanged from OstrelBufferSizeInfo::PassBack
};

// Data of OSTREL_REQUEST_SELECT_STREAMING_DEVICE and input of IOCTL_OSTREL_SELECT_STREAMING_DEVICE.
struct OstrelStreamingDeviceSelection {
  DWORD Key0;
  DWORD Key1;
  DWORD AllDevices;  // 1: stream on all units, the key is then not used
};

// Data of OSTREL_REQUEST_SET_SOUND_DEVICE_CONFIG, OSTREL_REQUEST_GET_SOUND_DEVICE_CONFIG (both
// configurations zero) and OSTREL_REPLY_SOUND_DEVICE_CONFIG.
struct OstrelSoundDeviceConfiguration {
  DWORD Key0;
  DWORD Key1;
  DWORD RenderConfiguration;
  DWORD CaptureConfiguration;
};

// OstrelVolumeNotification::NodeKind and OstrelWdmVolume::NodeKind.
inline constexpr DWORD OSTREL_WDM_NODE_CAPTURE = 1;
inline constexpr DWORD OSTREL_WDM_NODE_RENDER = 2;

// Data of OSTREL_NOTIFICATION_WDM_VOLUME_CHANGED.
struct OstrelVolumeNotification {
  DWORD Key0;
  DWORD Key1;
  DWORD NodeKind;   // OSTREL_WDM_NODE_*
  DWORD NodeIndex;  // as OstrelWdmVolume::NodeIndex
};

// Clears the message, then sets header size, type and code; the data length is 0.
void OstrelMessageInit(OstrelMessage& msg, DWORD type, DWORD code);

// Zeroes type and code before the message is offered to a read, so that a read that fills
// nothing cannot be taken for the previous message.
void OstrelMessagePrepareRead(OstrelMessage& msg);

// Copies length bytes into the data area and sets the data length. Fails with
// OSTREL_STATUS_INVALID_LENGTH when length exceeds OSTREL_MESSAGE_MAX_DATA, and with
// ERROR_INVALID_PARAMETER when data is null but length is not 0; on failure the message is
// unchanged.
DWORD OstrelMessageSetData(OstrelMessage& msg, const void* data, DWORD length);

// Copies the data out and reports its length in *length (which may be null). Fails with
// OSTREL_STATUS_INVALID_LENGTH when capacity is smaller than the data length, or when the data
// length field, which may come from another process, exceeds the data area; nothing is copied and
// *length is left alone on failure.
DWORD OstrelMessageGetData(const OstrelMessage& msg, void* buffer, DWORD capacity, DWORD* length);

// Fetches data that must be exactly size bytes long: longer data fails with
// OSTREL_STATUS_INVALID_LENGTH, shorter data with OSTREL_STATUS_INVALID_MSG_SIZE, and the buffer
// is untouched on failure.
DWORD OstrelMessageGetDataExact(const OstrelMessage& msg, void* buffer, DWORD size);

// The byte count a post sends: the header and the data in use. A data length beyond the data
// area counts as the whole area, so a post never reads past the record.
DWORD OstrelMessagePostSize(const OstrelMessage& msg);

// Builds the IOCTL_OSTREL_SET_EVENTS input; a null handle registers no event.
OstrelEventRegistration OstrelMakeEventRegistration(HANDLE messageEvent, HANDLE notificationEvent);

// ---------------------------------------------------------------------------------------------
// Driver-wide query and setting records
// ---------------------------------------------------------------------------------------------

// OstrelStreamingStatus::State.
inline constexpr DWORD OSTREL_STREAMING_STATE_UNDEFINED = 0;
inline constexpr DWORD OSTREL_STREAMING_STATE_DOWN = 1;
inline constexpr DWORD OSTREL_STREAMING_STATE_READY = 2;
inline constexpr DWORD OSTREL_STREAMING_STATE_PREPARED = 3;
inline constexpr DWORD OSTREL_STREAMING_STATE_RUNNING = 4;
inline constexpr DWORD OSTREL_STREAMING_STATE_ERROR = 5;
inline constexpr DWORD OSTREL_STREAMING_STATE_NOT_SUPPORTED = 6;  // unit on a USB 1.1 port

// OstrelStreamingStatus::Mode.
inline constexpr DWORD OSTREL_STREAMING_MODE_SINGLE = 0;  // one unit streams
inline constexpr DWORD OSTREL_STREAMING_MODE_ALL = 1;     // all units stream

// Output of IOCTL_OSTREL_GET_STREAMING_STATUS. The units are in use while any activity counter
// is non-zero; ActivityB and ConfigurationLock also lock the streaming settings.
struct OstrelStreamingStatus {
  DWORD State;  // OSTREL_STREAMING_STATE_*
  DWORD Mode;   // OSTREL_STREAMING_MODE_*
  DWORD SampleRate;
  DWORD ActivityA;
  DWORD ActivityB;
  DWORD ConfigurationLock;
  DWORD ActivityC;
  DWORD ActivityD;
  DWORD Reserved;
};

// Output of IOCTL_OSTREL_GET_ERROR_COUNTERS.
struct OstrelErrorCounters {
  DWORD StreamingErrors;  // the driver saw an interruption of the isochronous stream
  DWORD FifoErrors;       // the hardware saw one
  DWORD AsioErrors;       // the ASIO thread missed a buffer switch
  DWORD WdmAudioErrors;   // a WDM audio buffer was missing
  DWORD WdmMidiErrors;    // a WDM MIDI buffer was missing
};

// Output of IOCTL_OSTREL_GET_SAMPLE_RATES: only the first Count rates are valid.
struct OstrelSampleRateInfo {
  DWORD CurrentRate;
  DWORD Count;
  DWORD Rates[OSTREL_MAX_SAMPLE_RATES];
};

// Output of IOCTL_OSTREL_GET_BUFFER_SIZES.
struct OstrelBufferSizeInfo {
  DWORD BufferSize;        // 0..5
  DWORD AsioBufferSize;    // 0..3
  DWORD PassBack;          // returned unchanged in OstrelBufferSizeRequest
  DWORD LatencyFirstUs;    // first resulting latency, microseconds
  DWORD LatencySecondUs;   // second resulting latency, microseconds
  DWORD LatencySecondSamples;
  DWORD Reserved[2];
};

// One ASIO channel; the input of IOCTL_OSTREL_GET_ASIO_CHANNEL_INFO.
struct OstrelAsioChannelRef {
  DWORD Ref0;
  DWORD Ref1;
};

// Output of IOCTL_OSTREL_GET_ASIO_INPUT_CHANNELS and IOCTL_OSTREL_GET_ASIO_OUTPUT_CHANNELS.
struct OstrelAsioChannelList {
  DWORD Count;
  OstrelAsioChannelRef Channels[OSTREL_MAX_ASIO_CHANNELS];
};

// Output of IOCTL_OSTREL_GET_ASIO_CHANNEL_INFO.
struct OstrelAsioChannelInfo {
  DWORD Reserved0[2];
  DWORD Key0;  // the unit that owns the channel
  DWORD Key1;
  DWORD Reserved1[2];
  WCHAR Name[OSTREL_ASIO_CHANNEL_NAME_CHARS];
};

// OstrelPolicyFlags::Flags; the other bits are kept as read.
inline constexpr DWORD OSTREL_POLICY_FORBID_SAMPLE_RATE_CHANGE = 0x00000001;

// Output of IOCTL_OSTREL_GET_POLICY, input of IOCTL_OSTREL_SET_POLICY, data of
// OSTREL_REQUEST_SET_POLICY.
struct OstrelPolicyFlags {
  DWORD Flags;  // OSTREL_POLICY_*
};

// OstrelStreamingCommand::Command, each issued in the state named.
inline constexpr DWORD OSTREL_STREAMING_COMMAND_RESET = 1;       // error or not supported
inline constexpr DWORD OSTREL_STREAMING_COMMAND_BRING_UP = 2;    // down to ready
inline constexpr DWORD OSTREL_STREAMING_COMMAND_BRING_DOWN = 3;  // ready to down
inline constexpr DWORD OSTREL_STREAMING_COMMAND_PREPARE = 4;     // ready to prepared
inline constexpr DWORD OSTREL_STREAMING_COMMAND_START = 5;       // prepared to running
inline constexpr DWORD OSTREL_STREAMING_COMMAND_STOP = 6;        // prepared or running to ready

// Input of IOCTL_OSTREL_SET_STREAMING_STATE.
struct OstrelStreamingCommand {
  DWORD Command;   // OSTREL_STREAMING_COMMAND_*
  DWORD Argument;  // transition argument of bring-up and bring-down (0 or 1), else 0
};

// ---------------------------------------------------------------------------------------------
// Per-unit records
// ---------------------------------------------------------------------------------------------

// OstrelSpdifStatus::LockState.
inline constexpr DWORD OSTREL_SPDIF_NOT_STREAMING = 0;
inline constexpr DWORD OSTREL_SPDIF_NO_SIGNAL = 1;
inline constexpr DWORD OSTREL_SPDIF_SYNCHRONISING = 2;
inline constexpr DWORD OSTREL_SPDIF_LOCKED = 3;

// OstrelSpdifStatus::Format.
inline constexpr DWORD OSTREL_SPDIF_FORMAT_UNKNOWN = 0;
inline constexpr DWORD OSTREL_SPDIF_FORMAT_PCM = 1;
inline constexpr DWORD OSTREL_SPDIF_FORMAT_NON_PCM = 2;

// Input and output of IOCTL_OSTREL_GET_SPDIF_INPUT_STATUS.
struct OstrelSpdifStatus {
  DWORD InputIndex;  // in
  DWORD LockState;   // out: OSTREL_SPDIF_NOT_STREAMING..OSTREL_SPDIF_LOCKED
  DWORD Format;      // out, when locked: OSTREL_SPDIF_FORMAT_*
  DWORD SampleRate;  // out, when locked with PCM: Hz
};

// Input of IOCTL_OSTREL_SET_SPDIF_PASS_THROUGH, input and output of
// IOCTL_OSTREL_GET_SPDIF_PASS_THROUGH.
struct OstrelSpdifPassThrough {
  DWORD Index0;
  DWORD Index1;
  DWORD Enable;  // 0 or 1
};

// Input of IOCTL_OSTREL_GET_MIXER_PINS: which pin list.
inline constexpr DWORD OSTREL_MIXER_LIST_OUTPUTS = 0;          // mixer outputs
inline constexpr DWORD OSTREL_MIXER_LIST_HARDWARE_INPUTS = 1;  // hardware inputs
inline constexpr DWORD OSTREL_MIXER_LIST_PLAYBACK = 2;         // software outputs (playback channels)

// OstrelMixerPinId::PinType. Mixer outputs use analog, S/PDIF and virtual; the two input lists
// share one value space.
inline constexpr BYTE OSTREL_PIN_TYPE_ANALOG = 0;
inline constexpr BYTE OSTREL_PIN_TYPE_SPDIF = 1;
inline constexpr BYTE OSTREL_PIN_TYPE_PLAYBACK = 2;
inline constexpr BYTE OSTREL_PIN_TYPE_PLAYBACK_SPDIF = 3;
inline constexpr BYTE OSTREL_PIN_TYPE_VIRTUAL_IN = 5;

// One mixer pin. Pins come in stereo pairs: consecutive list entries form one pair.
struct OstrelMixerPinId {
  BYTE PinType;    // OSTREL_PIN_TYPE_*
  BYTE Channel;    // 0-based
  BYTE Opaque[2];  // passed back as the driver returned them; zero in ids built by the service
};

// Array element of IOCTL_OSTREL_GET_INPUT_LEVELS and IOCTL_OSTREL_GET_OUTPUT_LEVELS.
struct OstrelMixerLevel {
  OstrelMixerPinId Pin;  // set by the caller
  SHORT Level;           // hundredths of a dB, 0 = full scale; filled by the driver
  BYTE Reserved[2];
};

// OstrelMixerOutputGain::Mute.
inline constexpr BYTE OSTREL_MIXER_MUTED = 0x01;

// Array element of IOCTL_OSTREL_GET_OUTPUT_GAINS and IOCTL_OSTREL_SET_OUTPUT_GAINS.
struct OstrelMixerOutputGain {
  OstrelMixerPinId Output;
  BYTE Zero;
  BYTE Mute;   // OSTREL_MIXER_MUTED
  SHORT Gain;  // hundredths of a dB
};

// Array element of IOCTL_OSTREL_GET_CROSS_POINT_GAINS and IOCTL_OSTREL_SET_CROSS_POINT_GAINS.
struct OstrelMixerCrossPoint {
  OstrelMixerPinId Output;  // mixer output
  OstrelMixerPinId Input;   // hardware input or playback channel
  SHORT Gain;               // hundredths of a dB
  BYTE Connected;           // 1: the input feeds the output
  BYTE Zero;
};

// Input and output of IOCTL_OSTREL_GET_WDM_VOLUME, input of IOCTL_OSTREL_SET_WDM_VOLUME. For a
// read the caller zero-fills the record and sets kind and index.
struct OstrelWdmVolume {
  DWORD NodeKind;   // OSTREL_WDM_NODE_*; the service uses the render nodes
  DWORD NodeIndex;  // position of the sound device in the render table
  LONG Levels[OSTREL_MAX_WDM_VOLUME_CHANNELS];  // dB in 16.16 fixed point
  DWORD Mutes[OSTREL_MAX_WDM_VOLUME_CHANNELS];  // bit 0 set = muted
};

// OstrelPluginParameter::Selector: what the echo effect parameter is about.
inline constexpr DWORD OSTREL_PLUGIN_CHANNEL_COUNT = 0;   // read ChannelCount
inline constexpr DWORD OSTREL_PLUGIN_MAX_DELAY = 1;       // read MaxDelayMs
inline constexpr DWORD OSTREL_PLUGIN_DELAY = 2;           // per channel, milliseconds
inline constexpr DWORD OSTREL_PLUGIN_AMPLIFICATION = 3;   // per channel, thousandths (0..1000)

// One (channel, value) entry of the per-channel selectors.
struct OstrelPluginChannelValue {
  DWORD Channel;
  DWORD Value;
};

// Input of IOCTL_OSTREL_SET_PLUGIN_PARAMETER, input and output of
// IOCTL_OSTREL_GET_PLUGIN_PARAMETER. What follows the selector depends on it.
struct OstrelPluginParameter {
  DWORD Selector;  // OSTREL_PLUGIN_*
  union {
    DWORD ChannelCount;  // OSTREL_PLUGIN_CHANNEL_COUNT
    DWORD MaxDelayMs;    // OSTREL_PLUGIN_MAX_DELAY
    DWORD EntryCount;    // OSTREL_PLUGIN_DELAY, OSTREL_PLUGIN_AMPLIFICATION
  };
  OstrelPluginChannelValue Entries[OSTREL_MAX_PLUGIN_ENTRIES];
};

// OstrelChannelLayoutItem::Type. A unit with a reserved item has no analog ASIO channels.
inline constexpr DWORD OSTREL_LAYOUT_ITEM_IN_USE = 1;
inline constexpr DWORD OSTREL_LAYOUT_ITEM_RESERVED = 2;

// One item of a channel layout entry; only the type is interpreted.
struct OstrelChannelLayoutItem {
  DWORD Type;  // OSTREL_LAYOUT_ITEM_*
  DWORD Reserved;
};

// One entry of the channel layout.
struct OstrelChannelLayoutEntry {
  OstrelChannelLayoutItem FirstItems[OSTREL_CHANNEL_LAYOUT_ITEMS];
  OstrelChannelLayoutItem SecondItems[OSTREL_CHANNEL_LAYOUT_ITEMS];
  BYTE Reserved[40];
};

// Output of IOCTL_OSTREL_GET_CHANNEL_LAYOUT: only the first Count entries are valid.
struct OstrelChannelLayout {
  DWORD Count;
  DWORD Reserved;
  OstrelChannelLayoutEntry Entries[OSTREL_MAX_CHANNEL_LAYOUT_ENTRIES];
  BYTE Tail[64];
};

// Input of IOCTL_OSTREL_SET_CHANNEL_CONFIGURATION; the service sets the first four words.
struct OstrelChannelConfiguration {
  DWORD Words[OSTREL_CHANNEL_CONFIGURATION_WORDS];
};

// The first words of the channel configuration the service gives every unit (the others are
// zero). What they select inside the unit is the driver's matter.
inline constexpr DWORD OSTREL_SERVICE_CHANNEL_CONFIGURATION[] = {2, 40, 0, 40};
static_assert(std::size(OSTREL_SERVICE_CHANNEL_CONFIGURATION) <= OSTREL_CHANNEL_CONFIGURATION_WORDS);

// Channel kinds of the naming tables.
inline constexpr DWORD OSTREL_CHANNEL_KIND_ANALOG = 1;
inline constexpr DWORD OSTREL_CHANNEL_KIND_SPDIF = 10;
inline constexpr DWORD OSTREL_CHANNEL_KIND_MIDI = 20;  // sound devices only
inline constexpr DWORD OSTREL_CHANNEL_KIND_VIRTUAL = 40;

// The name of one ASIO channel.
struct OstrelChannelNameEntry {
  DWORD Kind;  // OSTREL_CHANNEL_KIND_* except MIDI
  DWORD Pair;  // channel index / 2
  DWORD Side;  // channel index & 1: 0 left, 1 right
  WCHAR Name[OSTREL_CHANNEL_NAME_CHARS];
  BYTE Zero[2];
};

// Input of IOCTL_OSTREL_SET_CHANNEL_NAMES: the ASIO channel names.
struct OstrelChannelNameTable {
  DWORD InputCount;
  OstrelChannelNameEntry Inputs[OSTREL_MAX_CHANNEL_NAMES];
  DWORD OutputCount;
  OstrelChannelNameEntry Outputs[OSTREL_MAX_CHANNEL_NAMES];
};

// OstrelSoundDeviceEntry::Category.
inline constexpr DWORD OSTREL_SOUND_DEVICE_CATEGORY_OTHER = 0;
inline constexpr DWORD OSTREL_SOUND_DEVICE_CATEGORY_SPDIF_RENDER = 1;  // the S/PDIF render device
inline constexpr DWORD OSTREL_SOUND_DEVICE_CATEGORY_MIDI = 2;

// OstrelSoundDeviceEntry::Attributes and ::Level: analog devices carry these, the others zero.
inline constexpr DWORD OSTREL_SOUND_DEVICE_ANALOG_ATTRIBUTES = 3;
inline constexpr DWORD OSTREL_SOUND_DEVICE_ANALOG_LEVEL = 0xFF800000;

// OstrelSoundDeviceEntry::MidiDirection.
inline constexpr LONG OSTREL_MIDI_DIRECTION_NONE = 0;
inline constexpr LONG OSTREL_MIDI_DIRECTION_RENDER = 1;
inline constexpr LONG OSTREL_MIDI_DIRECTION_CAPTURE = -1;

// One Windows sound device of a unit.
struct OstrelSoundDeviceEntry {
  DWORD Kind;       // OSTREL_CHANNEL_KIND_*
  DWORD PairCount;  // stereo pairs that follow
  DWORD Pairs[OSTREL_MAX_SOUND_DEVICE_PAIRS];  // the first is the pair's index within its kind
  DWORD Category;   // OSTREL_SOUND_DEVICE_CATEGORY_*
  DWORD Attributes;  // OSTREL_SOUND_DEVICE_ANALOG_ATTRIBUTES for analog entries, 0 otherwise
  WCHAR Name[OSTREL_SOUND_DEVICE_NAME_CHARS];
  BYTE Zero[2];
  LONG MidiDirection;  // OSTREL_MIDI_DIRECTION_*
  DWORD Position;      // position of the entry within its table
  DWORD Level;         // OSTREL_SOUND_DEVICE_ANALOG_LEVEL for analog entries, 0 otherwise
  DWORD Reserved;
};

// Input of IOCTL_OSTREL_SET_SOUND_DEVICE_NAMES: the Windows sound devices of a unit.
struct OstrelSoundDeviceNameTable {
  DWORD CaptureCount;
  OstrelSoundDeviceEntry Capture[OSTREL_MAX_SOUND_DEVICES];
  DWORD RenderCount;
  OstrelSoundDeviceEntry Render[OSTREL_MAX_SOUND_DEVICES];
};

// Input of IOCTL_OSTREL_SET_PORT_VALUE and IOCTL_OSTREL_SET_PORT_STATE.
struct OstrelPortCommand {
  DWORD Port;
  DWORD Value;
};

// ---------------------------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------------------------

// The number of valid entries of a counted array from another process: the count, but never more
// than the array holds.
template <typename T, std::size_t N>
constexpr DWORD OstrelValidCount(DWORD count, const T (&)[N]) {
  return count < N ? count : static_cast<DWORD>(N);
}

// Cuts a fixed string field from another process inside its array: the last character becomes
// the terminator, so a field the sender filled to the brim is never read past its end.
template <std::size_t N>
constexpr void OstrelTerminate(WCHAR (&text)[N]) {
  text[N - 1] = 0;
}

// ---------------------------------------------------------------------------------------------
// Layout checks: every record is byte-exact to the wire format.
// ---------------------------------------------------------------------------------------------

static_assert(sizeof(OstrelDriverInfo) == 24);
static_assert(offsetof(OstrelDriverInfo, InterfaceVersionMajor) == 0);
static_assert(offsetof(OstrelDriverInfo, InterfaceVersionMinor) == 4);
static_assert(offsetof(OstrelDriverInfo, DriverVersionMajor) == 8);
static_assert(offsetof(OstrelDriverInfo, DriverVersionMinor) == 12);
static_assert(offsetof(OstrelDriverInfo, DriverVersionPatch) == 16);
static_assert(offsetof(OstrelDriverInfo, Flags) == 20);

static_assert(sizeof(OstrelEventRegistration) == 16);
static_assert(offsetof(OstrelEventRegistration, MessageEvent) == 0);
static_assert(offsetof(OstrelEventRegistration, NotificationEvent) == 8);

static_assert(sizeof(OstrelDeviceKey) == 8);
static_assert(offsetof(OstrelDeviceKey, Key0) == 0);
static_assert(offsetof(OstrelDeviceKey, Key1) == 4);

static_assert(sizeof(OstrelDeviceInfo) == 140);
static_assert(offsetof(OstrelDeviceInfo, Key0) == 0);
static_assert(offsetof(OstrelDeviceInfo, Key1) == 4);
static_assert(offsetof(OstrelDeviceInfo, VendorId) == 8);
static_assert(offsetof(OstrelDeviceInfo, ProductId) == 10);
static_assert(offsetof(OstrelDeviceInfo, SerialNumber) == 12);
static_assert(offsetof(OstrelDeviceInfo, DeviceName) == 52);
static_assert(offsetof(OstrelDeviceInfo, Flags) == 136);

static_assert(sizeof(OstrelDeviceList) == 1124);
static_assert(offsetof(OstrelDeviceList, Count) == 0);
static_assert(offsetof(OstrelDeviceList, Devices) == 4);

static_assert(sizeof(OstrelMessageHeader) == OSTREL_MESSAGE_HEADER_SIZE);
static_assert(offsetof(OstrelMessageHeader, HeaderSize) == 0);
static_assert(offsetof(OstrelMessageHeader, DataLength) == 4);
static_assert(offsetof(OstrelMessageHeader, Type) == 8);
static_assert(offsetof(OstrelMessageHeader, Code) == 12);
static_assert(offsetof(OstrelMessageHeader, TransactionNumber) == 16);
static_assert(offsetof(OstrelMessageHeader, Routing1) == 20);
static_assert(offsetof(OstrelMessageHeader, Routing2) == 24);
static_assert(offsetof(OstrelMessageHeader, Status) == 28);

static_assert(sizeof(OstrelMessage) == 544);
static_assert(sizeof(OstrelMessage) == OSTREL_MESSAGE_SIZE);
static_assert(offsetof(OstrelMessage, Header) == 0);
static_assert(offsetof(OstrelMessage, Data) == 32);

static_assert(sizeof(OstrelBufferSizeRequest) == 12);
static_assert(offsetof(OstrelBufferSizeRequest, BufferSize) == 0);
static_assert(offsetof(OstrelBufferSizeRequest, AsioBufferSize) == 4);
static_assert(offsetof(OstrelBufferSizeRequest, PassBack) == 8);

static_assert(sizeof(OstrelStreamingDeviceSelection) == 12);
static_assert(offsetof(OstrelStreamingDeviceSelection, Key0) == 0);
static_assert(offsetof(OstrelStreamingDeviceSelection, Key1) == 4);
static_assert(offsetof(OstrelStreamingDeviceSelection, AllDevices) == 8);

static_assert(sizeof(OstrelSoundDeviceConfiguration) == 16);
static_assert(offsetof(OstrelSoundDeviceConfiguration, Key0) == 0);
static_assert(offsetof(OstrelSoundDeviceConfiguration, Key1) == 4);
static_assert(offsetof(OstrelSoundDeviceConfiguration, RenderConfiguration) == 8);
static_assert(offsetof(OstrelSoundDeviceConfiguration, CaptureConfiguration) == 12);

static_assert(sizeof(OstrelVolumeNotification) == 16);
static_assert(offsetof(OstrelVolumeNotification, Key0) == 0);
static_assert(offsetof(OstrelVolumeNotification, Key1) == 4);
static_assert(offsetof(OstrelVolumeNotification, NodeKind) == 8);
static_assert(offsetof(OstrelVolumeNotification, NodeIndex) == 12);

static_assert(sizeof(OstrelStreamingStatus) == 36);
static_assert(offsetof(OstrelStreamingStatus, State) == 0);
static_assert(offsetof(OstrelStreamingStatus, Mode) == 4);
static_assert(offsetof(OstrelStreamingStatus, SampleRate) == 8);
static_assert(offsetof(OstrelStreamingStatus, ActivityA) == 12);
static_assert(offsetof(OstrelStreamingStatus, ActivityB) == 16);
static_assert(offsetof(OstrelStreamingStatus, ConfigurationLock) == 20);
static_assert(offsetof(OstrelStreamingStatus, ActivityC) == 24);
static_assert(offsetof(OstrelStreamingStatus, ActivityD) == 28);
static_assert(offsetof(OstrelStreamingStatus, Reserved) == 32);

static_assert(sizeof(OstrelErrorCounters) == 20);
static_assert(offsetof(OstrelErrorCounters, StreamingErrors) == 0);
static_assert(offsetof(OstrelErrorCounters, FifoErrors) == 4);
static_assert(offsetof(OstrelErrorCounters, AsioErrors) == 8);
static_assert(offsetof(OstrelErrorCounters, WdmAudioErrors) == 12);
static_assert(offsetof(OstrelErrorCounters, WdmMidiErrors) == 16);

static_assert(sizeof(OstrelSampleRateInfo) == 56);
static_assert(offsetof(OstrelSampleRateInfo, CurrentRate) == 0);
static_assert(offsetof(OstrelSampleRateInfo, Count) == 4);
static_assert(offsetof(OstrelSampleRateInfo, Rates) == 8);

static_assert(sizeof(OstrelBufferSizeInfo) == 32);
static_assert(offsetof(OstrelBufferSizeInfo, BufferSize) == 0);
static_assert(offsetof(OstrelBufferSizeInfo, AsioBufferSize) == 4);
static_assert(offsetof(OstrelBufferSizeInfo, PassBack) == 8);
static_assert(offsetof(OstrelBufferSizeInfo, LatencyFirstUs) == 12);
static_assert(offsetof(OstrelBufferSizeInfo, LatencySecondUs) == 16);
static_assert(offsetof(OstrelBufferSizeInfo, LatencySecondSamples) == 20);
static_assert(offsetof(OstrelBufferSizeInfo, Reserved) == 24);

static_assert(sizeof(OstrelAsioChannelRef) == 8);
static_assert(offsetof(OstrelAsioChannelRef, Ref0) == 0);
static_assert(offsetof(OstrelAsioChannelRef, Ref1) == 4);

static_assert(sizeof(OstrelAsioChannelList) == 772);
static_assert(offsetof(OstrelAsioChannelList, Count) == 0);
static_assert(offsetof(OstrelAsioChannelList, Channels) == 4);

static_assert(sizeof(OstrelAsioChannelInfo) == 108);
static_assert(offsetof(OstrelAsioChannelInfo, Reserved0) == 0);
static_assert(offsetof(OstrelAsioChannelInfo, Key0) == 8);
static_assert(offsetof(OstrelAsioChannelInfo, Key1) == 12);
static_assert(offsetof(OstrelAsioChannelInfo, Reserved1) == 16);
static_assert(offsetof(OstrelAsioChannelInfo, Name) == 24);

static_assert(sizeof(OstrelPolicyFlags) == 4);
static_assert(offsetof(OstrelPolicyFlags, Flags) == 0);

static_assert(sizeof(OstrelStreamingCommand) == 8);
static_assert(offsetof(OstrelStreamingCommand, Command) == 0);
static_assert(offsetof(OstrelStreamingCommand, Argument) == 4);

static_assert(sizeof(OstrelSpdifStatus) == 16);
static_assert(offsetof(OstrelSpdifStatus, InputIndex) == 0);
static_assert(offsetof(OstrelSpdifStatus, LockState) == 4);
static_assert(offsetof(OstrelSpdifStatus, Format) == 8);
static_assert(offsetof(OstrelSpdifStatus, SampleRate) == 12);

static_assert(sizeof(OstrelSpdifPassThrough) == 12);
static_assert(offsetof(OstrelSpdifPassThrough, Index0) == 0);
static_assert(offsetof(OstrelSpdifPassThrough, Index1) == 4);
static_assert(offsetof(OstrelSpdifPassThrough, Enable) == 8);

static_assert(sizeof(OstrelMixerPinId) == 4);
static_assert(offsetof(OstrelMixerPinId, PinType) == 0);
static_assert(offsetof(OstrelMixerPinId, Channel) == 1);
static_assert(offsetof(OstrelMixerPinId, Opaque) == 2);

static_assert(sizeof(OstrelMixerLevel) == 8);
static_assert(offsetof(OstrelMixerLevel, Pin) == 0);
static_assert(offsetof(OstrelMixerLevel, Level) == 4);
static_assert(offsetof(OstrelMixerLevel, Reserved) == 6);

static_assert(sizeof(OstrelMixerOutputGain) == 8);
static_assert(offsetof(OstrelMixerOutputGain, Output) == 0);
static_assert(offsetof(OstrelMixerOutputGain, Zero) == 4);
static_assert(offsetof(OstrelMixerOutputGain, Mute) == 5);
static_assert(offsetof(OstrelMixerOutputGain, Gain) == 6);

static_assert(sizeof(OstrelMixerCrossPoint) == 12);
static_assert(offsetof(OstrelMixerCrossPoint, Output) == 0);
static_assert(offsetof(OstrelMixerCrossPoint, Input) == 4);
static_assert(offsetof(OstrelMixerCrossPoint, Gain) == 8);
static_assert(offsetof(OstrelMixerCrossPoint, Connected) == 10);
static_assert(offsetof(OstrelMixerCrossPoint, Zero) == 11);

static_assert(sizeof(OstrelWdmVolume) == 136);
static_assert(offsetof(OstrelWdmVolume, NodeKind) == 0);
static_assert(offsetof(OstrelWdmVolume, NodeIndex) == 4);
static_assert(offsetof(OstrelWdmVolume, Levels) == 8);
static_assert(offsetof(OstrelWdmVolume, Mutes) == 72);

static_assert(sizeof(OstrelPluginChannelValue) == 8);
static_assert(offsetof(OstrelPluginChannelValue, Channel) == 0);
static_assert(offsetof(OstrelPluginChannelValue, Value) == 4);

static_assert(sizeof(OstrelPluginParameter) == 520);
static_assert(offsetof(OstrelPluginParameter, Selector) == 0);
static_assert(offsetof(OstrelPluginParameter, ChannelCount) == 4);
static_assert(offsetof(OstrelPluginParameter, MaxDelayMs) == 4);
static_assert(offsetof(OstrelPluginParameter, EntryCount) == 4);
static_assert(offsetof(OstrelPluginParameter, Entries) == 8);

static_assert(sizeof(OstrelChannelLayoutItem) == 8);
static_assert(offsetof(OstrelChannelLayoutItem, Type) == 0);
static_assert(offsetof(OstrelChannelLayoutItem, Reserved) == 4);

static_assert(sizeof(OstrelChannelLayoutEntry) == 296);
static_assert(offsetof(OstrelChannelLayoutEntry, FirstItems) == 0);
static_assert(offsetof(OstrelChannelLayoutEntry, SecondItems) == 128);
static_assert(offsetof(OstrelChannelLayoutEntry, Reserved) == 256);

static_assert(sizeof(OstrelChannelLayout) == 3624);
static_assert(offsetof(OstrelChannelLayout, Count) == 0);
static_assert(offsetof(OstrelChannelLayout, Reserved) == 4);
static_assert(offsetof(OstrelChannelLayout, Entries) == 8);
static_assert(offsetof(OstrelChannelLayout, Tail) == 3560);

static_assert(sizeof(OstrelChannelConfiguration) == 136);
static_assert(offsetof(OstrelChannelConfiguration, Words) == 0);

static_assert(sizeof(OstrelChannelNameEntry) == 96);
static_assert(offsetof(OstrelChannelNameEntry, Kind) == 0);
static_assert(offsetof(OstrelChannelNameEntry, Pair) == 4);
static_assert(offsetof(OstrelChannelNameEntry, Side) == 8);
static_assert(offsetof(OstrelChannelNameEntry, Name) == 12);
static_assert(offsetof(OstrelChannelNameEntry, Zero) == 94);

static_assert(sizeof(OstrelChannelNameTable) == 6152);
static_assert(offsetof(OstrelChannelNameTable, InputCount) == 0);
static_assert(offsetof(OstrelChannelNameTable, Inputs) == 4);
static_assert(offsetof(OstrelChannelNameTable, OutputCount) == 3076);
static_assert(offsetof(OstrelChannelNameTable, Outputs) == 3080);

static_assert(sizeof(OstrelSoundDeviceEntry) == 148);
static_assert(offsetof(OstrelSoundDeviceEntry, Kind) == 0);
static_assert(offsetof(OstrelSoundDeviceEntry, PairCount) == 4);
static_assert(offsetof(OstrelSoundDeviceEntry, Pairs) == 8);
static_assert(offsetof(OstrelSoundDeviceEntry, Category) == 40);
static_assert(offsetof(OstrelSoundDeviceEntry, Attributes) == 44);
static_assert(offsetof(OstrelSoundDeviceEntry, Name) == 48);
static_assert(offsetof(OstrelSoundDeviceEntry, Zero) == 130);
static_assert(offsetof(OstrelSoundDeviceEntry, MidiDirection) == 132);
static_assert(offsetof(OstrelSoundDeviceEntry, Position) == 136);
static_assert(offsetof(OstrelSoundDeviceEntry, Level) == 140);
static_assert(offsetof(OstrelSoundDeviceEntry, Reserved) == 144);

static_assert(sizeof(OstrelSoundDeviceNameTable) == 9480);
static_assert(offsetof(OstrelSoundDeviceNameTable, CaptureCount) == 0);
static_assert(offsetof(OstrelSoundDeviceNameTable, Capture) == 4);
static_assert(offsetof(OstrelSoundDeviceNameTable, RenderCount) == 4740);
static_assert(offsetof(OstrelSoundDeviceNameTable, Render) == 4744);

static_assert(sizeof(OstrelPortCommand) == 8);
static_assert(offsetof(OstrelPortCommand, Port) == 0);
static_assert(offsetof(OstrelPortCommand, Value) == 4);

// Result codes of the driver-interface library and of the Ostrel USB driver.
//
// Every operation of the library, every reply status the service sends and every failure the
// driver reports through an I/O control is one 32-bit value: 0 for success, a code of the form
// 0xE00000nn (customer bit and error severity set, facility 0) from the table below, or a plain
// Win32 error code, which travels in the same variable unchanged. The codes cross process
// boundaries inside message replies and are compared by value on the other side, so the values
// are fixed. The blocks of 16 are sparse: a value inside a block that is not listed is no code.
#pragma once

#include <windows.h>

#define OSTREL_STATUS_SUCCESS 0x00000000u

// General failures.
#define OSTREL_STATUS_FAILED 0xE0000001u
#define OSTREL_STATUS_INTERNAL_ERROR 0xE0000002u
#define OSTREL_STATUS_NO_MEMORY 0xE0000003u
#define OSTREL_STATUS_NO_RESOURCES 0xE0000004u
#define OSTREL_STATUS_TIMEOUT 0xE0000005u
#define OSTREL_STATUS_ABORTED 0xE0000006u
#define OSTREL_STATUS_NO_MORE_ITEMS 0xE0000007u
#define OSTREL_STATUS_NEW_ENUM_EXPECTED 0xE0000008u
#define OSTREL_STATUS_NO_FIRMWARE 0xE0000009u

// Requests the driver or the library cannot carry out.
#define OSTREL_STATUS_NOT_SUPPORTED 0xE0000010u
#define OSTREL_STATUS_NOT_POSSIBLE 0xE0000011u
#define OSTREL_STATUS_NOT_ALLOWED 0xE0000012u
#define OSTREL_STATUS_NOT_OPENED 0xE0000013u
#define OSTREL_STATUS_VERSION_MISMATCH 0xE0000014u
#define OSTREL_STATUS_LENGTH_MISMATCH 0xE0000015u
#define OSTREL_STATUS_MAGIC_MISMATCH 0xE0000016u
#define OSTREL_STATUS_CRC_MISMATCH 0xE0000017u
#define OSTREL_STATUS_NOT_IN_HIGH_SPEED_MODE 0xE0000018u

// Connection and driver state.
#define OSTREL_STATUS_REJECTED 0xE0000020u
#define OSTREL_STATUS_ALREADY_DONE 0xE0000021u
#define OSTREL_STATUS_WRONG_DIRECTION 0xE0000022u
#define OSTREL_STATUS_REGISTRY_ACCESS_FAILED 0xE0000023u
#define OSTREL_STATUS_IN_ERROR_STATE 0xE0000024u
#define OSTREL_STATUS_NO_SERVER 0xE0000025u
#define OSTREL_STATUS_INITIATOR_NOT_FOUND 0xE0000026u
#define OSTREL_STATUS_NO_DEVICES 0xE0000027u
#define OSTREL_STATUS_NO_STREAMING_DEVICE 0xE0000028u

// Invalid arguments.
#define OSTREL_STATUS_INVALID_PARAMETER 0xE0000030u
#define OSTREL_STATUS_INVALID_BUFFER_SIZE 0xE0000031u
#define OSTREL_STATUS_INVALID_SAMPLE_SIZE 0xE0000032u
#define OSTREL_STATUS_INVALID_TYPE 0xE0000033u
#define OSTREL_STATUS_INVALID_SAMPLE_RATE 0xE0000034u
#define OSTREL_STATUS_INVALID_IOCTL 0xE0000035u
#define OSTREL_STATUS_INVALID_INBUFFER_SIZE 0xE0000036u
#define OSTREL_STATUS_INVALID_OUTBUFFER_SIZE 0xE0000037u
#define OSTREL_STATUS_INVALID_LENGTH 0xE0000038u
#define OSTREL_STATUS_INVALID_COMMAND 0xE0000039u
#define OSTREL_STATUS_INVALID_STATE 0xE000003Au

// Objects and units.
#define OSTREL_STATUS_OBJECT_NOT_FOUND 0xE0000040u
#define OSTREL_STATUS_IN_USE 0xE0000041u
#define OSTREL_STATUS_NO_SUCH_IF 0xE0000042u
#define OSTREL_STATUS_NO_SUCH_EP 0xE0000043u
#define OSTREL_STATUS_CHANNEL_CONFIG_CHANGED 0xE0000044u

// Message relay.
#define OSTREL_STATUS_INVALID_MSG_TYPE 0xE0000050u
#define OSTREL_STATUS_UNEXPECTED_MSG_CODE 0xE0000051u
#define OSTREL_STATUS_INVALID_MSG_SIZE 0xE0000052u
#define OSTREL_STATUS_INVALID_HD_SIZE 0xE0000053u

// Unit presence.
#define OSTREL_STATUS_DEVICE_REMOVED 0xE0000060u
#define OSTREL_STATUS_NO_DEVICE 0xE0000061u

// USB transfer set-up inside the driver.
#define OSTREL_STATUS_ALLOC_BUFFER_FAILED 0xE0000070u
#define OSTREL_STATUS_ALLOC_IRPRES_FAILED 0xE0000071u
#define OSTREL_STATUS_SUBMIT_BUFFER_FAILED 0xE0000072u
#define OSTREL_STATUS_START_CHANNEL_FAILED 0xE0000073u
#define OSTREL_STATUS_STREAMS_STARTUP_FAILED 0xE0000074u

// Settings refused by the control panel or the service.
#define OSTREL_STATUS_UNSUPPORTED_SAMPLE_RATE 0xE0000080u
#define OSTREL_STATUS_SOUND_DEVICE_IN_USE 0xE0000090u

// Returned by a service request handler that answers later, or not at all: no reply is sent.
#define OSTREL_STATUS_PENDING 0xE0000100u

// The name of a code exactly as written above ("OSTREL_STATUS_TIMEOUT"), "OSTREL_STATUS_SUCCESS"
// for 0 and "???" for any other value, Win32 error codes included. The text is static.
const char* OstrelStatusName(DWORD code);

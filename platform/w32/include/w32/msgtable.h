// Stand-in extension: a program's message table, the texts that the event-log viewer shows for
// the event ids the program reports.
//
// On Windows the table is a resource of the program file that a source's "EventMessageFile"
// names. Here a program embeds it as one block of data that the event-log reader finds by
// reading the file: a marker, a header, then the entries. In one source file of the program:
//
//   constexpr w32::MessageTableEntry kMessages[] = {
//       {0x60070001, u"%1\r\n"},  // id (with its severity bits) and text with inserts %1..%99
//   };
//   W32_EMBED_MESSAGE_TABLE(kMessages);
//
// Layout, in UTF-16 units in the machine's (little-endian) order:
//   [0, 16)   the marker "<TavornMessages>"
//   [16, 18)  entry count, low unit first
//   [18, 20)  length of the whole block in units
//   [20, 22)  checksum (32-bit FNV-1a over the units of the entries)
//   entries:  id (2 units), text length n (2 units), n units of text (no terminator)
// The checksum tells a table from a chance copy of the marker elsewhere in the file.
#pragma once

#include <w32/wintypes.h>

#include <bit>
#include <cstddef>
#include <cstdint>

namespace w32 {

static_assert(std::endian::native == std::endian::little, "message tables are stored little-endian");

struct MessageTableEntry {
  DWORD id;
  const char16_t* text;
};

inline constexpr char16_t kMessageTableMarker[] = u"<TavornMessages>";
inline constexpr size_t kMessageTableMarkerUnits = 16;
inline constexpr size_t kMessageTableHeaderUnits = 22;

constexpr uint32_t MessageTableChecksum(const char16_t* units, size_t count) {
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < count; ++i) {
    hash ^= units[i];
    hash *= 16777619u;
  }
  return hash;
}

template <size_t N>
constexpr size_t MessageTableUnits(const MessageTableEntry (&entries)[N]) {
  size_t units = kMessageTableHeaderUnits;
  for (const MessageTableEntry& entry : entries) {
    size_t length = 0;
    while (entry.text[length] != 0) ++length;
    units += 4 + length;
  }
  return units;
}

template <size_t Units>
struct MessageTableBlock {
  char16_t units[Units];
};

// Builds the block of the table `Entries` (a constexpr array of MessageTableEntry).
template <const auto& Entries>
consteval auto MakeMessageTable() {
  constexpr size_t kUnits = MessageTableUnits(Entries);
  MessageTableBlock<kUnits> block{};
  for (size_t i = 0; i < kMessageTableMarkerUnits; ++i) block.units[i] = kMessageTableMarker[i];
  const size_t count = sizeof(Entries) / sizeof(Entries[0]);
  block.units[16] = static_cast<char16_t>(count & 0xFFFF);
  block.units[17] = static_cast<char16_t>(count >> 16);
  block.units[18] = static_cast<char16_t>(kUnits & 0xFFFF);
  block.units[19] = static_cast<char16_t>(kUnits >> 16);
  size_t at = kMessageTableHeaderUnits;
  for (const MessageTableEntry& entry : Entries) {
    size_t length = 0;
    while (entry.text[length] != 0) ++length;
    block.units[at++] = static_cast<char16_t>(entry.id & 0xFFFF);
    block.units[at++] = static_cast<char16_t>(entry.id >> 16);
    block.units[at++] = static_cast<char16_t>(length & 0xFFFF);
    block.units[at++] = static_cast<char16_t>(length >> 16);
    for (size_t i = 0; i < length; ++i) block.units[at++] = entry.text[i];
  }
  const uint32_t checksum =
      MessageTableChecksum(block.units + kMessageTableHeaderUnits, kUnits - kMessageTableHeaderUnits);
  block.units[20] = static_cast<char16_t>(checksum & 0xFFFF);
  block.units[21] = static_cast<char16_t>(checksum >> 16);
  return block;
}

}  // namespace w32

// Embeds the table `entries` in the program file. The block is kept even though nothing in the
// program refers to it.
#define W32_EMBED_MESSAGE_TABLE(entries) \
  [[gnu::used]] static constexpr auto w32EmbeddedMessageTable_##entries = ::w32::MakeMessageTable<entries>()

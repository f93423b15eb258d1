// Reading wire records out of a caller's bytes and writing them into an answer. The driver has
// checked the byte count against its table before any of these run; the copies are by value, so
// no record is ever read in place from a possibly misaligned buffer.
#pragma once

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

namespace ostreld {

template <typename T>
T ReadRecord(std::span<const BYTE> input, size_t offset = 0) {
  static_assert(std::is_trivially_copyable_v<T>);
  T record{};
  if (offset < input.size()) std::memcpy(&record, input.data() + offset, std::min(sizeof(T), input.size() - offset));
  return record;
}

// The n-th of the equal-sized entries of an array input.
template <typename T>
T ReadEntry(std::span<const BYTE> input, size_t index) {
  return ReadRecord<T>(input, index * sizeof(T));
}

template <typename T>
size_t EntryCount(std::span<const BYTE> input) {
  return input.size() / sizeof(T);
}

// The bytes of a record, as data of a message.
template <typename T>
std::span<const BYTE> BytesOf(const T& record) {
  static_assert(std::is_trivially_copyable_v<T>);
  return {reinterpret_cast<const BYTE*>(&record), sizeof record};
}

template <typename T>
void AppendRecord(std::vector<BYTE>& output, const T& record) {
  static_assert(std::is_trivially_copyable_v<T>);
  const size_t at = output.size();
  output.resize(at + sizeof(T));
  std::memcpy(output.data() + at, &record, sizeof(T));
}

template <typename T>
void WriteRecord(std::vector<BYTE>& output, const T& record) {
  output.clear();
  AppendRecord(output, record);
}

}  // namespace ostreld

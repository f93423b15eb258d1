// tavorn-reg: reads and changes the registry of the system root from the command line, in the
// manner of the Windows registry console tool. It is a Windows-style program: it works through
// the registry API and converts to UTF-8 only for the console and the export file.
//
//   tavorn-reg query  KEY [/v NAME | /ve] [/s]
//   tavorn-reg add    KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/f]
//   tavorn-reg delete KEY [/v NAME | /ve | /va] [/f]
//   tavorn-reg export KEY FILE [/y]
//
// KEY is ROOT\Path with ROOT one of HKLM, HKCU, HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER. Options
// start with / or - and ignore case. Without /f (or /y) a change that removes or overwrites
// something asks first. Exit code 0 on success, 1 on failure or when the user declines.
#include <windows.h>
#include <w32/utf.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const char kSuccess[] = "The operation completed successfully.\n";

struct KeyName {
  HKEY root = nullptr;
  std::u16string rootName;  // in full
  std::u16string path;      // below the root, without a trailing backslash

  std::u16string Full() const { return path.empty() ? rootName : rootName + u"\\" + path; }
};

struct Options {
  bool hasValue = false;  // /v or /ve
  std::u16string value;   // "" for /ve
  bool allValues = false;  // /va
  bool recurse = false;    // /s
  bool force = false;      // /f or /y
  bool hasType = false;
  std::u16string type;
  bool hasData = false;
  std::u16string data;
};

struct Value {
  std::u16string name;
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

// Console and file output are UTF-8.
void Print(std::u16string_view text) { std::fputs(w32::Utf16ToUtf8(text).c_str(), stdout); }

int Fail(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "ERROR: %s\n", message.c_str());
  return 1;
}

int InvalidSyntax(const char* command) {
  std::fflush(stdout);
  std::fprintf(stderr, "ERROR: Invalid syntax.\nType \"tavorn-reg %s /?\" for usage.\n", command);
  return 1;
}

std::string ErrorText(LSTATUS status) {
  switch (status) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return "The system was unable to find the specified registry key or value.";
    case ERROR_ACCESS_DENIED: return "Access is denied.";
    case ERROR_INVALID_PARAMETER: return "The parameter is incorrect.";
    case ERROR_BAD_PATHNAME: return "The specified path is invalid.";
    case ERROR_KEY_DELETED: return "Illegal operation attempted on a registry key that has been marked for deletion.";
    case ERROR_CALL_NOT_IMPLEMENTED: return "This function is not supported on this system.";
    case ERROR_BUSY: return "The requested resource is in use.";
    default: return "Error " + std::to_string(status) + ".";
  }
}

int RegistryFailure(LSTATUS status) { return Fail(ErrorText(status)); }

bool SameText(std::u16string_view a, std::u16string_view b) {
  return lstrcmpiW(std::u16string(a).c_str(), std::u16string(b).c_str()) == 0;
}

bool ParseKey(std::u16string_view text, KeyName& key) {
  const size_t slash = text.find(u'\\');
  const std::u16string_view root = text.substr(0, slash);
  if (SameText(root, u"HKLM") || SameText(root, u"HKEY_LOCAL_MACHINE")) {
    key.root = HKEY_LOCAL_MACHINE;
    key.rootName = u"HKEY_LOCAL_MACHINE";
  } else if (SameText(root, u"HKCU") || SameText(root, u"HKEY_CURRENT_USER")) {
    key.root = HKEY_CURRENT_USER;
    key.rootName = u"HKEY_CURRENT_USER";
  } else {
    return false;
  }
  key.path = slash == std::u16string_view::npos ? u"" : std::u16string(text.substr(slash + 1));
  while (!key.path.empty() && key.path.back() == u'\\') key.path.pop_back();
  return true;
}

// Parses the options after KEY (and FILE). `allowed` lists the option letters the command takes.
bool ParseOptions(const std::vector<std::u16string>& arguments, size_t first, const std::u16string& allowed,
                  Options& options) {
  auto allows = [&](const char16_t* option) {
    for (size_t start = 0; start < allowed.size();) {
      size_t end = allowed.find(u' ', start);
      if (end == std::u16string::npos) end = allowed.size();
      if (SameText(allowed.substr(start, end - start), option)) return true;
      start = end + 1;
    }
    return false;
  };
  for (size_t i = first; i < arguments.size(); ++i) {
    const std::u16string& argument = arguments[i];
    if (argument.size() < 2 || (argument[0] != u'/' && argument[0] != u'-')) return false;
    const std::u16string option = argument.substr(1);
    if (!allows(option.c_str())) return false;
    const bool takesText = SameText(option, u"v") || SameText(option, u"t") || SameText(option, u"d");
    if (takesText && i + 1 >= arguments.size()) return false;
    if (SameText(option, u"v") || SameText(option, u"ve")) {
      if (options.hasValue || options.allValues) return false;
      options.hasValue = true;
      if (SameText(option, u"v")) options.value = arguments[++i];
    } else if (SameText(option, u"va")) {
      if (options.hasValue || options.allValues) return false;
      options.allValues = true;
    } else if (SameText(option, u"s")) {
      options.recurse = true;
    } else if (SameText(option, u"f") || SameText(option, u"y")) {
      options.force = true;
    } else if (SameText(option, u"t")) {
      if (options.hasType) return false;
      options.hasType = true;
      options.type = arguments[++i];
    } else if (SameText(option, u"d")) {
      if (options.hasData) return false;
      options.hasData = true;
      options.data = arguments[++i];
    }
  }
  return true;
}

// Asks a yes/no question on the console; end of input is a no.
bool Confirm(std::u16string_view question) {
  for (;;) {
    Print(question);
    Print(u" (Yes/No)? ");
    std::fflush(stdout);
    char line[64];
    if (std::fgets(line, sizeof line, stdin) == nullptr) {
      Print(u"\n");
      return false;
    }
    std::string answer(line);
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
    for (char& c : answer) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (answer == "y" || answer == "yes") return true;
    if (answer == "n" || answer == "no") return false;
  }
}

int Declined() {
  std::printf("The operation was cancelled by the user.\n");
  return 1;
}

// Reading keys.

LSTATUS ReadValues(HKEY key, std::vector<Value>& values) {
  DWORD count = 0, maxName = 0, maxData = 0;
  LSTATUS status = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, &maxName,
                                    &maxData, nullptr, nullptr);
  for (DWORD i = 0; status == ERROR_SUCCESS; ++i) {
    Value value;
    std::vector<WCHAR> name(maxName + 1);
    DWORD nameLength = maxName + 1;
    value.data.resize(maxData);
    DWORD size = maxData;
    status = RegEnumValueW(key, i, name.data(), &nameLength, nullptr, &value.type, value.data.data(), &size);
    if (status != ERROR_SUCCESS) break;
    value.name.assign(name.data(), nameLength);
    value.data.resize(size);
    values.push_back(std::move(value));
  }
  return status == ERROR_NO_MORE_ITEMS ? ERROR_SUCCESS : status;
}

LSTATUS ReadSubKeys(HKEY key, std::vector<std::u16string>& names) {
  for (DWORD i = 0;; ++i) {
    WCHAR name[W32_MAX_KEY_NAME + 1];
    DWORD length = W32_MAX_KEY_NAME + 1;
    const LSTATUS status = RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    if (status != ERROR_SUCCESS) return status;
    names.emplace_back(name, length);
  }
}

// One value, with the spelling its name was stored with.
LSTATUS ReadValue(HKEY key, const std::u16string& name, Value& value) {
  std::vector<Value> values;
  const LSTATUS status = ReadValues(key, values);
  if (status != ERROR_SUCCESS) return status;
  for (Value& candidate : values) {
    if (lstrcmpiW(candidate.name.c_str(), name.c_str()) == 0) {
      value = std::move(candidate);
      return ERROR_SUCCESS;
    }
  }
  return ERROR_FILE_NOT_FOUND;
}

// Formatting values for the console.

const char16_t* TypeName(DWORD type) {
  switch (type) {
    case REG_NONE: return u"REG_NONE";
    case REG_SZ: return u"REG_SZ";
    case REG_EXPAND_SZ: return u"REG_EXPAND_SZ";
    case REG_BINARY: return u"REG_BINARY";
    case REG_DWORD: return u"REG_DWORD";
    case REG_DWORD_BIG_ENDIAN: return u"REG_DWORD_BIG_ENDIAN";
    case REG_LINK: return u"REG_LINK";
    case REG_MULTI_SZ: return u"REG_MULTI_SZ";
    case REG_RESOURCE_LIST: return u"REG_RESOURCE_LIST";
    case REG_QWORD: return u"REG_QWORD";
    default: return nullptr;
  }
}

std::u16string TypeText(DWORD type) {
  if (const char16_t* name = TypeName(type)) return name;
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", type);
  return w32::Utf8ToUtf16(text);
}

std::u16string Units(const std::vector<BYTE>& data) {
  std::u16string text(data.size() / sizeof(WCHAR), u'\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  return text;
}

std::u16string Hex(const std::vector<BYTE>& data, const char* format) {
  std::string text;
  for (BYTE byte : data) {
    char pair[8];
    std::snprintf(pair, sizeof pair, format, byte);
    text += pair;
  }
  return w32::Utf8ToUtf16(text);
}

// The data as the console tool shows it: strings as text, numbers in hexadecimal, the strings
// of a REG_MULTI_SZ joined with \0, anything else as hexadecimal bytes.
std::u16string DataText(const Value& value) {
  switch (value.type) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
      std::u16string text = Units(value.data);
      return text.substr(0, text.find(u'\0'));
    }
    case REG_MULTI_SZ: {
      std::u16string text = Units(value.data);
      while (!text.empty() && text.back() == u'\0') text.pop_back();
      std::u16string joined;
      for (char16_t c : text) joined += c == u'\0' ? std::u16string(u"\\0") : std::u16string(1, c);
      return joined;
    }
    case REG_DWORD:
    case REG_QWORD:
      if (value.data.size() == (value.type == REG_DWORD ? 4u : 8u)) {
        unsigned long long number = 0;
        for (size_t i = value.data.size(); i-- > 0;) number = (number << 8) | value.data[i];
        char text[24];
        std::snprintf(text, sizeof text, "0x%llx", number);
        return w32::Utf8ToUtf16(text);
      }
      [[fallthrough]];
    default: return Hex(value.data, "%02X");
  }
}

void PrintValue(const Value& value) {
  Print(u"    " + (value.name.empty() ? std::u16string(u"(Default)") : value.name) + u"    " + TypeText(value.type) +
        u"    " + DataText(value) + u"\n");
}

// query

// Prints `key` and its values (only the selected one when options select one) and, with /s,
// everything below it. Counts the keys that hold the selected value.
LSTATUS QueryTree(HKEY key, const std::u16string& fullName, const Options& options, unsigned& matches) {
  if (options.hasValue) {
    Value value;
    const LSTATUS status = ReadValue(key, options.value, value);
    if (status == ERROR_SUCCESS) {
      ++matches;
      Print(fullName + u"\n");
      PrintValue(value);
      Print(u"\n");
    } else if (status != ERROR_FILE_NOT_FOUND) {
      return status;
    }
  } else {
    std::vector<Value> values;
    const LSTATUS status = ReadValues(key, values);
    if (status != ERROR_SUCCESS) return status;
    Print(fullName + u"\n");
    for (const Value& value : values) PrintValue(value);
    Print(u"\n");
  }
  std::vector<std::u16string> subKeys;
  LSTATUS status = ReadSubKeys(key, subKeys);
  for (size_t i = 0; status == ERROR_SUCCESS && i < subKeys.size(); ++i) {
    HKEY child = nullptr;
    status = RegOpenKeyExW(key, subKeys[i].c_str(), 0, KEY_READ, &child);
    if (status == ERROR_SUCCESS) {
      status = QueryTree(child, fullName + u"\\" + subKeys[i], options, matches);
      RegCloseKey(child);
    }
  }
  return status;
}

int Query(const KeyName& name, const Options& options) {
  HKEY key = nullptr;
  LSTATUS status = RegOpenKeyExW(name.root, name.path.c_str(), 0, KEY_READ, &key);
  if (status != ERROR_SUCCESS) return RegistryFailure(status);
  int result = 0;
  if (options.recurse) {
    unsigned matches = 0;
    Print(u"\n");
    status = QueryTree(key, name.Full(), options, matches);
    if (status != ERROR_SUCCESS) {
      result = RegistryFailure(status);
    } else if (options.hasValue) {
      std::printf("End of search: %u match(es) found.\n", matches);
    }
  } else if (options.hasValue) {
    Value value;
    status = ReadValue(key, options.value, value);
    if (status == ERROR_SUCCESS) {
      Print(u"\n" + name.Full() + u"\n");
      PrintValue(value);
      Print(u"\n");
    } else if (status == ERROR_FILE_NOT_FOUND && options.value.empty()) {
      Print(u"\n" + name.Full() + u"\n    (Default)    REG_SZ    (value not set)\n\n");
    } else {
      result = RegistryFailure(status);
    }
  } else {
    std::vector<Value> values;
    std::vector<std::u16string> subKeys;
    status = ReadValues(key, values);
    if (status == ERROR_SUCCESS) status = ReadSubKeys(key, subKeys);
    if (status != ERROR_SUCCESS) {
      result = RegistryFailure(status);
    } else {
      Print(u"\n" + name.Full() + u"\n");
      for (const Value& value : values) PrintValue(value);
      Print(u"\n");
      for (const std::u16string& subKey : subKeys) Print(name.Full() + u"\\" + subKey + u"\n");
    }
  }
  RegCloseKey(key);
  return result;
}

// add

bool ParseNumber(const std::u16string& text, unsigned long long limit, unsigned long long& number) {
  const std::string digits = w32::Utf16ToUtf8(text);
  if (digits.empty() || digits[0] == '-' || digits[0] == '+' || digits[0] == ' ') return false;
  char* end = nullptr;
  errno = 0;
  number = std::strtoull(digits.c_str(), &end, 0);
  return errno == 0 && *end == 0 && number <= limit;
}

int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// The bytes of DATA for TYPE; false when DATA does not fit the type.
bool DataBytes(DWORD type, const std::u16string& text, std::vector<BYTE>& data) {
  auto appendUnits = [&](std::u16string_view units) {
    for (char16_t c : units) {
      data.push_back(static_cast<BYTE>(c & 0xFF));
      data.push_back(static_cast<BYTE>(c >> 8));
    }
  };
  unsigned long long number = 0;
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ: appendUnits(std::u16string_view(text.c_str(), text.size() + 1)); return true;
    case REG_MULTI_SZ: {
      // Strings separated by \0; each ends with a terminator, the list with one more.
      for (size_t start = 0; start < text.size();) {
        size_t end = text.find(u"\\0", start);
        if (end == std::u16string::npos) end = text.size();
        appendUnits(text.substr(start, end - start));
        appendUnits(std::u16string_view(u"", 1));
        start = end + 2;
      }
      appendUnits(std::u16string_view(u"", 1));
      return true;
    }
    case REG_DWORD:
    case REG_QWORD: {
      const size_t size = type == REG_DWORD ? 4 : 8;
      if (!ParseNumber(text, type == REG_DWORD ? 0xFFFFFFFFull : ~0ull, number)) return false;
      for (size_t i = 0; i < size; ++i) data.push_back(static_cast<BYTE>(number >> (8 * i)));
      return true;
    }
    case REG_BINARY:
    case REG_NONE: {
      if (text.size() % 2 != 0) return false;
      for (size_t i = 0; i < text.size(); i += 2) {
        const int high = HexDigit(text[i]);
        const int low = HexDigit(text[i + 1]);
        if (high < 0 || low < 0) return false;
        data.push_back(static_cast<BYTE>(high * 16 + low));
      }
      return true;
    }
    default: return false;
  }
}

int Add(const KeyName& name, const Options& options) {
  DWORD type = REG_SZ;
  if (options.hasType) {
    const DWORD accepted[] = {REG_SZ, REG_MULTI_SZ, REG_EXPAND_SZ, REG_DWORD, REG_QWORD, REG_BINARY, REG_NONE};
    type = 0xFFFFFFFF;
    for (DWORD candidate : accepted)
      if (SameText(options.type, TypeName(candidate))) type = candidate;
    if (type == 0xFFFFFFFF) return Fail("Invalid value type.");
  }
  std::vector<BYTE> data;
  if (options.hasValue && !DataBytes(type, options.data, data)) {
    std::fflush(stdout);
    std::fprintf(stderr, "ERROR: Invalid syntax.\nSpecify a valid %s value for '/d'.\n",
                 w32::Utf16ToUtf8(TypeName(type)).c_str());
    return 1;
  }
  HKEY key = nullptr;
  LSTATUS status =
      RegCreateKeyExW(name.root, name.path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE, nullptr,
                      &key, nullptr);
  if (status != ERROR_SUCCESS) return RegistryFailure(status);
  if (options.hasValue) {
    DWORD size = 0;
    const bool exists = RegQueryValueExW(key, options.value.c_str(), nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS;
    const std::u16string shown = options.value.empty() ? std::u16string(u"(Default)") : options.value;
    if (exists && !options.force && !Confirm(u"Value " + shown + u" exists, overwrite")) {
      RegCloseKey(key);
      return Declined();
    }
    status = RegSetValueExW(key, options.value.c_str(), 0, type, data.data(), static_cast<DWORD>(data.size()));
  }
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return RegistryFailure(status);
  std::fputs(kSuccess, stdout);
  return 0;
}

// delete

int Delete(const KeyName& name, const Options& options) {
  if (!options.hasValue && !options.allValues) {
    if (name.path.empty()) return Fail("Invalid key name.");
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExW(name.root, name.path.c_str(), 0, KEY_READ, &key);
    if (status != ERROR_SUCCESS) return RegistryFailure(status);
    RegCloseKey(key);
    if (!options.force && !Confirm(u"Permanently delete the registry key " + name.Full())) return Declined();
    status = RegDeleteTreeW(name.root, name.path.c_str());
    if (status != ERROR_SUCCESS) return RegistryFailure(status);
    std::fputs(kSuccess, stdout);
    return 0;
  }
  HKEY key = nullptr;
  LSTATUS status = RegOpenKeyExW(name.root, name.path.c_str(), 0, KEY_READ | KEY_SET_VALUE, &key);
  if (status != ERROR_SUCCESS) return RegistryFailure(status);
  std::vector<std::u16string> names;
  std::u16string question;
  if (options.allValues) {
    std::vector<Value> values;
    status = ReadValues(key, values);
    for (const Value& value : values) names.push_back(value.name);
    question = u"Delete all values under the registry key " + name.Full();
  } else {
    DWORD size = 0;
    status = RegQueryValueExW(key, options.value.c_str(), nullptr, nullptr, nullptr, &size);
    names.push_back(options.value);
    question = u"Delete the registry value " + (options.value.empty() ? std::u16string(u"(Default)") : options.value);
  }
  if (status == ERROR_SUCCESS && !options.force && !Confirm(question)) {
    RegCloseKey(key);
    return Declined();
  }
  for (size_t i = 0; status == ERROR_SUCCESS && i < names.size(); ++i) status = RegDeleteValueW(key, names[i].c_str());
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return RegistryFailure(status);
  std::fputs(kSuccess, stdout);
  return 0;
}

// export

std::u16string Quoted(std::u16string_view text) {
  std::u16string quoted = u"\"";
  for (char16_t c : text) {
    if (c == u'\\' || c == u'"') quoted += u'\\';
    quoted += c;
  }
  return quoted + u"\"";
}

// "name"=hex(N):xx,xx,... wrapped like the registry editor wraps it, at 80 columns.
std::u16string HexLine(const std::u16string& prefix, const std::vector<BYTE>& data) {
  std::u16string line = prefix;
  size_t column = line.size();
  for (size_t i = 0; i < data.size(); ++i) {
    std::u16string pair = Hex({data[i]}, "%02x");
    if (i + 1 < data.size()) pair += u',';
    if (column + pair.size() > 78) {
      line += u"\\\r\n  ";
      column = 2;
    }
    line += pair;
    column += pair.size();
  }
  return line;
}

std::u16string ExportValue(const Value& value) {
  const std::u16string name = value.name.empty() ? std::u16string(u"@") : Quoted(value.name);
  const std::u16string text = Units(value.data);
  const bool plainString = value.type == REG_SZ && value.data.size() % 2 == 0 && !text.empty() &&
                           text.find(u'\0') == text.size() - 1;
  if (plainString) return name + u"=" + Quoted(text.substr(0, text.size() - 1));
  if (value.type == REG_DWORD && value.data.size() == 4) {
    char number[16];
    std::snprintf(number, sizeof number, "dword:%08x",
                  static_cast<unsigned>(value.data[0] | (value.data[1] << 8) | (value.data[2] << 16)) |
                      (static_cast<unsigned>(value.data[3]) << 24));
    return name + u"=" + w32::Utf8ToUtf16(number);
  }
  if (value.type == REG_BINARY) return HexLine(name + u"=hex:", value.data);
  char type[16];
  std::snprintf(type, sizeof type, "=hex(%x):", value.type);
  return HexLine(name + w32::Utf8ToUtf16(type), value.data);
}

LSTATUS ExportTree(HKEY key, const std::u16string& fullName, std::u16string& out) {
  std::vector<Value> values;
  std::vector<std::u16string> subKeys;
  LSTATUS status = ReadValues(key, values);
  if (status == ERROR_SUCCESS) status = ReadSubKeys(key, subKeys);
  if (status != ERROR_SUCCESS) return status;
  out += u"[" + fullName + u"]\r\n";
  for (const Value& value : values) out += ExportValue(value) + u"\r\n";
  out += u"\r\n";
  for (const std::u16string& subKey : subKeys) {
    HKEY child = nullptr;
    status = RegOpenKeyExW(key, subKey.c_str(), 0, KEY_READ, &child);
    if (status == ERROR_SUCCESS) {
      status = ExportTree(child, fullName + u"\\" + subKey, out);
      RegCloseKey(child);
    }
    if (status != ERROR_SUCCESS) return status;
  }
  return ERROR_SUCCESS;
}

int Export(const KeyName& name, const std::u16string& file, const Options& options) {
  HKEY key = nullptr;
  LSTATUS status = RegOpenKeyExW(name.root, name.path.c_str(), 0, KEY_READ, &key);
  if (status != ERROR_SUCCESS) return RegistryFailure(status);
  std::u16string out = u"Windows Registry Editor Version 5.00\r\n\r\n";
  status = ExportTree(key, name.Full(), out);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return RegistryFailure(status);
  const std::string path = w32::Utf16ToUtf8(file);
  if (FILE* existing = std::fopen(path.c_str(), "rb")) {
    std::fclose(existing);
    if (!options.force && !Confirm(u"File " + file + u" already exists. Overwrite")) return Declined();
  }
  FILE* output = std::fopen(path.c_str(), "wb");
  const std::string bytes = w32::Utf16ToUtf8(out);
  const bool written = output != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), output) == bytes.size();
  if (output != nullptr && std::fclose(output) != 0) return Fail("Error writing the file. There may be a disk or file system error.");
  if (!written) return Fail("Error opening the file. There may be a disk or file system error.");
  std::fputs(kSuccess, stdout);
  return 0;
}

void Usage(const char* command) {
  const std::string which = command == nullptr ? "" : command;
  if (which.empty() || which == "query")
    std::printf("tavorn-reg query KEY [/v NAME | /ve] [/s]\n"
                "  Lists the values and subkeys of KEY; /v NAME or /ve (the default value) shows one value,\n"
                "  /s also everything below KEY.\n");
  if (which.empty() || which == "add")
    std::printf("tavorn-reg add KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/f]\n"
                "  Creates KEY and sets a value. TYPE: REG_SZ (default), REG_MULTI_SZ (strings separated by \\0),\n"
                "  REG_EXPAND_SZ, REG_DWORD, REG_QWORD (decimal or 0x hexadecimal), REG_BINARY, REG_NONE\n"
                "  (hexadecimal bytes). /f overwrites without asking.\n");
  if (which.empty() || which == "delete")
    std::printf("tavorn-reg delete KEY [/v NAME | /ve | /va] [/f]\n"
                "  Deletes KEY with everything below it, or one value, the default value or all values.\n"
                "  /f deletes without asking.\n");
  if (which.empty() || which == "export")
    std::printf("tavorn-reg export KEY FILE [/y]\n"
                "  Writes KEY and everything below it to FILE as registry editor text (UTF-8).\n"
                "  /y overwrites FILE without asking.\n");
  if (which.empty())
    std::printf("KEY is ROOT\\Path with ROOT one of HKLM, HKCU, HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER.\n"
                "The registry is the one of the system root (TAVORN_ROOT).\n");
}

bool IsHelp(const std::string& argument) {
  return argument == "/?" || argument == "-?" || argument == "-h" || argument == "--help";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || IsHelp(argv[1])) {
    Usage(nullptr);
    return argc < 2 ? 1 : 0;
  }
  std::string command = argv[1];
  for (char& c : command) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (command != "query" && command != "add" && command != "delete" && command != "export") {
    std::fprintf(stderr, "ERROR: Invalid syntax.\nType \"tavorn-reg /?\" for usage.\n");
    return 1;
  }
  if (argc >= 3 && IsHelp(argv[2])) {
    Usage(command.c_str());
    return 0;
  }
  std::vector<std::u16string> arguments;
  for (int i = 2; i < argc; ++i) arguments.push_back(w32::Utf8ToUtf16(argv[i]));
  if (arguments.empty()) return InvalidSyntax(command.c_str());
  KeyName name;
  if (!ParseKey(arguments[0], name)) {
    std::fprintf(stderr, "ERROR: Invalid key name.\nType \"tavorn-reg %s /?\" for usage.\n", command.c_str());
    return 1;
  }
  Options options;
  if (command == "export") {
    if (arguments.size() < 2 || !ParseOptions(arguments, 2, u"y", options)) return InvalidSyntax("export");
    return Export(name, arguments[1], options);
  }
  const char16_t* allowed = command == "query" ? u"v ve s" : command == "add" ? u"v ve t d f" : u"v ve va f";
  if (!ParseOptions(arguments, 1, allowed, options)) return InvalidSyntax(command.c_str());
  if ((options.hasType || options.hasData) && !options.hasValue) {
    // /t and /d describe a value: without /v they name the default value, as the console tool does.
    options.hasValue = true;
  }
  if (command == "query") return Query(name, options);
  if (command == "add") return Add(name, options);
  return Delete(name, options);
}

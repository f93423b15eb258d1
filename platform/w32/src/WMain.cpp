// The process entry of programs with a wide main: the arguments as UTF-16, then wmain.
#include <w32/crt.h>
#include <w32/utf.h>

#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::vector<std::u16string> arguments;
  arguments.reserve(static_cast<size_t>(argc));
  for (int i = 0; i < argc; ++i) arguments.push_back(w32::Utf8ToUtf16(argv[i]));
  std::vector<WCHAR*> pointers;
  for (std::u16string& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  return wmain(argc, pointers.data());
}

// COM initialisation of a thread: the per-thread count and model (see combaseapi.h).
#include <w32/combaseapi.h>
#include <w32/winerror.h>

namespace {

struct ComApartment {
  int count = 0;
  DWORD model = COINIT_MULTITHREADED;
};

thread_local ComApartment t_apartment;

}  // namespace

HRESULT WINAPI CoInitializeEx(LPVOID reserved, DWORD coInit) {
  if (reserved != nullptr) return E_INVALIDARG;
  const DWORD model = coInit & COINIT_APARTMENTTHREADED;
  if (t_apartment.count > 0) {
    if (t_apartment.model != model) return RPC_E_CHANGED_MODE;
    ++t_apartment.count;
    return S_FALSE;
  }
  t_apartment.count = 1;
  t_apartment.model = model;
  return S_OK;
}

HRESULT WINAPI CoInitialize(LPVOID reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

void WINAPI CoUninitialize() {
  if (t_apartment.count > 0) --t_apartment.count;
}

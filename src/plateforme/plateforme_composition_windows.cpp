// Windows forms of the composition's two system calls: the identifier parse of ole32 and the desktop
// device of dcomp.dll, found at run time so that the program starts where DirectComposition is absent.
#ifdef _WIN32
#include "plateforme/plateforme_windows_util.h"
// windows.h first
#include <objbase.h>

#include <cstring>

#include "plateforme/plateforme_composition.h"

namespace tarv::plateforme::composition {

Guid guid(std::string_view texte) {
  const std::wstring braced = L"{" + detail::widen(std::string(texte)) + L"}";
  CLSID clsid{};
  CLSIDFromString(braced.c_str(), &clsid);
  Guid g;
  g.Data1 = clsid.Data1;
  g.Data2 = clsid.Data2;
  g.Data3 = clsid.Data3;
  for (int i = 0; i < 8; ++i) g.Data4[i] = clsid.Data4[i];
  return g;
}

DeviceMaker system_device_maker() {
  return [](const Guid& iid, void** device) -> HResult {
    *device = nullptr;
    using CreateDeviceFn = HRESULT(WINAPI*)(IUnknown*, const IID&, void**);
    HMODULE dll = LoadLibraryW(L"dcomp.dll");
    if (dll == nullptr) return static_cast<HResult>(0x80004001u);  // E_NOTIMPL
    auto create_device =
        reinterpret_cast<CreateDeviceFn>(reinterpret_cast<void*>(GetProcAddress(dll, "DCompositionCreateDevice3")));
    if (create_device == nullptr) return static_cast<HResult>(0x80004001u);
    IID wanted_iid{iid.Data1, iid.Data2, iid.Data3, {}};
    for (int i = 0; i < 8; ++i) wanted_iid.Data4[i] = iid.Data4[i];
    return create_device(nullptr, wanted_iid, device);
  };
}

}  // namespace tarv::plateforme::composition
#endif

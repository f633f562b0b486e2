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
  const std::wstring entre = L"{" + detail::widen(std::string(texte)) + L"}";
  CLSID clsid{};
  CLSIDFromString(entre.c_str(), &clsid);
  Guid g;
  g.Data1 = clsid.Data1;
  g.Data2 = clsid.Data2;
  g.Data3 = clsid.Data3;
  for (int i = 0; i < 8; ++i) g.Data4[i] = clsid.Data4[i];
  return g;
}

CreateurDevice createur_device_systeme() {
  return [](const Guid& iid, void** device) -> HResult {
    *device = nullptr;
    using Fonction = HRESULT(WINAPI*)(IUnknown*, const IID&, void**);
    HMODULE dll = LoadLibraryW(L"dcomp.dll");
    if (dll == nullptr) return static_cast<HResult>(0x80004001u);  // E_NOTIMPL
    auto fonction =
        reinterpret_cast<Fonction>(reinterpret_cast<void*>(GetProcAddress(dll, "DCompositionCreateDevice3")));
    if (fonction == nullptr) return static_cast<HResult>(0x80004001u);
    IID voulu{iid.Data1, iid.Data2, iid.Data3, {}};
    for (int i = 0; i < 8; ++i) voulu.Data4[i] = iid.Data4[i];
    return fonction(nullptr, voulu, device);
  };
}

}  // namespace tarv::plateforme::composition
#endif

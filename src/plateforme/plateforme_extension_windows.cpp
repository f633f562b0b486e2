// Windows branch of the extension channel's system services: the peer's image path, a program's icon
// drawn into a 32-bit top-down bitmap, and a start with CREATE_NO_WINDOW.
#ifdef _WIN32
#include "plateforme/plateforme_windows_util.h"

#include <cstring>

#include "plateforme/plateforme_extension.h"

namespace tarv::plateforme {

// Asks Win32 for a process's program path, a program's icon as pixels, and a start without a
// console, keeping no state between calls. The icon takes the most steps: it is extracted, drawn
// into a 32-bit bitmap through a memory device context, and its pixels are copied out before the
// bitmap is deleted. Gdi looks up the drawing functions that this needs at run time.
std::optional<std::string> process_image_path(Pid pid) {
  if (pid <= 0) return std::nullopt;
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!h) return std::nullopt;
  std::wstring buf(32768, L'\0');
  // Goes in as the buffer's capacity and comes back as the path's length without the terminator,
  // hence the resize below.
  DWORD n = static_cast<DWORD>(buf.size());
  const BOOL ok = QueryFullProcessImageNameW(h, 0, buf.data(), &n);
  CloseHandle(h);
  if (!ok || n == 0) return std::nullopt;
  buf.resize(n);
  return detail::narrow(buf);
}

namespace {
// gdi32 is bound at the moment of use: the layer links no GDI otherwise.
struct Gdi {
  using CreateCompatibleDCFn = HDC(WINAPI*)(HDC);
  using CreateDIBSectionFn = HBITMAP(WINAPI*)(HDC, const BITMAPINFO*, UINT, void**, HANDLE, DWORD);
  using SelectObjectFn = HGDIOBJ(WINAPI*)(HDC, HGDIOBJ);
  using DeleteObjectFn = BOOL(WINAPI*)(HGDIOBJ);
  using DeleteDCFn = BOOL(WINAPI*)(HDC);
  using FlushFn = BOOL(WINAPI*)();
  CreateCompatibleDCFn create_dc = nullptr;
  CreateDIBSectionFn create_dib = nullptr;
  SelectObjectFn select = nullptr;
  DeleteObjectFn delete_object = nullptr;
  DeleteDCFn delete_dc = nullptr;
  FlushFn flush = nullptr;
  bool load() {
    HMODULE m = LoadLibraryW(L"gdi32.dll");
    if (!m) return false;
    auto get = [m](const char* name) { return reinterpret_cast<void*>(GetProcAddress(m, name)); };
    create_dc = reinterpret_cast<CreateCompatibleDCFn>(get("CreateCompatibleDC"));
    create_dib = reinterpret_cast<CreateDIBSectionFn>(get("CreateDIBSection"));
    select = reinterpret_cast<SelectObjectFn>(get("SelectObject"));
    delete_object = reinterpret_cast<DeleteObjectFn>(get("DeleteObject"));
    delete_dc = reinterpret_cast<DeleteDCFn>(get("DeleteDC"));
    flush = reinterpret_cast<FlushFn>(get("GdiFlush"));
    // GdiFlush is not required, so the caller tests that pointer before using it.
    return create_dc && create_dib && select && delete_object && delete_dc;
  }
};
}  // namespace

std::optional<std::string> exe_icon_bgra(const std::string& exe, int size) {
  // The cap bounds the result at 1024 * 1024 * 4 bytes, or 4 MiB; the default 48 gives 9216.
  if (size <= 0 || size > 1024) return std::nullopt;
  const std::wstring wexe = detail::widen(exe);
  const DWORD attrs = GetFileAttributesW(wexe.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY)) return std::nullopt;
  Gdi gdi;
  if (!gdi.load()) return std::nullopt;
  HICON icon = nullptr;
  UINT icon_id = 0;
  // The call returns a count, or 0xFFFFFFFF when the file is not found, so a plain non-zero test
  // would accept a failure.
  if (PrivateExtractIconsW(wexe.c_str(), 0, size, size, &icon, &icon_id, 1, 0) != 1 || !icon) return std::nullopt;

  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = size;
  info.bmiHeader.biHeight = -size;  // top-down rows
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  HDC dc = gdi.create_dc(nullptr);
  void* bits = nullptr;
  // `bits` points into memory owned by the bitmap and is valid only until delete_object.
  HBITMAP bitmap = dc ? gdi.create_dib(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0) : nullptr;
  std::optional<std::string> out;
  if (bitmap && bits) {
    HGDIOBJ old = gdi.select(dc, bitmap);
    DrawIconEx(dc, 0, 0, icon, size, size, 0, nullptr, DI_NORMAL);
    // A bitmap still selected into a device context cannot be deleted, so the earlier one is put
    // back first.
    gdi.select(dc, old);
    if (gdi.flush) gdi.flush();  // batched drawing reaches the bits before they are read
    out.emplace(static_cast<size_t>(size) * static_cast<size_t>(size) * 4, '\0');
    std::memcpy(out->data(), bits, out->size());
  }
  // Released in this order however the drawing went.
  if (bitmap) gdi.delete_object(bitmap);
  if (dc) gdi.delete_dc(dc);
  DestroyIcon(icon);
  return out;
}

OsResult start_without_window(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return {false, "nothing to start"};
  const auto created = detail::create_process(argv, CREATE_NO_WINDOW);
  if (!created.started()) return {false, created.error_text()};
  // Closing these handles does not stop the program; it only gives up this process's hold on it.
  CloseHandle(created.pi.hThread);
  CloseHandle(created.pi.hProcess);
  return {};
}

}  // namespace tarv::plateforme
#endif

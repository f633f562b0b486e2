// Holds the wine session's desktop for the whole run. Wine starts the desktop's process (explorer.exe) for the
// first program that needs a window, handing it that program's standard error, and closes it once no program
// uses the desktop; the next window test then starts a new one on its own output pipe, which CTest waits on
// until the desktop closes again (while other wine tests run, past the test's time-out). Started by the
// session's fixture with its output thrown away, this program is the desktop's first user and stays one until
// the session's wineserver is stopped. It writes the file named by its argument once the desktop is up.
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
  if (!GetDesktopWindow()) return 2;
  if (argc > 1) {
    HANDLE f = CreateFileW(argv[1], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return 3;
    CloseHandle(f);
  }
  Sleep(INFINITE);
  return 0;
}

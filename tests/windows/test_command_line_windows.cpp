// The Win32 command line every start of the platform layer builds: each argument must come back unchanged
// through the system's own parser (CommandLineToArgvW), whatever its spaces, quotes and backslashes, and a
// start through it must reach the program.
#include "plateforme/plateforme_windows_util.h"
// windows.h first
#include <gtest/gtest.h>
#include <shellapi.h>

#include <string>
#include <vector>

namespace {
using tarv::plateforme::detail::command_line;
using tarv::plateforme::detail::create_process;
using tarv::plateforme::detail::narrow;

// What the system's parser reads from `line`, as UTF-8; a first token is put before it, since the parser
// reads a program's name by rules of its own.
std::vector<std::string> read_back(const std::wstring& line) {
  const std::wstring full = L"program " + line;
  int n = 0;
  wchar_t** argv = CommandLineToArgvW(full.c_str(), &n);
  std::vector<std::string> out;
  if (!argv) return out;
  for (int i = 1; i < n; ++i) out.push_back(narrow(argv[i]));
  LocalFree(argv);
  return out;
}

TEST(WindowsCommandLine, QuotesOnlyWhatTheParserWouldSplitAndReadsBackEveryArgument) {
  struct Case {
    std::vector<std::string> argv;
    std::wstring line;
  };
  const std::vector<Case> cases = {
      {{"plain"}, L"plain"},
      {{""}, L"\"\""},
      {{"two words"}, L"\"two words\""},
      {{"tab\there"}, L"\"tab\there\""},
      {{"line\nbreak"}, L"\"line\nbreak\""},
      {{"say \"hi\""}, L"\"say \\\"hi\\\"\""},
      // Backslashes are literal unless a quote follows them.
      {{"C:\\dir\\"}, L"C:\\dir\\"},
      {{"C:\\my dir\\"}, L"\"C:\\my dir\\\\\""},
      {{"a\\\"b"}, L"\"a\\\\\\\"b\""},
      {{"a\\\\b c"}, L"\"a\\\\b c\""},
      {{"caf\xc3\xa9 \xc3\xbc"}, L"\"caf\u00e9 \u00fc\""},
      {{"x", "", "y z", "--opt=\"v\""}, L"x \"\" \"y z\" \"--opt=\\\"v\\\"\""},
  };
  for (const auto& c : cases) {
    const std::wstring line = command_line(c.argv);
    EXPECT_EQ(line, c.line) << narrow(c.line);
    EXPECT_EQ(read_back(line), c.argv) << narrow(line);
  }
}

TEST(WindowsCommandLine, CreateProcessStartsTheProgramOrAnswersTheSystemsError) {
  // The system's shell, found by name, ends with the status it is given.
  auto created = create_process({"cmd.exe", "/c", "exit 3"}, CREATE_NO_WINDOW);
  ASSERT_TRUE(created.started()) << created.error_text();
  ASSERT_EQ(WaitForSingleObject(created.pi.hProcess, 60000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(created.pi.hProcess, &code));
  EXPECT_EQ(code, 3u);
  CloseHandle(created.pi.hThread);
  CloseHandle(created.pi.hProcess);

  // An image named outright is not searched for: a missing one is the system's "file not found".
  auto missing = create_process({"no-such-program.exe"}, CREATE_NO_WINDOW, "C:\\no\\such\\program.exe");
  EXPECT_FALSE(missing.started());
  EXPECT_TRUE(missing.error == ERROR_FILE_NOT_FOUND || missing.error == ERROR_PATH_NOT_FOUND) << missing.error;
  EXPECT_EQ(missing.error_text().rfind("CreateProcessW failed with error ", 0), 0u);
}

}  // namespace

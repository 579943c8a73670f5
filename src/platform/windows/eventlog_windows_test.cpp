// The Application log's side of the service: the message table compiled into this executable
// (as into the program) and the event source's registry key. Wine keeps no real event log, so
// what is written there is checked by its result only.
#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/eventlog.h"
#include "platform/windows/win_util.h"

namespace vorna::platform {
namespace {

using windows::fromWide;
using windows::toWide;

const wchar_t kApplicationLog[] = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";

// The text the event viewer shows for message `id` of this executable with the inserts; an
// error text when the table has no such message.
std::string formatMessage(DWORD id, const std::vector<std::wstring>& inserts) {
  std::vector<DWORD_PTR> args;
  for (const auto& s : inserts) args.push_back(reinterpret_cast<DWORD_PTR>(s.c_str()));
  wchar_t* buf = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_ARGUMENT_ARRAY,
      ::GetModuleHandleW(nullptr), id, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
      reinterpret_cast<wchar_t*>(&buf), 0,
      reinterpret_cast<va_list*>(args.empty() ? nullptr : args.data()));
  if (n == 0)
    return "no message " + std::to_string(id) + ": " + windows::errorText(::GetLastError());
  std::string text = fromWide(std::wstring_view(buf, n));
  ::LocalFree(buf);
  return text;
}

TEST(EventLogWindows, MessageTableHoldsEveryEvent) {
  struct Case {
    std::uint32_t id;
    std::vector<std::wstring> inserts;
    std::string want;
  } cases[] = {
      {kEventServiceStarted, {}, "Service started.\r\n"},
      {kEventServiceStopped, {L"3"}, "Service stopped (exit code 3).\r\n"},
      {kEventServiceFailed,
       {L"server: connection refused \u00fcber"},
       "Service failed: server: connection refused \xc3\xbc"
       "ber\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatMessage(c.id, c.inserts), c.want) << c.id;
}

struct Value {
  DWORD type = 0;
  std::vector<BYTE> data;
};

// A value of the source's key, or nullopt when the key or the value is missing.
std::optional<Value> readValue(const std::wstring& source, const wchar_t* name) {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, (kApplicationLog + source).c_str(), 0, KEY_READ, &key) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  Value v;
  DWORD size = 0;
  LSTATUS rc = ::RegQueryValueExW(key, name, nullptr, &v.type, nullptr, &size);
  if (rc == ERROR_SUCCESS) {
    v.data.resize(size);
    rc = ::RegQueryValueExW(key, name, nullptr, &v.type, v.data.data(), &size);
  }
  ::RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return std::nullopt;
  return v;
}

TEST(EventLogWindows, RegisterAndRemoveTheSource) {
  const std::string source = "vorna-eventlog-test-" + std::to_string(::GetCurrentProcessId());
  const std::string exe = "C:\\Program Files\\vorna\\vorna \xc3\xbc.exe";
  struct Cleanup {
    std::string source;
    ~Cleanup() { (void)removeEventSource(source); }
  } cleanup{source};

  ASSERT_FALSE(registerEventSource(source, exe));
  const auto file = readValue(toWide(source), L"EventMessageFile");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->type, static_cast<DWORD>(REG_EXPAND_SZ));
  const std::wstring wantFile = toWide(exe);
  ASSERT_EQ(file->data.size(), (wantFile.size() + 1) * sizeof(wchar_t));
  EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(file->data.data())), wantFile);
  const auto types = readValue(toWide(source), L"TypesSupported");
  ASSERT_TRUE(types);
  EXPECT_EQ(types->type, static_cast<DWORD>(REG_DWORD));
  ASSERT_EQ(types->data.size(), sizeof(DWORD));
  EXPECT_EQ(*reinterpret_cast<const DWORD*>(types->data.data()), 7u);

  // Registering again replaces the values.
  ASSERT_FALSE(registerEventSource(source, "C:\\other.exe"));
  EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(
                readValue(toWide(source), L"EventMessageFile")->data.data())),
            L"C:\\other.exe");

  // Writing through the source succeeds (Wine keeps no log to read it back from).
  EXPECT_FALSE(writeEvent(source, EventType::Error, kEventServiceFailed, {"x"}));

  ASSERT_FALSE(removeEventSource(source));
  EXPECT_FALSE(readValue(toWide(source), L"TypesSupported"));
  EXPECT_FALSE(removeEventSource(source));  // gone already

  for (const std::string& bad :
       std::vector<std::string>{"", "a\\b", "a/b", std::string(257, 'x')}) {
    const auto err = registerEventSource(bad, exe);
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err->message(), "event log: invalid source name");
    EXPECT_TRUE(removeEventSource(bad));
    EXPECT_TRUE(writeEvent(bad, EventType::Information, kEventServiceStarted, {}));
  }
}

}  // namespace
}  // namespace vorna::platform

// The Windows half of the platform layer: paths, program lookup, owner-only files and the trust
// check, bounded reads, the environment and the facts about the user and the host. Under Wine the
// access lists the agent sets are accepted but what it reads back is made from file modes, so the
// owner-only protection is checked on the list the agent builds.
// clang-format off
#include <windows.h>  // first: the headers below need its types
// clang-format on
#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <filesystem>

#include "platform/fs.h"
#include "platform/host.h"
#include "platform/platform.h"
#include "platform/windows/security.h"
#include "platform/windows/win_util.h"
#include "support/files.h"
#include "support/temp_env.h"

namespace vorna::platform {
namespace {

TEST(WindowsPaths, CleanJoinAndSplit) {
  struct Case {
    std::string in, want;
  } clean[] = {
      {"", "."},
      {"C:\\", "C:\\"},
      {"C:/a//b/", "C:\\a\\b"},
      {"C:\\a\\.\\b\\..\\c", "C:\\a\\c"},
      {"C:\\..\\x", "C:\\x"},
      {"C:", "C:."},
      {"C:a\\..\\..", "C:.."},
      {"..\\x", "..\\x"},
      {"\\\\server\\share\\a\\..\\b", "\\\\server\\share\\b"},
      {"\\\\server\\share", "\\\\server\\share"},
  };
  for (const auto& c : clean) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(joinPath("C:\\ProgramData", "vorna"), "C:\\ProgramData\\vorna");
  EXPECT_EQ(joinPath("C:", "x"), "C:x");
  EXPECT_EQ(joinPath("d", "../agent.json"), "agent.json");
  EXPECT_EQ(joinPath("", "a/b"), "a\\b");
  for (auto [in, want] : {std::pair{"C:\\vorna\\agent.json", "C:\\vorna"},
                          std::pair{"C:\\agent.json", "C:\\"}, std::pair{"agent.json", "."},
                          std::pair{"rel/agent.json", "rel"}, std::pair{"C:agent.json", "C:."}}) {
    EXPECT_EQ(dirName(in), want) << in;
  }
  for (auto [p, absolute, directory] :
       {std::tuple{"C:\\x", true, true}, std::tuple{"C:/x", true, true},
        std::tuple{"\\\\server\\share\\x", true, true}, std::tuple{"C:x", false, true},
        std::tuple{"\\x", false, true}, std::tuple{"x.exe", false, false},
        std::tuple{".\\x", false, true}}) {
    EXPECT_EQ(isAbsolutePath(p), absolute) << p;
    EXPECT_EQ(hasDirectoryPart(p), directory) << p;
  }
}

TEST(WindowsLookPath, TriesTheExecutableExtensionsAndNeverTheCurrentDirectory) {
  testing::TempDir tmp;
  testing::ScopedEnv env;
  std::filesystem::create_directories(tmp / "bin");
  for (std::string p : {tmp / "bin/tool.exe", tmp / "bin/script.cmd", tmp / "bin/data.txt",
                        tmp / "here-only.exe"}) {
    testing::writeText(p, "");
  }
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(tmp.path());
  env.set("PATH", ";.;" + (tmp / "bin")).unset("PATHEXT");
  EXPECT_EQ(lookPath("tool").value_or(""), tmp / "bin/tool.exe");
  EXPECT_EQ(lookPath("tool.exe").value_or(""), tmp / "bin/tool.exe");
  EXPECT_EQ(lookPath("script").value_or(""), tmp / "bin/script.cmd");
  EXPECT_FALSE(lookPath("data"));
  EXPECT_FALSE(lookPath("here-only"));
  EXPECT_EQ(lookPath(".\\here-only").value_or(""), ".\\here-only.exe");
  env.set("PATHEXT", ".TXT");
  EXPECT_EQ(lookPath("data").value_or(""), tmp / "bin/data.txt");
  std::filesystem::current_path(cwd);
  EXPECT_EQ(resolveProgram("sub\\x", tmp.path()).error().message(),
            "exec: " + (tmp / "sub/x") + ": not an executable file");
}

// The list that owner-only files and directories get: protected from inheritance, one entry,
// full access for the user running the agent, passed on to what a directory holds.
TEST(WindowsOwnerOnly, AccessListHasTheOwnerAlone) {
  for (bool directory : {false, true}) {
    windows::OwnerOnly security({.directory = directory});
    ASSERT_NE(security.attributes(), nullptr);
    auto* sd = static_cast<PSECURITY_DESCRIPTOR>(security.attributes()->lpSecurityDescriptor);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(::GetSecurityDescriptorControl(sd, &control, &revision));
    EXPECT_NE(control & SE_DACL_PROTECTED, 0);
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
    ASSERT_TRUE(present);
    ASSERT_NE(dacl, nullptr);
    ASSERT_EQ(dacl->AceCount, 1);
    void* raw = nullptr;
    ASSERT_TRUE(::GetAce(dacl, 0, &raw));
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
    EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(ace->Mask, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS));
    EXPECT_EQ(ace->Header.AceFlags, directory ? (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) : 0);
    EXPECT_TRUE(
        ::EqualSid(&ace->SidStart, const_cast<unsigned char*>(windows::currentUserSid().data())));
  }
}

// A file made with the access list in text form, for the trust check.
void writeWithAccess(const std::string& path, const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(
      ::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  HANDLE h = ::CreateFileW(windows::toWide(path).c_str(), GENERIC_WRITE, 0, &sa, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  ::LocalFree(sd);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ::CloseHandle(h);
}

TEST(WindowsFiles, OwnerOnlyWritesAndTheTrustCheck) {
  testing::TempDir tmp;
  const std::string dir = tmp / "state/deep";
  ASSERT_FALSE(mkdirAll(dir));
  const std::string file = joinPath(dir, "agent.json");
  ASSERT_FALSE(writeFileAtomic(file, "first"));
  ASSERT_FALSE(writeFileAtomic(file, std::string(100000, 'x') + "\r\n"));
  EXPECT_EQ(readFile(file, 1 << 20).value_or(""), std::string(100000, 'x') + "\r\n");
  EXPECT_EQ(readOwnFile(file, 1 << 20).value_or(""), std::string(100000, 'x') + "\r\n");
  EXPECT_TRUE(isOwnerOnly(file));
  EXPECT_TRUE(isOwnerOnly(dir));
  EXPECT_FALSE(checkTrusted(file));
  EXPECT_FALSE(checkTrusted(dir));
  auto names = listDir(dir);
  ASSERT_TRUE(names);
  ASSERT_EQ(names->size(), 1u);  // no temporary left behind
  EXPECT_EQ((*names)[0].name, "agent.json");

  const std::string open = tmp / "open.json";
  writeWithAccess(open, L"D:P(A;;FA;;;WD)");
  EXPECT_FALSE(isOwnerOnly(open));
  EXPECT_TRUE(isNotFound(*checkTrusted(tmp / "missing")));
}

// Who else may change a file, read from its access list (built here from its text form, since
// Wine reads lists back from file modes).
TEST(WindowsTrust, OtherWritersInTheAccessList) {
  struct Case {
    const wchar_t* sddl;
    std::optional<std::string> want;
  } cases[] = {
      {L"D:P(A;;FA;;;WD)", "Everyone"},
      {L"D:P(A;;FR;;;WD)(A;;FA;;;SY)(A;;FA;;;BA)", std::nullopt},
      {L"D:P(A;;0x2;;;BU)", "BUILTIN\\Users"},           // add a file: write data
      {L"D:(A;OICIIO;FA;;;WD)", std::nullopt},           // passed on only, not its own
      {L"D:P(D;;FA;;;WD)(A;;FRFX;;;WD)", std::nullopt},  // denied and read-only entries
  };
  for (const auto& c : cases) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(c.sddl, SDDL_REVISION_1, &sd,
                                                                       nullptr));
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
    auto got = windows::otherWriter(dacl);
    ::LocalFree(sd);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << windows::fromWide(c.sddl);
    if (got && c.want) {
      EXPECT_EQ(*got, *c.want) << windows::fromWide(c.sddl);
    }
  }
  EXPECT_EQ(windows::otherWriter(nullptr), "Everyone");
}

TEST(WindowsFiles, ReadsRefuseWhatIsNotASmallRegularFile) {
  testing::TempDir tmp;
  testing::writeText(tmp / "big", std::string(101, 'b'));
  struct Case {
    std::string path, want;
  } cases[] = {
      {tmp.path(), tmp.path() + ": not a regular file"},
      {"NUL", "NUL: not a regular file"},
      {tmp / "big", tmp / "big" + ": larger than 100 bytes"},
  };
  for (const auto& c : cases) {
    auto got = readFile(c.path, 100);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().message(), "read " + c.want);
  }
  auto missing = readFile(tmp / "missing", 100);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isNotFound(missing.error())) << missing.error().message();
  EXPECT_TRUE(readFile(tmp / "big", 101));
}

TEST(WindowsFacts, UserHostAndEnvironment) {
  EXPECT_EQ(hostOS(), "windows");
  EXPECT_EQ(hostArch(), "amd64");
  EXPECT_GE(usableCpus(), 1);
  EXPECT_TRUE(userTag().starts_with("S-1-")) << userTag();
  auto user = userName();
  ASSERT_TRUE(user);
  EXPECT_NE(user->find('\\'), std::string::npos) << *user;  // DOMAIN\name
  EXPECT_TRUE(executablePath().value_or("").ends_with(".exe"));
  EXPECT_FALSE(isWindowsService());
  EXPECT_EQ(systemConfigRoot(), "C:\\ProgramData");

  testing::ScopedEnv env;
  env.set("VORNA_Test_Name", "é value");
  EXPECT_EQ(getEnv("vorna_test_name"), "é value");  // names ignore case here
  env.set("VORNA_TEST_NAME", "");
  EXPECT_TRUE(hasEnv("VORNA_TEST_NAME"));
  env.unset("VORNA_TEST_NAME");
  EXPECT_FALSE(hasEnv("vorna_test_name"));
}

}  // namespace
}  // namespace vorna::platform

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

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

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

// The list that owner-only files and directories get, read back entry by entry: protected from
// inheritance; full access for the user running the agent, the system account and the
// Administrators, in that order; passed on to what a directory holds.
// An elevated process leaves its user out: the service that later reads the files as the system
// account would take an entry for the installing administrator by name for another user's.
TEST(WindowsOwnerOnly, AccountsListedWithAndWithoutElevation) {
  using List = std::vector<const std::vector<unsigned char>*>;
  EXPECT_EQ(
      windows::ownerOnlyAccounts(false),
      (List{&windows::currentUserSid(), &windows::systemSid(), &windows::administratorsSid()}));
  EXPECT_EQ(windows::ownerOnlyAccounts(true),
            (List{&windows::systemSid(), &windows::administratorsSid()}));
}

TEST(WindowsOwnerOnly, AccessListNamesTheUserTheSystemAndTheAdministrators) {
  std::vector<const std::vector<unsigned char>*> want;
  for (const auto* sid : windows::ownerOnlyAccounts(windows::elevated())) {
    const bool listed =
        std::any_of(want.begin(), want.end(), [&](const auto* w) { return *w == *sid; });
    if (!listed) want.push_back(sid);
  }
  for (bool directory : {false, true}) {
    SCOPED_TRACE(directory ? "directory" : "file");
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
    ASSERT_EQ(dacl->AceCount, want.size());
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      void* raw = nullptr;
      ASSERT_TRUE(::GetAce(dacl, i, &raw));
      auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
      EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
      EXPECT_EQ(ace->Mask, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS));
      EXPECT_EQ(ace->Header.AceFlags, directory ? (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) : 0);
      EXPECT_TRUE(::EqualSid(&ace->SidStart, const_cast<unsigned char*>(want[i]->data())))
          << "entry " << i << ": " << windows::sidName(&ace->SidStart);
    }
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

// The log is written only in a directory no one else may change, and only to a file of its own
// with one name; `logs` reads it meanwhile. (Wine keeps no share modes on directories, so the
// hold on the directory is not seen here.)
TEST(WindowsLog, OpensOnlyItsOwnFileInADirectoryItHolds) {
  testing::TempDir tmp;
  const std::string me =
      windows::sidName(const_cast<unsigned char*>(windows::currentUserSid().data()));
  const std::string open = tmp / "open";
  ASSERT_FALSE(mkdirAll(open));
  {
    // Set after the directory is made: Wine keeps no list passed to CreateDirectoryW.
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
        L"D:P(A;OICI;FA;;;WD)", SDDL_REVISION_1, &sd, nullptr));
    const bool set =
        ::SetFileSecurityW(windows::toWide(open).c_str(), DACL_SECURITY_INFORMATION, sd);
    ::LocalFree(sd);
    ASSERT_TRUE(set);
  }
  EXPECT_TRUE(checkTrusted(open));
  const std::string dir = tmp / "data";
  ASSERT_FALSE(mkdirAll(dir));
  ASSERT_FALSE(writeFileAtomic(joinPath(dir, "mine"), "kept"));
  ASSERT_TRUE(::CreateHardLinkW(windows::toWide(joinPath(dir, "linked.log")).c_str(),
                                windows::toWide(joinPath(dir, "mine")).c_str(), nullptr));
  const std::string fix = "; fix: remove it, or choose another log file";
  struct Case {
    std::string path, want;
  } cases[] = {
      {joinPath(open, "service.log"), open +
                                          ": writable by other users (Everyone); fix: icacls \"" +
                                          open + "\" /inheritance:r /grant:r \"" + me + ":F\""},
      {joinPath(dir, "linked.log"),
       joinPath(dir, "linked.log") + ": has other names (hard links)" + fix},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = LogAppender::open(c.path);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_TRUE(base::is(got.error(), errUntrusted()));
  }
  EXPECT_EQ(readFile(joinPath(dir, "mine"), 100).value_or(""), "kept");
  EXPECT_FALSE(exists(joinPath(open, "service.log")));

  const std::string path = joinPath(dir, "service.log");
  {
    auto log = LogAppender::open(path);
    ASSERT_TRUE(log) << log.error().message();
    EXPECT_EQ(log->append("one\n").value_or(0), 4u);
    EXPECT_TRUE(isOwnerOnly(path));
    EXPECT_EQ(readFile(path, 100).value_or(""), "one\n");
    ASSERT_FALSE(log->rotate(".1"));
    EXPECT_EQ(log->append("two\n").value_or(0), 4u);
    EXPECT_EQ(readFile(path + ".1", 100).value_or(""), "one\n");
    EXPECT_EQ(readFile(path, 100).value_or(""), "two\n");
    EXPECT_TRUE(isOwnerOnly(path));
  }
  // Opened again, the log goes on where it was.
  auto again = LogAppender::open(path);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->append("three\n").value_or(0), 10u);
}

// What a whole-path check passes stays the file that was checked until the caller lets go: no
// one can write, delete or rename over it, while a program can still be started from it.
TEST(WindowsFiles, TrustedPathHoldsTheCheckedFile) {
  testing::TempDir tmp;
  const std::string base = tmp / "w";
  ASSERT_FALSE(mkdirAll(joinPath(base, "bin")));
  const std::string file = joinPath(base, "bin\\fix.cmd");
  ASSERT_FALSE(writeFileAtomic(file, "@echo ran\r\n"));
  ASSERT_FALSE(writeFileAtomic(tmp / "other.cmd", "@echo other\r\n"));
  auto got = checkTrustedPath(base, "./bin/fix.cmd");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->path, file);
  ASSERT_TRUE(got->hold);
  const std::wstring wide = windows::toWide(file);
  HANDLE writer = ::CreateFileW(wide.c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
  if (writer != INVALID_HANDLE_VALUE) ::CloseHandle(writer);
  EXPECT_FALSE(::MoveFileExW(windows::toWide(tmp / "other.cmd").c_str(), wide.c_str(),
                             MOVEFILE_REPLACE_EXISTING));
  EXPECT_FALSE(::DeleteFileW(wide.c_str()));
  // As the system opens an image to start it.
  HANDLE image = ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_EXECUTE,
                               FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(image, INVALID_HANDLE_VALUE);
  if (image != INVALID_HANDLE_VALUE) ::CloseHandle(image);
  got->hold.reset();
  EXPECT_TRUE(::DeleteFileW(wide.c_str()));

  auto missing = checkTrustedPath(base, "bin\\fix.cmd");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isNotFound(missing.error()));
  auto climbs = checkTrustedPath(joinPath(base, "bin"), "..\\bin\\x.cmd");
  ASSERT_FALSE(climbs);
  EXPECT_TRUE(base::is(climbs.error(), errUntrusted()));
  EXPECT_EQ(climbs.error().message(),
            joinPath(base, "bin") + "\\..\\bin\\x.cmd: climbs out of the " +
                "checked directory; name the file below " + joinPath(base, "bin"));
}

// A security descriptor from its text form, with further entries of kinds the text form cannot
// spell appended to its list.
class Descriptor {
 public:
  explicit Descriptor(const std::string& sddl) {
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(windows::toWide(sddl).c_str(),
                                                                SDDL_REVISION_1, &sd_, nullptr)) {
      ADD_FAILURE() << "cannot read " << sddl;
    }
  }
  ~Descriptor() { ::LocalFree(sd_); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  PSID owner() const {
    PSID sid = nullptr;
    BOOL defaulted = FALSE;
    if (sd_ != nullptr) ::GetSecurityDescriptorOwner(sd_, &sid, &defaulted);
    return sid;
  }
  // The list with `extra` entries (whole entries: header, rights, the rest) after its own.
  PACL dacl(const std::vector<std::vector<unsigned char>>& extra = {}) {
    BOOL present = FALSE, defaulted = FALSE;
    PACL own = nullptr;
    if (sd_ == nullptr || !::GetSecurityDescriptorDacl(sd_, &present, &own, &defaulted)) {
      return nullptr;
    }
    if (extra.empty() || own == nullptr) return own;
    // The entries in use, without the free room a list may have after them.
    ACL_SIZE_INFORMATION size{};
    if (!::GetAclInformation(own, &size, sizeof size, AclSizeInformation)) return nullptr;
    acl_.assign(size.AclBytesInUse, 0);
    std::memcpy(acl_.data(), own, size.AclBytesInUse);
    for (const auto& ace : extra) {
      acl_.insert(acl_.end(), ace.begin(), ace.end());
      auto* acl = reinterpret_cast<ACL*>(acl_.data());
      acl->AclSize = static_cast<WORD>(acl_.size());
      acl->AceCount++;
    }
    return reinterpret_cast<ACL*>(acl_.data());
  }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  std::vector<unsigned char> acl_;
};

// An entry of `type` granting `mask` to `sid`. An object entry carries a flags word (no object
// types here) before its account.
std::vector<unsigned char> entry(BYTE type, ACCESS_MASK mask,
                                 const std::vector<unsigned char>& sid) {
  const bool object = type == ACCESS_ALLOWED_OBJECT_ACE_TYPE;
  std::vector<unsigned char> out(sizeof(ACE_HEADER) + sizeof(ACCESS_MASK) +
                                 (object ? sizeof(DWORD) : 0));
  out.insert(out.end(), sid.begin(), sid.end());
  auto* header = reinterpret_cast<ACE_HEADER*>(out.data());
  header->AceType = type;
  header->AceFlags = 0;
  header->AceSize = static_cast<WORD>(out.size());
  std::memcpy(out.data() + sizeof(ACE_HEADER), &mask, sizeof mask);
  return out;
}

std::vector<unsigned char> sidFrom(const std::string& text) {
  PSID sid = nullptr;
  if (!::ConvertStringSidToSidW(windows::toWide(text).c_str(), &sid)) return {};
  std::vector<unsigned char> out(static_cast<unsigned char*>(sid),
                                 static_cast<unsigned char*>(sid) + ::GetLengthSid(sid));
  ::LocalFree(sid);
  return out;
}

// The trust rule's verdicts over constructed owners and access lists (Wine reads lists back from
// file modes, so these are built rather than read from files): who may own what the agent trusts,
// and who else may change it.
TEST(WindowsTrust, VerdictsOverOwnersAndAccessLists) {
  using Kind = windows::Distrust::Kind;
  const std::string me = userTag();
  const std::string stranger = "S-1-5-21-1111-2222-3333-1001";
  const auto users = sidFrom("S-1-5-32-545");
  const auto mine = sidFrom(me);
  const std::string fullForAll = "(A;;FA;;;" + me + ")(A;;FA;;;SY)(A;;FA;;;BA)";
  struct Case {
    std::string what, sddl;
    std::vector<std::vector<unsigned char>> extra;
    std::optional<windows::Distrust> want;
  } cases[] = {
      {"the user alone", "O:" + me + "D:P(A;;FA;;;" + me + ")", {}, std::nullopt},
      {"the user, the system, the Administrators",
       "O:" + me + "D:P" + fullForAll,
       {},
       std::nullopt},
      {"read for everyone", "O:" + me + "D:P(A;;FR;;;WD)" + fullForAll, {}, std::nullopt},
      {"Users may add a file",
       "O:" + me + "D:P" + fullForAll + "(A;;0x2;;;BU)",
       {},
       windows::Distrust{Kind::writer, "BUILTIN\\Users"}},
      {"Everyone may write",
       "O:" + me + "D:P(A;;FA;;;WD)",
       {},
       windows::Distrust{Kind::writer, "Everyone"}},
      {"an inherited write entry for Users",
       "O:" + me + "D:AI" + fullForAll + "(A;ID;FW;;;BU)",
       {},
       windows::Distrust{Kind::writer, "BUILTIN\\Users"}},
      {"an entry only passed on", "O:" + me + "D:(A;OICIIO;FA;;;WD)", {}, std::nullopt},
      {"denied and read-only entries",
       "O:" + me + "D:P(D;;FA;;;WD)(A;;FRFX;;;WD)",
       {},
       std::nullopt},
      {"no list (a NULL list)", "O:" + me, {}, windows::Distrust{Kind::writer, "Everyone"}},
      {"an object entry that may write",
       "O:" + me + "D:P" + fullForAll,
       {entry(ACCESS_ALLOWED_OBJECT_ACE_TYPE, FILE_GENERIC_WRITE, users)},
       windows::Distrust{Kind::writer, "an access entry of type 5"}},
      {"an object entry that only reads",
       "O:" + me + "D:P" + fullForAll,
       {entry(ACCESS_ALLOWED_OBJECT_ACE_TYPE, FILE_GENERIC_READ, users)},
       std::nullopt},
      {"a conditional entry for Users",
       "O:" + me + "D:P" + fullForAll,
       {entry(ACCESS_ALLOWED_CALLBACK_ACE_TYPE, FILE_GENERIC_WRITE, users)},
       windows::Distrust{Kind::writer, "BUILTIN\\Users"}},
      {"a conditional entry for the user",
       "O:" + me + "D:P" + fullForAll,
       {entry(ACCESS_ALLOWED_CALLBACK_ACE_TYPE, FILE_ALL_ACCESS, mine)},
       std::nullopt},
      {"owned by the Administrators", "O:BAD:P" + fullForAll, {}, std::nullopt},
      {"owned by the system", "O:SYD:P" + fullForAll, {}, std::nullopt},
      {"owned by another user",
       "O:" + stranger + "D:P" + fullForAll,
       {},
       windows::Distrust{Kind::owner, stranger}},
      {"owned by Users, open to Everyone",
       "O:BUD:P(A;;FA;;;WD)",
       {},
       windows::Distrust{Kind::owner, "BUILTIN\\Users"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what + ": " + c.sddl);
    Descriptor sd(c.sddl);
    const auto got = windows::distrust(sd.owner(), sd.dacl(c.extra));
    EXPECT_EQ(got.has_value(), c.want.has_value());
    if (got && c.want) {
      EXPECT_EQ(got->kind, c.want->kind);
      EXPECT_EQ(got->who, c.want->who);
    }
  }
  EXPECT_EQ(windows::distrust(nullptr, nullptr), (windows::Distrust{Kind::owner, "no one"}));
}

// Who besides the user, the system and the Administrators may read a file holding credentials.
TEST(WindowsTrust, ReadersOfACredentialFile) {
  const std::string me = userTag();
  const std::string fullForAll = "(A;;FA;;;" + me + ")(A;;FA;;;SY)(A;;FA;;;BA)";
  struct Case {
    std::string what, sddl;
    std::optional<std::string> want;
  } cases[] = {
      {"owner-only", "O:" + me + "D:P" + fullForAll, std::nullopt},
      {"read for everyone", "O:" + me + "D:P(A;;FR;;;WD)" + fullForAll, "Everyone"},
      {"inherited read for Users", "O:" + me + "D:AI" + fullForAll + "(A;ID;0x1200a9;;;BU)",
       "BUILTIN\\Users"},
      {"execute without read", "O:" + me + "D:P" + fullForAll + "(A;;FX;;;BU)", std::nullopt},
      {"read denied", "O:" + me + "D:P(D;;FR;;;WD)" + fullForAll, std::nullopt},
      {"no list (a NULL list)", "O:" + me, "Everyone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what + ": " + c.sddl);
    Descriptor sd(c.sddl);
    EXPECT_EQ(windows::otherReader(sd.dacl({})), c.want);
  }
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
    EXPECT_FALSE(base::is(got.error(), errNotOwnFile())) << c.path;
    // readOwnFile refuses the same for what the file is: the outbox drain says that once.
    auto own = readOwnFile(c.path, 100);
    ASSERT_FALSE(own) << c.path;
    EXPECT_EQ(own.error().message(), "read " + c.want);
    EXPECT_TRUE(base::is(own.error(), errNotOwnFile())) << c.path;
  }
  auto missing = readFile(tmp / "missing", 100);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isNotFound(missing.error())) << missing.error().message();
  auto missingOwn = readOwnFile(tmp / "missing", 100);
  ASSERT_FALSE(missingOwn);
  EXPECT_FALSE(base::is(missingOwn.error(), errNotOwnFile()));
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

// A tree deeper than the ordinary path limit, through the platform's own file calls.
TEST(WindowsFiles, LongPathsWorkThroughTheFileCalls) {
  testing::TempDir tmp;
  std::vector<std::string> dirs{tmp.path()};
  while (dirs.back().size() < 320) {
    dirs.push_back(joinPath(dirs.back(), std::string(40, 'd') + std::to_string(dirs.size())));
  }
  const std::string& dir = dirs.back();
  ASSERT_FALSE(mkdirAll(dir));
  EXPECT_TRUE(exists(dir));
  const std::string file = joinPath(dir, "result.json");
  ASSERT_FALSE(writeFileAtomic(file, "first"));
  ASSERT_FALSE(writeFileAtomic(file, "second"));
  EXPECT_EQ(readFile(file, 100).value_or(""), "second");
  EXPECT_EQ(readOwnFile(file, 100).value_or(""), "second");
  auto names = listDir(dir);
  ASSERT_TRUE(names);
  ASSERT_EQ(names->size(), 1u);
  EXPECT_EQ((*names)[0].name, "result.json");

  const std::string moved = joinPath(dir, "moved.json");
  ASSERT_FALSE(renameReplacing(file, moved));
  EXPECT_FALSE(exists(file));
  EXPECT_EQ(readFile(moved, 100).value_or(""), "second");
  // The standard library's path type takes the long form too.
  EXPECT_TRUE(std::filesystem::is_regular_file(fsPath(moved)));
  ASSERT_FALSE(removeFile(moved));
  EXPECT_FALSE(exists(moved));

  // Forward slashes and dots are resolved before the long form turns that off.
  ASSERT_FALSE(writeFileAtomic(dir + "/./gone/../dotted.json", "dots"));
  EXPECT_EQ(readFile(joinPath(dir, "dotted.json"), 100).value_or(""), "dots");
  ASSERT_FALSE(removeFile(joinPath(dir, "dotted.json")));

  for (auto it = dirs.rbegin(); it + 1 != dirs.rend(); ++it) {
    EXPECT_TRUE(::RemoveDirectoryW(windows::toWidePath(*it).c_str())) << ::GetLastError();
  }
}

// Opens path as a virus scanner does: reading, without letting anyone delete or replace it.
windows::Handle holdOpen(const std::string& path) {
  return windows::Handle(::CreateFileW(windows::toWidePath(path).c_str(), GENERIC_READ,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
}

bool heldError(DWORD e) {
  return e == ERROR_SHARING_VIOLATION || e == ERROR_ACCESS_DENIED || e == ERROR_LOCK_VIOLATION;
}

struct RenamePair {
  testing::TempDir tmp;
  std::string from = tmp / "new.json";
  std::string to = tmp / "result.json";
  RenamePair() {
    EXPECT_FALSE(writeFileAtomic(from, "new"));
    EXPECT_FALSE(writeFileAtomic(to, "old"));
  }
  DWORD move(const windows::RenameRetry& retry) {
    return windows::moveFileRetrying(windows::toWidePath(from), windows::toWidePath(to),
                                     MOVEFILE_REPLACE_EXISTING, retry);
  }
};

TEST(WindowsRename, TriesAgainUntilTheHolderLetsGo) {
  RenamePair files;
  windows::Handle holder = holdOpen(files.to);
  ASSERT_TRUE(holder.valid());
  std::vector<DWORD> failures;
  // The bound is a safety net only: the holder lets go when the first attempt has failed.
  const DWORD rc = files.move({.bound = std::chrono::minutes(2), .onFailedAttempt = [&](DWORD e) {
                                 failures.push_back(e);
                                 holder.reset();
                               }});
  EXPECT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_TRUE(heldError(failures[0])) << failures[0];
  EXPECT_EQ(readFile(files.to, 100).value_or(""), "new");
  EXPECT_FALSE(exists(files.from));
}

TEST(WindowsRename, AHolderThatNeverLetsGoFailsAfterTheBoundAndOtherErrorsAtOnce) {
  RenamePair files;
  windows::Handle holder = holdOpen(files.to);
  ASSERT_TRUE(holder.valid());
  int failures = 0;
  const DWORD rc = files.move(
      {.bound = std::chrono::milliseconds(30), .onFailedAttempt = [&](DWORD) { ++failures; }});
  EXPECT_TRUE(heldError(rc)) << rc;
  EXPECT_GE(failures, 1);
  EXPECT_EQ(readFile(files.to, 100).value_or(""), "old");
  EXPECT_EQ(readFile(files.from, 100).value_or(""), "new");
  holder.reset();

  // A missing file is no holder: no second attempt.
  failures = 0;
  const std::string missing = files.tmp / "missing.json";
  EXPECT_EQ(windows::moveFileRetrying(windows::toWidePath(missing), windows::toWidePath(files.to),
                                      MOVEFILE_REPLACE_EXISTING,
                                      {.onFailedAttempt = [&](DWORD) { ++failures; }}),
            static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(failures, 0);
  auto err = renameReplacing(missing, files.to);
  ASSERT_TRUE(err);
  EXPECT_TRUE(isNotFound(*err));
  EXPECT_TRUE(err->message().starts_with("rename " + missing + " to " + files.to + ": "))
      << err->message();
}

// The lock is the first byte's range lock, whoever holds it: lockFile waits for a handle of
// another program that took it with LockFileEx, takes it once that one unlocks, and its file
// gets the owner-only list.
TEST(WindowsLock, LockFileWaitsForAnotherHandlesRangeLock) {
  testing::TempDir tmp;
  const std::string path = tmp / "replay.lock";
  windows::Handle other(::CreateFileW(windows::toWidePath(path).c_str(),
                                      GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(other.valid());
  OVERLAPPED at{};
  ASSERT_TRUE(
      ::LockFileEx(other.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at));
  int held = 0;
  auto taken = lockFile(base::Context::background(), path, std::chrono::minutes(2), [&] {
    if (held++ == 0) {
      OVERLAPPED range{};
      EXPECT_TRUE(::UnlockFileEx(other.get(), 0, 1, 0, &range));
    }
  });
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_EQ(held, 1);
  OVERLAPPED again{};
  EXPECT_FALSE(::LockFileEx(other.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1,
                            0, &again));

  const std::string fresh = tmp / "fresh.lock";
  auto made = lockFile(base::Context::background(), fresh, std::chrono::seconds(1));
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(isOwnerOnly(fresh));
}

TEST(WindowsNames, ElementsTheSystemCannotHoldAndCaseBlindKeys) {
  EXPECT_EQ(nameProblem("dir/aux/x.txt").value_or(""), "\"aux\" is a device name on Windows");
  EXPECT_EQ(nameProblem("dir\\ok\\NUL.txt").value_or(""),
            "\"NUL.txt\" is a device name on Windows");
  EXPECT_EQ(nameProblem("a/b:c").value_or(""),
            "\"b:c\" holds a colon, which names an alternate data stream on Windows");
  EXPECT_EQ(nameProblem("dir./x").value_or(""),
            "\"dir.\" ends in a dot or a space, which Windows drops from names");
  EXPECT_EQ(nameProblem("./scripts/fix.sh"), std::nullopt);
  EXPECT_EQ(nameProblem("scripts/"), std::nullopt);
  EXPECT_EQ(fileNameKey("Dir/\u00e9t\u00e9.TXT"), fileNameKey("dir\\\u00c9T\u00c9.txt"));
  EXPECT_NE(fileNameKey("a.txt"), fileNameKey("b.txt"));
}

}  // namespace
}  // namespace vorna::platform

#include "platform/windows/security.h"

#include <aclapi.h>
#include <sddl.h>

#include "platform/windows/win_util.h"

namespace vorna::platform::windows {

namespace {

std::vector<unsigned char> tokenSid(TOKEN_INFORMATION_CLASS cls) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
  Handle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), cls, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  if (size == 0 || !::GetTokenInformation(token.get(), cls, buf.data(), size, &size)) return {};
  PSID sid = cls == TokenUser ? reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid
                              : reinterpret_cast<TOKEN_OWNER*>(buf.data())->Owner;
  DWORD len = ::GetLengthSid(sid);
  std::vector<unsigned char> out(len);
  if (!::CopySid(len, out.data(), sid)) return {};
  return out;
}

}  // namespace

const std::vector<unsigned char>& currentUserSid() {
  static const std::vector<unsigned char> sid = tokenSid(TokenUser);
  return sid;
}

std::string sidName(PSID sid) {
  wchar_t name[256];
  wchar_t domain[256];
  DWORD nameLen = 256;
  DWORD domainLen = 256;
  SID_NAME_USE use;
  if (::LookupAccountSidW(nullptr, sid, name, &nameLen, domain, &domainLen, &use)) {
    std::string n = fromWide(name);
    return domainLen > 0 && domain[0] != 0 ? fromWide(domain) + "\\" + n : n;
  }
  wchar_t* text = nullptr;
  std::string out = "unknown account";
  if (::ConvertSidToStringSidW(sid, &text)) {
    out = fromWide(text);
    ::LocalFree(text);
  }
  return out;
}

OwnerOnly::OwnerOnly(bool directory) {
  const auto& user = currentUserSid();
  if (user.empty()) {
    error_ = ERROR_INVALID_SID;
    return;
  }
  PSID sid = const_cast<unsigned char*>(user.data());
  DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + ::GetLengthSid(sid);
  acl_.resize(aclSize);
  auto* acl = reinterpret_cast<ACL*>(acl_.data());
  DWORD inherit = directory ? (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) : 0;
  if (!::InitializeAcl(acl, aclSize, ACL_REVISION) ||
      !::AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, FILE_ALL_ACCESS, sid) ||
      !::InitializeSecurityDescriptor(&sd_, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorDacl(&sd_, TRUE, acl, FALSE) ||
      !::SetSecurityDescriptorControl(&sd_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    error_ = ::GetLastError();
    return;
  }
  sa_.nLength = sizeof sa_;
  sa_.lpSecurityDescriptor = &sd_;
  sa_.bInheritHandle = FALSE;
  ok_ = true;
}

base::Result<bool> hasOwnerOnlyAccess(std::string_view path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring wpath = toWide(path);
  DWORD rc = ::GetNamedSecurityInfoW(wpath.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                     nullptr, nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS)
    return base::fail(winError("read the access list of " + std::string(path), rc));
  std::unique_ptr<void, decltype(&::LocalFree)> hold(sd, &::LocalFree);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!::GetSecurityDescriptorControl(sd, &control, &revision)) return false;
  if (dacl == nullptr || (control & SE_DACL_PROTECTED) == 0 || dacl->AceCount != 1) return false;
  void* ace = nullptr;
  if (!::GetAce(dacl, 0, &ace)) return false;
  auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
  if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) return false;
  const auto& user = currentUserSid();
  return ::EqualSid(&allowed->SidStart, const_cast<unsigned char*>(user.data())) != 0;
}

}  // namespace vorna::platform::windows

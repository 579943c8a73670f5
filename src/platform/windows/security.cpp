#include "platform/windows/security.h"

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

namespace {

std::vector<unsigned char> makeWellKnownSid(WELL_KNOWN_SID_TYPE type) {
  std::vector<unsigned char> sid(SECURITY_MAX_SID_SIZE);
  DWORD size = static_cast<DWORD>(sid.size());
  if (!::CreateWellKnownSid(type, nullptr, sid.data(), &size)) return {};
  sid.resize(size);
  return sid;
}

}  // namespace

const std::vector<unsigned char>& systemSid() {
  static const std::vector<unsigned char> sid = makeWellKnownSid(WinLocalSystemSid);
  return sid;
}

const std::vector<unsigned char>& administratorsSid() {
  static const std::vector<unsigned char> sid = makeWellKnownSid(WinBuiltinAdministratorsSid);
  return sid;
}

bool elevated() {
  BOOL member = FALSE;
  PSID admins = const_cast<unsigned char*>(administratorsSid().data());
  return !administratorsSid().empty() && ::CheckTokenMembership(nullptr, admins, &member) && member;
}

std::vector<const std::vector<unsigned char>*> ownerOnlyAccounts(bool elevated) {
  if (elevated) return {&systemSid(), &administratorsSid()};
  return {&currentUserSid(), &systemSid(), &administratorsSid()};
}

OwnerOnly::OwnerOnly(const OwnerOnlyFor& target) {
  // The same account twice (the user is the system account) is listed once.
  std::vector<PSID> sids;
  for (const auto* sid : ownerOnlyAccounts(elevated())) {
    PSID p = const_cast<unsigned char*>(sid->data());
    if (sid->empty()) {
      error_ = ERROR_INVALID_SID;
      return;
    }
    bool listed = false;
    for (PSID other : sids) listed = listed || ::EqualSid(other, p);
    if (!listed) sids.push_back(p);
  }
  DWORD aclSize = sizeof(ACL);
  for (PSID sid : sids) aclSize += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + ::GetLengthSid(sid);
  acl_.resize(aclSize);
  auto* acl = reinterpret_cast<ACL*>(acl_.data());
  DWORD inherit = target.directory ? (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) : 0;
  bool built = ::InitializeAcl(acl, aclSize, ACL_REVISION);
  for (PSID sid : sids) {
    built = built && ::AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, FILE_ALL_ACCESS, sid);
  }
  if (!built || !::InitializeSecurityDescriptor(&sd_, SECURITY_DESCRIPTOR_REVISION) ||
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

// The well-known accounts that may own or change what the agent trusts besides its own user.
bool isAdministrative(PSID sid) {
  for (auto type : {WinBuiltinAdministratorsSid, WinLocalSystemSid}) {
    if (::IsWellKnownSid(sid, type)) return true;
  }
  return false;
}

bool isCurrentUser(PSID sid) {
  const auto& me = currentUserSid();
  return !me.empty() && ::EqualSid(sid, const_cast<unsigned char*>(me.data()));
}

namespace {

// The rights that let someone change a file, or add, remove or rename what a directory holds.
constexpr ACCESS_MASK kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                                     FILE_WRITE_ATTRIBUTES | FILE_DELETE_CHILD | DELETE |
                                     WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// The rights that let someone read a file's content.
constexpr ACCESS_MASK kReadRights = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;

// The first account other than this user, the system account and the Administrators that an
// allowing entry of dacl gives one of `rights`.
std::optional<std::string> otherHolder(PACL dacl, ACCESS_MASK rights) {
  if (dacl == nullptr) return std::string("Everyone");
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    if (!::GetAce(dacl, i, &raw)) return std::string("an access list that cannot be read");
    auto* header = static_cast<ACE_HEADER*>(raw);
    // Entries only passed on to what is created inside a directory do not apply to it.
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    switch (header->AceType) {
      case ACCESS_DENIED_ACE_TYPE:
      case ACCESS_DENIED_OBJECT_ACE_TYPE:
      case ACCESS_DENIED_CALLBACK_ACE_TYPE:
      case ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE:
        continue;  // they take rights away, never give them
      default:
        break;
    }
    // Every entry holds its rights right after its header.
    const ACCESS_MASK mask = static_cast<ACCESS_ALLOWED_ACE*>(raw)->Mask;
    if ((mask & rights) == 0) continue;
    // The plain entry and its conditional form name their account at the same place; any other
    // entry that grants one of the rights counts whoever it names.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE &&
        header->AceType != ACCESS_ALLOWED_CALLBACK_ACE_TYPE) {
      return "an access entry of type " + std::to_string(header->AceType);
    }
    PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(raw)->SidStart;
    if (isCurrentUser(sid) || isAdministrative(sid)) continue;
    return sidName(sid);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> otherWriter(PACL dacl) {
  return otherHolder(dacl, kWriteRights);
}

std::optional<std::string> otherReader(PACL dacl) {
  return otherHolder(dacl, kReadRights);
}

bool isTrustedOwner(PSID owner) {
  return owner != nullptr && (isCurrentUser(owner) || isAdministrative(owner));
}

std::optional<Distrust> distrust(PSID owner, PACL dacl) {
  if (!isTrustedOwner(owner)) {
    return Distrust{Distrust::Kind::owner, owner == nullptr ? "no one" : sidName(owner)};
  }
  if (auto writer = otherWriter(dacl)) return Distrust{Distrust::Kind::writer, *writer};
  return std::nullopt;
}

}  // namespace vorna::platform::windows
